// Figure 1: a config file through the window's File.. path to a real mvdsv.
//   1a: no rate limit (sv_rconlim 0), 20,000 lines, against the lock-step client on the same
//       server: Telvo's lines per second over the client's.
//   1b: mvdsv's default rate limit (sv_rconlim 10, five requests a window of just over a
//       second), 40 lines: Telvo's wall time over the 7 s the server's own budget allows, and
//       the refusals the server logged while the exchange learned its pace.
// Every run is checked in the server's log: each line ran once, none went missing.
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/frmmain.hpp"
#include "rcon/exchange.hpp"

#ifdef TELVO_BENCH_MVDSV
#include "bench/mvdsv_runs.hpp"
#endif

namespace bench {
namespace {

#ifdef TELVO_BENCH_MVDSV

// The server, the window's address box and the lock-step client all get this same password.
const char* const kPassword = "telvo_bench_pw";
constexpr int kUnlimitedLines = 20000;
constexpr int kWarmUpLines = 2000;
constexpr int kUnlimitedRuns = 5;
constexpr int kLimitedLines = 40;
constexpr int kLimitedRuns = 3;
// mvdsv's default sv_rconlim 10 runs five requests a window (it counts each one twice): the
// first five go at once, the last five seven windows (of 1.0 s at least) later.
constexpr int kLimitedPerWindow = 5;
// 40 / 5 gives 8 windows, less the first, which opens at once: 7 s. The division is in integers,
// so keep the line count a multiple of five: 42 lines would still give 7 s, although the last two
// need an eighth wait.
constexpr double kLimitedBudgetSeconds = (kLimitedLines / kLimitedPerWindow - 1) * 1.0;
constexpr double kRunBoundSeconds = 60;

// CPU time (user + system) of this thread, seconds.
double threadCpuSeconds() {
    // Counts the calling thread alone, so work done by other threads of this process is left out
    // of the CPU figure.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One run through the window. When finished is false, seconds is only the time until the bound
// ended the wait, not a result.
struct Timed {
    double seconds = 0;
    double cpuSeconds = 0;
    bool finished = false;
};

// The File.. path after the dialog, then the window's event loop until the exchange is idle.
Timed runThroughWindow(TfrmMain& window, const std::string& path) {
    // Uses a real exec() rather than spinUntil, so the thread sleeps between replies and its CPU
    // time is not inflated by polling.
    QEventLoop loop;
    const auto start = Clock::now();
    const auto cpu = threadCpuSeconds();
    // Checked as each reply is taken in (right after the window's own handler), and on a
    // slow timer for an end reached in some other turn of the loop.
    const auto quitWhenDone = [&] {
        // The time bound also quits the loop, so a server that stops answering ends the run as
        // unfinished instead of hanging the bench.
        if (window.settled() || secondsSince(start) > kRunBoundSeconds) loop.quit();
    };
    // The loop is the context object, so the connection goes away with it on return. Without that,
    // the next reply would call a lambda whose captured locals are gone, and each run would add
    // one more handler to the window.
    QObject::connect(&window.nmudp, &TNMUDP::DataReceived, &loop, quitWhenDone);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, quitWhenDone);
    // This is also what notices the time bound when no replies come in. An end seen only here is
    // counted up to about 20 ms late.
    watch.start(20);
    window.sendConfigFile(QString::fromStdString(path));
    // sendConfigFile may leave nothing to wait for. A quit() made before exec() has no effect, so
    // entering the loop then would add a timer period to the measured time.
    if (!window.settled()) loop.exec();
    Timed timed;
    timed.seconds = secondsSince(start);
    timed.cpuSeconds = threadCpuSeconds() - cpu;
    // Asked again rather than taken from how the loop ended, as both a finished exchange and the
    // time bound call quit().
    timed.finished = window.settled();
    return timed;
}

struct Window {
    BenchServices services;
    NoLookups resolver;
    TfrmMain window{services, resolver};

    explicit Window(std::uint16_t port) {
        window.show();
        settle();
        window.cboServer->setEditText(
            QStringLiteral("%1@127.0.0.1:%2").arg(QString::fromLatin1(kPassword)).arg(port));
    }
    // True while the window has raised no message, error or question and has not asked to exit.
    // The verdicts need this, because a run that put up a box did not go as planned even if its
    // time looks good.
    bool quiet() const {
        return services.messages.isEmpty() && services.errors.isEmpty() &&
               services.questions.isEmpty() && services.exits == 0;
    }
    std::string boxes() const {
        return (services.messages + services.errors + services.questions)
            .join(QStringLiteral(" / "))
            .toStdString();
    }
};

// An empty list would pass, so this relies on the callers adding one count per run.
bool everyRun(const std::vector<int>& counts, int of) {
    return std::all_of(counts.begin(), counts.end(), [of](int c) { return c == of; });
}

// Both sides send the same file to the same server and are judged by the same log, so the ratio
// compares the clients only.
Report unlimitedFigure(const std::string& lockstep) {
    progress("1a File.. to mvdsv, sv_rconlim 0");
    QTemporaryDir dir;
    const auto file = dir.filePath(QStringLiteral("bench.cfg")).toStdString();
    const auto warmUp = dir.filePath(QStringLiteral("warm-up.cfg")).toStdString();
    const auto lines = numberedLines(kUnlimitedLines);
    writeLines(file, lines);
    // The warm-up is shorter but takes the same path as the real runs.
    writeLines(warmUp, numberedLines(kWarmUpLines));

    peer::MvdsvOptions options;
    options.password = kPassword;
    options.rconLimit = 0;
    options.lifetime = std::chrono::seconds(300);
    peer::MvdsvServer server(options);
    Window telvo(server.port());

    // Page cache, allocations, the window's one status query to a new server: not counted.
    runThroughWindow(telvo.window, warmUp);
    runLockstep(lockstep, server.port(), kPassword, warmUp);
    // Made only after both warm-ups, then asked once per run in the order the runs happen, so each
    // batch of log lines is credited to the side that sent it.
    RunLog log(server);

    std::vector<double> telvoRate, baseRate, pairRatio, telvoCpu, baseCpu, childWall;
    std::vector<int> telvoRan, baseRan;
    int duplicates = 0, refusals = 0;
    bool finished = true, inOrder = true;
    // One Telvo run. The log is read after the timing has ended, so checking it costs the rate
    // nothing.
    const auto telvoRun = [&] {
        const auto timed = runThroughWindow(telvo.window, file);
        const auto logged = readLog(log.next(kUnlimitedLines), lines);
        finished = finished && timed.finished;
        telvoRan.push_back(logged.ran);
        duplicates += logged.duplicated;
        refusals += logged.refused;
        inOrder = inOrder && logged.inOrder;
        // Microseconds per line: 0.1 s of CPU over 20,000 lines is 5 us.
        telvoCpu.push_back(timed.cpuSeconds / kUnlimitedLines * 1e6);
        telvoRate.push_back(kUnlimitedLines / timed.seconds);
    };
    // The same steps for the client, added to the same duplicates, refusals and order flags: a
    // fault on either side spoils the figure for both.
    const auto baseRun = [&] {
        const auto run = runLockstep(lockstep, server.port(), kPassword, file);
        const auto logged = readLog(log.next(kUnlimitedLines), lines);
        // Finishing is not enough here; the client must also have had an answer to each of the
        // 20,000 lines.
        finished = finished && run.finished && run.answered == kUnlimitedLines;
        baseRan.push_back(logged.ran);
        duplicates += logged.duplicated;
        refusals += logged.refused;
        inOrder = inOrder && logged.inOrder;
        baseCpu.push_back(run.cpuSeconds / kUnlimitedLines * 1e6);
        // Wall time covers the whole life of the child and goes into the notes only; the rate uses
        // the client's own clock, which leaves out starting the process.
        childWall.push_back(run.wallSeconds);
        baseRate.push_back(kUnlimitedLines / run.seconds);
    };
    for (int run = 0; run < kUnlimitedRuns; ++run) {
        // Alternate who goes first, so neither always meets the other's leftovers.
        if (run % 2 == 0) telvoRun();
        baseRun();
        if (run % 2 == 1) telvoRun();
        // Both back() values belong to this run whichever side went first. Over five runs Telvo
        // leads three times (0, 2, 4) and the client twice.
        pairRatio.push_back(telvoRate.back() / baseRate.back());
    }

    // The counts catch missing lines, and the other three terms catch lines that ran twice, were
    // refused or came out of order.
    const bool allRan = everyRun(telvoRan, kUnlimitedLines) && everyRun(baseRan, kUnlimitedLines) &&
                        duplicates == 0 && refusals == 0 && inOrder;
    // The verdict uses the ratio of the two medians; the median of the pair ratios is printed in
    // the notes for comparison and decides nothing.
    const double ratio = median(telvoRate) / median(baseRate);
    Report report;
    // Speed alone does not pass: every line must have run once and in order, every run must have
    // finished, and the window must have stayed quiet.
    report.rows.push_back({"1a File.. to mvdsv, sv_rconlim 0, lines/s", grouped(median(telvoRate)),
                           grouped(median(baseRate)), fixed(ratio, 2), ">= 0.90",
                           metText(ratio >= 0.9 && allRan && finished && telvo.quiet())});
    report.rows.push_back({"1a lines the server ran (log), worst run",
                           worstOf(telvoRan, kUnlimitedLines), worstOf(baseRan, kUnlimitedLines),
                           "-", "all, once", metText(allRan)});
    report.notes.push_back(
        "1a: " + grouped(kUnlimitedLines) +
        " lines \"set telvo_bench_N N\" to one mvdsv 0.35 on 127.0.0.1 (sv_rconlim 0, hashed "
        "rcon); Telvo = TfrmMain::sendConfigFile(path) (what File.. does after its dialog), "
        "then QEventLoop::exec() until exchange().idle(), one window for all runs; baseline = "
        "bench/lockstep_client as a child process (hashed request, poll() for the first "
        "reply datagram, next line), timed by its own clock around its loop; " +
        std::to_string(kUnlimitedRuns) + " interleaved pairs after a " + grouped(kWarmUpLines) +
        "-line warm-up of each; lines/s Telvo [" + listOf(telvoRate, 0) + "] baseline [" +
        listOf(baseRate, 0) + "]; pair ratios [" + listOf(pairRatio, 2) + "] (median " +
        fixed(median(pairRatio), 2) + "); CPU us/line (user+system) Telvo " +
        fixed(median(telvoCpu), 1) + ", baseline " + fixed(median(baseCpu), 1) +
        "; baseline child spawn-to-exit s [" + listOf(childWall, 2) +
        "]; the log is read after each run: every N once, " +
        std::string(inOrder ? "in order, " : "NOT IN ORDER, ") + std::to_string(refusals) +
        " refusals, " + std::to_string(duplicates) + " duplicates" +
        (finished ? "" : "; SOME RUN DID NOT FINISH") +
        (telvo.quiet() ? "" : "; the window showed: " + telvo.boxes()));
    return report;
}

// Unlike 1a this has no opponent: the baseline is the computed budget, and what is tested is how
// close the window gets to the server's limit without running into it.
Report limitedFigure() {
    progress("1b 40 lines to a default mvdsv");
    QTemporaryDir dir;
    const auto file = dir.filePath(QStringLiteral("bench.cfg")).toStdString();
    const auto lines = numberedLines(kLimitedLines);
    writeLines(file, lines);

    peer::MvdsvOptions options;
    options.password = kPassword;
    peer::MvdsvServer server(options);
    // One window serves all runs on purpose, since the pace it learned in the first run is what
    // the later ones are checked for. A new window per run would have to learn it again each time.
    Window telvo(server.port());
    RunLog log(server);

    std::vector<double> seconds;
    std::vector<int> ran, refused;
    bool allOnce = true;
    bool finished = true;
    for (int run = 0; run < kLimitedRuns; ++run) {
        // Also done before the first run, so that each one starts with the server's full
        // allowance.
        waitPastServerWindow();
        const auto timed = runThroughWindow(telvo.window, file);
        const auto logged = readLog(log.next(kLimitedLines), lines);
        finished = finished && timed.finished;
        seconds.push_back(timed.seconds);
        ran.push_back(logged.ran);
        refused.push_back(logged.refused);
        // Checked against the lines of the file run by run, so a line lost in one run cannot be
        // made up for by a repeat in another.
        allOnce = allOnce && logged.allOnce(lines.size());
    }

    // The first run learns the pace from a refusal; the window's exchange keeps it after.
    const int firstRefusals = refused.front();
    // Starts at the second run, so kLimitedRuns must be at least 2; with a single run the range
    // would be empty and the result could not be read.
    const int laterRefusals = *std::max_element(refused.begin() + 1, refused.end());
    // Refusals are the price of learning the limit, so the first run may have up to two and the
    // later ones none.
    const bool refusalsMet = firstRefusals <= 2 && laterRefusals == 0;
    // The target of 1.10 allows 7.7 s: a median of 7.35 s gives 1.05 and passes.
    const double ratio = median(seconds) / kLimitedBudgetSeconds;
    Report report;
    report.rows.push_back(
        {"1b 40 lines to a default mvdsv (sv_rconlim 10), s", fixed(median(seconds), 2),
         fixed(kLimitedBudgetSeconds, 2) + " (budget (40/5 - 1) x 1.0 s)", fixed(ratio, 2),
         "<= 1.10", metText(ratio <= 1.1 && allOnce && finished && telvo.quiet())});
    report.rows.push_back({"1b refusals (log): first run, worst later run",
                           std::to_string(firstRefusals) + ", " + std::to_string(laterRefusals),
                           "-", "-", "<= 2, 0", metText(refusalsMet)});
    report.rows.push_back({"1b lines the server ran (log), worst run", worstOf(ran, kLimitedLines),
                           "-", "-", "all, once", metText(allOnce)});
    // listOf takes doubles, so the counts are converted; with 0 decimals they still print as whole
    // numbers.
    std::vector<double> refusals(refused.begin(), refused.end());
    report.notes.push_back(
        "1b: " + std::to_string(kLimitedLines) +
        " lines to mvdsv with its defaults (sv_rconlim 10: five requests a window of just over "
        "a second, the next refused), same File.. path and loop as 1a, one window for all "
        "runs; budget = (40 / 5 - 1) windows x 1.0 s = 7 s (the first five go at once, the "
        "last five 7 windows later); " +
        std::to_string(kLimitedRuns) + " runs, each " + std::to_string(kPastServerWindow.count()) +
        " ms after the last; s [" + listOf(seconds, 2) + "]; refusals per run (log) [" +
        listOf(refusals, 0) + "]: the first run's sixth line is refused, goes again " +
        std::to_string(rcon::kPastRateWindow.count()) +
        " ms later and is run, which proves the refusal was the rate limit; from then on the "
        "exchange sends at most the five it saw run per " +
        std::to_string(rcon::kRateWindow.count()) +
        " ms (sliding), trying one more at most every " +
        std::to_string(rcon::kRateProbeInterval.count() / 1000) +
        " s, so later runs in the same window are not refused" +
        (finished ? "" : "; SOME RUN DID NOT FINISH") +
        (telvo.quiet() ? "" : "; the window showed: " + telvo.boxes()));
    return report;
}

#endif  // TELVO_BENCH_MVDSV

// Keeps the main 1a and 1b rows in the table with their targets. The met column holds "-" rather
// than "NO", so a figure that did not run does not read as one that failed.
Report skipped(const std::string& why) {
    Report report;
    report.rows.push_back(
        {"1a File.. to mvdsv, sv_rconlim 0, lines/s", "skipped", "-", "-", ">= 0.90", "-"});
    report.rows.push_back(
        {"1b 40 lines to a default mvdsv (sv_rconlim 10), s", "skipped", "-", "-", "<= 1.10", "-"});
    report.notes.push_back("1: skipped: " + why);
    return report;
}

}  // namespace

Report figureFileToMvdsv() {
#ifdef TELVO_BENCH_MVDSV
    // Both programs are looked for before any server is started, so a missing one gives a skipped
    // report with its reason instead of a run that breaks off halfway.
    if (!peer::MvdsvServer::installed())
        return skipped(std::string(peer::MvdsvServer::kBinary) +
                       " is missing (apt-get install mvdsv, or tools/build.sh bench)");
    const auto lockstep = besideThisProgram("lockstep_client");
    // X_OK asks for permission to execute, so a file that exists but cannot be run is skipped too.
    if (::access(lockstep.c_str(), X_OK) != 0) return skipped(lockstep + " is not built");
    Report report;
    // The two figures run one after the other, each with a server and window of its own that are
    // gone when it returns, so neither load disturbs the other's times.
    report.add(unlimitedFigure(lockstep));
    report.add(limitedFigure());
    return report;
#else
    return skipped("built without the mvdsv fixture (python3 was not found at configure time)");
#endif
}

}  // namespace bench
