// Figure 7: completion from the server's own names.
//   7a: one lookup in the command box (the word under the cursor, the completer's prefix,
//       the popup shown or hidden) with the 500 names of a KTX server, against a plain scan
//       of the same names; the target is under 1 ms.
//   7b: a new window's lists from a real mvdsv (typing starts them, the status query goes
//       with the first), against a lock-step client sending cmdlist and cvarlist: two round
//       trips, at the server's default rate limit.
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/completion.hpp"
#include "main/frmmain.hpp"
#include "rcon/names.hpp"

#ifdef TELVO_BENCH_MVDSV
#include "bench/mvdsv_runs.hpp"
#endif

namespace bench {
namespace {

// 180 commands and 320 generated variables, to which ktxNames adds one more variable: 501 names.
// The totals 501, 180 and 321 are also written out in the row and note texts of lookupFigure, so a
// change here must be repeated there.
constexpr int kCommands = 180;
constexpr int kVariables = 320;
// Each round times all eight words, so 200 rounds give 1,600 samples of each kind.
constexpr int kLookupRounds = 200;

// KTX-like: its commands and variables by their usual prefixes.
void ktxNames(std::vector<std::string>& commands, std::vector<std::string>& variables) {
    // The stems are dealt out by i % 7, so both arrays must keep seven entries. The number makes
    // each name distinct: i = 0 gives admincmd0, i = 1 readycmd1, i = 7 admincmd7.
    const char* const commandStems[] = {"admin", "ready", "break", "kick", "map", "vote", "k_"};
    const char* const variableStems[] = {"sv_", "k_", "pm_", "allow_", "qtv_", "net_", "cl_"};
    for (int i = 0; i < kCommands; ++i)
        commands.push_back(std::string(commandStems[i % 7]) + "cmd" + std::to_string(i));
    for (int i = 0; i < kVariables; ++i)
        variables.push_back(std::string(variableStems[i % 7]) + "var" + std::to_string(i));
    // The only name that starts with "sv_rc", so that one of the words looked up has exactly one
    // match.
    variables.push_back("sv_rconlim");
}

Report lookupFigure() {
    progress("7a completion lookup");
    std::vector<std::string> commands, variables;
    ktxNames(commands, variables);
    QLineEdit box;
    box.resize(265, 21);
    box.show();
    CommandCompletion completion(&box);
    {
        rcon::NameSet sortedCommands, sortedVariables;
        // "h:1" is only a key here, nothing is contacted. lookUp and offer below must pass the
        // same string to find these names.
        completion.addNames("h:1", sortedCommands.add(commands), sortedVariables.add(variables));
    }
    QStringList all;
    for (const auto& name : commands) all.append(QString::fromStdString(name));
    for (const auto& name : variables) all.append(QString::fromStdString(name));
    // The box's show and first layout happen here, so that they don't land in the first timed
    // lookup.
    settle();

    // The words cover many matches ("sv_", 47 names), one ("sv_rc"), none ("x"), a prefix in the
    // other case ("K_"), and a second word after a space, where only the part after it counts.
    // "admincmd1" is no full name but the prefix of twelve, such as admincmd14 and admincmd105.
    const QString words[] = {"s", "sv_", "sv_rc", "K_", "set sv_", "set pm_v", "x", "admincmd1"};
    std::vector<double> telvo, offered, base;
    int baseFound = 0;
    for (int round = 0; round < kLookupRounds; ++round) {
        for (const auto& word : words) {
            // Text and cursor are set before the clock starts: lookUp depends on both, but the
            // cost of editing the box is not part of the figure.
            box.setText(word);
            box.setCursorPosition(static_cast<int>(word.size()));
            auto start = Clock::now();
            completion.lookUp("h:1");
            telvo.push_back(secondsSince(start) * 1e6);
            start = Clock::now();
            // Timed apart from the bare lookup. It includes a lookup of its own, so the two times
            // must not be added together.
            completion.offer("h:1");
            offered.push_back(secondsSince(start) * 1e6);
            // A plain scan of every name, as a hand-rolled completer would do.
            const auto prefix = word.section(QLatin1Char(' '), -1);
            start = Clock::now();
            int found = 0;
            // Each match adds 1. The count ends up in the printed note, so the scan's result is
            // used and the loop can't be optimised away.
            for (const auto& name : all) found += name.startsWith(prefix, Qt::CaseInsensitive);
            base.push_back(secondsSince(start) * 1e6);
            baseFound += found;
        }
        // Paints and popup moves happen between keystrokes, as they would.
        QCoreApplication::processEvents();
    }
    completion.closePopup();
    const auto telvoMedian = median(telvo);
    const auto worst = maxOf(telvo);
    auto sorted = telvo;
    std::sort(sorted.begin(), sorted.end());
    // With 1,600 samples the index is 1600 * 99 / 100 = 1584, which leaves 15 slower samples above
    // it.
    const auto p99 = sorted[sorted.size() * 99 / 100];
    Report report;
    report.rows.push_back({"7a completion lookup, 501 names, us (median)", fixed(telvoMedian, 1),
                           fixed(median(base), 1) + " (plain scan)",
                           fixed(telvoMedian / median(base), 2), "< 1000 us",
                           metText(telvoMedian < 1000)});
    report.rows.push_back({"7a completion lookup, 99th percentile, us", fixed(p99, 1), "-", "-",
                           "< 1000 us", metText(p99 < 1000)});
    report.rows.push_back({"7a lookup and the popup shown or hidden, us (median)",
                           fixed(median(offered), 1), "-", "-", "(report)", "-"});
    report.notes.push_back(
        "7a: CommandCompletion::lookUp on a shown QLineEdit (the word under the cursor, "
        "QCompleter::setCompletionPrefix on a case-insensitively sorted model, completionCount) "
        "over " +
        std::to_string(std::size(words)) + " words x " + std::to_string(kLookupRounds) +
        " rounds; 180 commands and 321 variables; worst " + fixed(worst, 1) +
        " us; offer (lookUp, then the popup shown, moved or hidden, as each key does) worst " +
        fixed(maxOf(offered), 1) +
        " us; baseline = QString::startsWith(prefix, CaseInsensitive) over all 501 names (" +
        std::to_string(baseFound) + " found in all)");
    return report;
}

#ifdef TELVO_BENCH_MVDSV

constexpr int kArrivalRuns = 5;
const char* const kPassword = "telvo_bench_pw";

Report arrivalFigure(const std::string& lockstep) {
    progress("7b lists from mvdsv");
    QTemporaryDir dir;
    const auto lists = dir.filePath(QStringLiteral("lists.cfg")).toStdString();
    // Two requests, hence the two answers demanded of each baseline run below. "sv*" is the
    // pattern the window asks for once "sv" is typed, so both sides fetch the same lists.
    writeLines(lists, {"cmdlist", "cvarlist sv*"});
    peer::MvdsvOptions options;
    options.password = kPassword;
    peer::MvdsvServer server(options);
    const auto hostPort = "127.0.0.1:" + std::to_string(server.port());

    std::vector<double> telvo, base;
    std::vector<double> variablesSeen;
    bool finished = true;
    for (int run = 0; run < kArrivalRuns; ++run) {
        // The server's rate window is shared by all senders, so both halves of a pair wait for a
        // fresh one; otherwise one side's requests would count against the other's.
        waitPastServerWindow();
        BenchServices services;
        NoLookups resolver;
        // A new window each run, so that no list is known from the run before. It holds on to
        // services and resolver, which are declared first and so outlive it.
        TfrmMain window(services, resolver);
        window.show();
        // The inner parentheses are needed: "@" + hostPort makes a std::string first, whereas two
        // plain character pointers can't be added.
        window.cboServer->setEditText(QString::fromStdString(kPassword + ("@" + hostPort)));
        window.txtCommand->setFocus();
        settle();
        const auto start = Clock::now();
        // "s" asks the commands ("s*" could match spectator_password), "v" the variables.
        QTest::keyClick(window.txtCommand, 's');
        QTest::keyClick(window.txtCommand, 'v');
        const bool done = spinUntil([&] { return window.settled(); }, 10);
        // A run that timed out is still recorded, at about 10,000 ms, but it clears finished,
        // which fails the row whatever the ratio.
        telvo.push_back(secondsSince(start) * 1e3);
        finished = finished && done && window.completion()->knows(hostPort);
        window.completion()->closePopup();

        waitPastServerWindow();
        const auto step = runLockstep(lockstep, server.port(), kPassword, lists);
        finished = finished && step.finished && step.answered == 2;
        // The client's own clock leaves out the start of its process, which the window's time
        // doesn't contain either.
        base.push_back(step.seconds * 1e3);
    }
    // A ratio of the two medians, not a median of the ratios per pair.
    const double ratio = median(telvo) / median(base);
    Report report;
    report.rows.push_back({"7b lists from mvdsv after the first key, ms", fixed(median(telvo), 2),
                           fixed(median(base), 2) + " (two round trips)", fixed(ratio, 2),
                           "<= 1.50", metText(finished && ratio <= 1.5)});
    report.notes.push_back(
        "7b: a new window per run on mvdsv 0.35 with its default sv_rconlim 10; the clock runs "
        "from the first key typed in the command box (QTest::keyClick, \"s\" then \"v\") until "
        "the exchange is idle with both lists taken (status query, cmdlist, \"cvarlist sv*\" "
        "in its datagrams); baseline = bench/lockstep_client sending cmdlist then "
        "\"cvarlist sv*\", each "
        "after the first datagram of the last answer, timed by its own clock; " +
        std::to_string(kArrivalRuns) + " interleaved pairs, " +
        std::to_string(kPastServerWindow.count()) + " ms apart; ms Telvo [" + listOf(telvo, 2) +
        "] baseline [" + listOf(base, 2) + "]" + (finished ? "" : "; SOME RUN DID NOT FINISH"));
    return report;
}

#endif  // TELVO_BENCH_MVDSV

}  // namespace

Report figureCompletion() {
    Report report = lookupFigure();
#ifdef TELVO_BENCH_MVDSV
    // The fixture is chosen when building, the server looked for when running. Without either, 7a
    // is still reported and a note says why 7b is absent.
    if (peer::MvdsvServer::installed())
        report.add(arrivalFigure(besideThisProgram("lockstep_client")));
    else
        report.notes.push_back("7b: skipped: mvdsv is missing");
#else
    report.notes.push_back("7b: skipped: built without the mvdsv fixture");
#endif
    return report;
}

}  // namespace bench
