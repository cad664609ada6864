// Figure 5: does the window keep turning its event loop while a burst arrives, and does
// every line of the burst make it into the pane?
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/frmmain.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace bench {
namespace {

// Shows a burst of replies in the real window and measures how long the GUI thread goes without
// turning its event loop. The expected lines are first worked out from the fake server's answer
// and the reply parser, for comparison with the pane later. Each run clears the pane, starts a 1
// ms ticker and the dispatch watch, sends the command, and stays in a QEventLoop until the pane
// holds enough blocks or 15 seconds have passed. Medians over the runs and the worst line count
// become the rows of the report.
constexpr int kRuns = 5;
const char* const kCommand = "burst 2000 1400";

// Longest time between two paints of the pane while lines keep coming.
class PaintWatch : public QObject {
  public:
    // Forgetting the last paint keeps the idle time between two runs from counting as a gap.
    void reset() {
        last_.reset();
        longest_ = 0;
        paints_ = 0;
    }
    double longest() const { return longest_; }
    int paints() const { return paints_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const auto now = Clock::now();
            // A gap needs two paints, so with fewer than two since reset() the longest stays 0.
            if (last_)
                longest_ = std::max(longest_, std::chrono::duration<double>(now - *last_).count());
            last_ = now;
            ++paints_;
        }
        // The base class returns false, so the event goes on to the pane and is painted as usual.
        return QObject::eventFilter(watched, event);
    }

  private:
    std::optional<Clock::time_point> last_;
    double longest_ = 0;
    int paints_ = 0;
};

}  // namespace

Report figureBurst() {
    progress("5 responsiveness during a burst");
    fakeqw::FakeServer server("secret");
    std::string password = "secret";
    QStringList expected;
    for (const auto& datagram : fakeqw::answer(password, rcon::buildRequest("secret", kCommand)))
        for (const auto line : rcon::replyToLines(datagram).lines)
            expected.append(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));

    BenchServices services;
    NoLookups resolver;
    TfrmMain window(services, resolver);
    window.show();
    window.cboServer->setEditText(QStringLiteral("secret@127.0.0.1:%1").arg(server.port()));
    PaintWatch paints;
    // A scroll area draws its contents on the viewport, so a filter on mmoOutput itself would miss
    // the paints of the text.
    window.mmoOutput->viewport()->installEventFilter(&paints);
    settle(100);

    std::vector<double> timerGaps, dispatches, paintGaps, totals;
    std::vector<std::string> longestKinds;
    int worstArrived = static_cast<int>(expected.size());
    bool inOrder = true;
    for (int run = 0; run < kRuns; ++run) {
        window.mmoOutput->clearLines();
        settle(100);

        QEventLoop loop;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        double longestGap = 0;
        const auto start = Clock::now();
        auto last = start;
        // An idle loop gives gaps of about 1 ms; a handler that blocks for 30 ms shows up as a gap
        // of about 30. The 15 second limit ends a run whose datagrams were lost, which would
        // otherwise never reach the block count.
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            longestGap = std::max(longestGap, std::chrono::duration<double>(now - last).count());
            last = now;
            if (window.mmoOutput->document()->blockCount() >= expected.size() ||
                secondsSince(start) > 15)
                loop.quit();
        });
        // The watches start before SendCommand, so the work of sending is measured too.
        paints.reset();
        ticker.start();
        BenchApp::startWatching();
        window.SendCommand(kCommand);
        // exec(), not processEvents(): the real program's loop, with its timer priorities.
        loop.exec();
        dispatches.push_back(BenchApp::stopWatching() * 1e3);
        longestKinds.push_back(BenchApp::longestWhat());
        if (getenv("TELVO_BENCH_TRACE")) {
            for (const auto& slow : BenchApp::slow())
                std::fprintf(stderr, "  run %d at %7.1f ms: %6.1f ms %s\n", run, slow.at * 1e3,
                             slow.seconds * 1e3, slow.what.c_str());
        }
        totals.push_back(secondsSince(start) * 1e3);
        ticker.stop();
        timerGaps.push_back(longestGap * 1e3);
        paintGaps.push_back(paints.longest() * 1e3);

        // Gives late or surplus lines time to reach the pane, where the checks below can see them.
        settle(50);
        const auto shown = window.mmoOutput->lines();
        int arrived = 0;
        // Lines are compared by position. If the third of five different lines is lost, the later
        // ones move up and no longer match, so arrived is 2, not 4.
        for (qsizetype i = 0; i < shown.size() && i < expected.size(); ++i) {
            if (shown[i] == expected[i])
                ++arrived;
            else
                inOrder = false;
        }
        // The loop stops at the end of the shorter list, so surplus lines are noticed only here.
        if (shown.size() != expected.size()) inOrder = false;
        worstArrived = std::min(worstArrived, arrived);
    }

    const double gap = median(timerGaps);
    const double dispatch = median(dispatches);
    Report report;
    report.rows.push_back({"5 burst: longest event-loop gap (1 ms timer), ms", fixed(gap, 1), "-",
                           "-", "<= 50", metText(gap <= 50)});
    report.rows.push_back({"5 burst: longest single event dispatch, ms", fixed(dispatch, 1), "-",
                           "-", "<= 50", metText(dispatch <= 50)});
    report.rows.push_back({"5 burst: longest time between pane paints, ms",
                           fixed(median(paintGaps), 1), "-", "-", "(report)", "-"});
    // inOrder covers all runs together: one misplaced line in one run is enough to miss the
    // target.
    report.rows.push_back({"5 burst: lines shown in order (worst run)",
                           std::to_string(worstArrived) + "/" + std::to_string(expected.size()),
                           "-", "-", "all",
                           metText(inOrder && worstArrived == static_cast<int>(expected.size()))});
    report.notes.push_back(
        "5: fakeqw::FakeServer \"" + std::string(kCommand) + "\" (2,000 x 1,400-byte datagrams, " +
        std::to_string(expected.size()) +
        " lines), window's own QEventLoop::exec(); gap = "
        "longest interval between firings of a 1 ms PreciseTimer; dispatch = longest top-level "
        "QApplication::notify(); median of " +
        std::to_string(kRuns) + " runs; gaps ms [" + listOf(timerGaps, 1) + "] dispatches ms [" +
        listOf(dispatches, 1) + "] paint gaps ms [" + listOf(paintGaps, 1) + "] whole burst ms [" +
        listOf(totals, 0) +
        "]; longest dispatch "
        "per run: " +
        [&] {
            std::string kinds;
            for (const auto& kind : longestKinds) kinds += (kinds.empty() ? "" : ", ") + kind;
            return kinds;
        }() +
        " (TELVO_BENCH_TRACE=1 lists every dispatch of 5 ms or more)");
    return report;
}

}  // namespace bench
