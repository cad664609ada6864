// Figure 3: what a full pane costs, in time per append and in memory per line.
#include <QPlainTextEdit>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/frmmain.hpp"

namespace bench {
namespace {

// Compares the window's output pane with bare QPlainTextEdits once they hold a million lines.
// LineBatch makes the same status-like text for each, fill brings a pane to its size, and
// appendThousand times 1,000 further lines on a small and a large pane. Memory is taken in a fresh
// process for each measurement: figureMemory starts this program with --memory-child, memoryChild
// fills one pane and prints one line, and figureMemory parses that line. The limits can't be met
// unless the panes really held their lines.
constexpr std::size_t kSmall = 1000;
constexpr std::size_t kLarge = 1000000;
constexpr std::size_t kFillBatch = 10000;
// The batch count times the batch size has to stay 1,000, the number the report rows state. The
// batch size also decides how refill numbers its lines.
constexpr std::size_t kBatches = 20;
constexpr std::size_t kBatchLines = 50;
constexpr int kRuns = 9;
constexpr int kMemoryRuns = 5;

// Lines first..first+count-1 as the pane takes them (strings) and as a bare edit does (joined).
class LineBatch {
  public:
    LineBatch(std::size_t first, std::size_t count) { refill(first, count); }

    // Builds the whole text in one string, noting where each line ends, and cuts it up afterwards.
    // Numbering runs on across batches: i = 10049 becomes statusLine(200, 49), so a range has the
    // same arguments for whichever pane takes it.
    void refill(std::size_t first, std::size_t count) {
        text_.clear();
        ends_.clear();
        for (std::size_t i = first; i < first + count; ++i) {
            text_ += statusLine(i / kBatchLines, i % kBatchLines);
            ends_.push_back(text_.size());
        }
        lines_.clear();
        std::size_t begin = 0;
        // A line starts where the one before it ended: with ends 48 and 97, the second line is the
        // 49 bytes from offset 48.
        for (const auto end : ends_) {
            lines_.emplace_back(text_, begin, end - begin);
            begin = end;
        }
    }
    const std::vector<std::string>& lines() const { return lines_; }
    // Newlines go between the lines only. appendPlainText would turn one at the end into an extra
    // empty block, and the block counts checked later would be off.
    QString joined() const {
        QString text;
        text.reserve(static_cast<qsizetype>(text_.size() + lines_.size()));
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (i > 0) text += QLatin1Char('\n');
            text += QLatin1String(lines_[i].data(), static_cast<qsizetype>(lines_[i].size()));
        }
        return text;
    }

  private:
    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<std::string> lines_;
};

void appendBare(QPlainTextEdit& edit, const LineBatch& batch) {
    edit.appendPlainText(batch.joined());
    edit.moveCursor(QTextCursor::End);
}

// Fills in large batches, with an event-loop turn after each as a live window gets.
template <typename Append>
void fill(std::size_t lines, Append&& append) {
    // One batch object is refilled for each step, so an append has to be done with its lines when
    // it returns.
    LineBatch batch(0, 0);
    for (std::size_t first = 0; first < lines; first += kFillBatch) {
        // The last batch shrinks to what is left: 1,000 lines make a single batch of 1,000, while
        // 1,000,000 make 100 batches of 10,000.
        batch.refill(first, std::min(kFillBatch, lines - first));
        append(batch);
        QCoreApplication::processEvents();
    }
}

// 1,000 lines in 20 batches of 50, an event-loop turn (layout, paint) after each.
template <typename Append>
double appendThousand(const std::vector<LineBatch>& batches, Append&& append) {
    // Layout and painting in the event-loop turns count towards the time. Making the text doesn't,
    // as the batches come in ready.
    const auto start = Clock::now();
    for (const auto& batch : batches) {
        append(batch);
        QCoreApplication::processEvents();
    }
    return secondsSince(start);
}

}  // namespace

Report figureGrowth() {
    progress("3 growth");
    // Numbered from 1,000,000 on, so they carry on the large panes' text: the first batch is
    // statusLine(20000, 0) to statusLine(20000, 49). All four panes take these same batches in
    // each run.
    std::vector<LineBatch> batches;
    for (std::size_t b = 0; b < kBatches; ++b)
        batches.emplace_back(kLarge + b * kBatchLines, kBatchLines);

    BenchServices services;
    NoLookups resolver;
    TfrmMain small(services, resolver), large(services, resolver);
    small.show();
    large.show();
    QPlainTextEdit bareSmall, bareLarge;
    tuneLikePane(bareSmall, *small.mmoOutput, false);
    tuneLikePane(bareLarge, *small.mmoOutput, false);
    bareSmall.show();
    bareLarge.show();
    settle();

    // Into the document, not only taken: the pane holds lines for their frame.
    const auto telvoAppend = [](OutputPane& pane) {
        return [&pane](const LineBatch& batch) {
            pane.appendLines(batch.lines());
            while (pane.holding()) pane.showHeld();
        };
    };
    const auto bareAppend = [](QPlainTextEdit& edit) {
        return [&edit](const LineBatch& batch) { appendBare(edit, batch); };
    };

    auto start = Clock::now();
    fill(kLarge, telvoAppend(*large.mmoOutput));
    const double telvoFill = secondsSince(start);
    start = Clock::now();
    fill(kLarge, bareAppend(bareLarge));
    const double bareFill = secondsSince(start);
    settle();

    // The small panes go back to 1,000 lines before each measurement; the large ones
    // grow by 0.1% a run, which changes nothing.
    const auto resetSmall = [&] {
        // A timed pass leaves the small panes at 2,000 lines. Without the reset the tenth pass
        // would end at 11,000, and the figure for 10^3 would no longer be one.
        small.mmoOutput->clearLines();
        fill(kSmall, telvoAppend(*small.mmoOutput));
        bareSmall.clear();
        fill(kSmall, bareAppend(bareSmall));
        settle(20);
    };
    std::vector<double> telvoAtSmall, telvoAtLarge, bareAtSmall, bareAtLarge;
    // Run -1 takes the same steps but its times are dropped, leaving nine in each list. The four
    // measurements follow one another within a run, so a slow spell of the machine is shared
    // between the lists.
    for (int run = -1; run < kRuns; ++run) {
        resetSmall();
        const double ts = appendThousand(batches, telvoAppend(*small.mmoOutput));
        const double tl = appendThousand(batches, telvoAppend(*large.mmoOutput));
        const double bs = appendThousand(batches, bareAppend(bareSmall));
        const double bl = appendThousand(batches, bareAppend(bareLarge));
        if (run < 0) continue;  // warm-up
        telvoAtSmall.push_back(ts * 1e3);
        telvoAtLarge.push_back(tl * 1e3);
        bareAtSmall.push_back(bs * 1e3);
        bareAtLarge.push_back(bl * 1e3);
    }
    // By now the large pane has taken the million lines and ten passes of 1,000, so it should be
    // well past 1,001,000 blocks. A pane that dropped lines could look fast; this keeps it from
    // passing.
    const bool filled =
        large.mmoOutput->document()->blockCount() >= static_cast<int>(kLarge + 1000);

    const double ratio = median(telvoAtLarge) / median(telvoAtSmall);
    const double bareRatio = median(bareAtLarge) / median(bareAtSmall);
    Report report;
    report.rows.push_back(
        {"3 growth: +1,000 lines at 10^6 / at 10^3, ms",
         fixed(median(telvoAtLarge), 2) + " / " + fixed(median(telvoAtSmall), 2),
         "(bare " + fixed(median(bareAtLarge), 2) + " / " + fixed(median(bareAtSmall), 2) + ")",
         fixed(ratio, 2) + " (bare " + fixed(bareRatio, 2) + ")", "<= 1.50",
         metText(filled && ratio <= 1.5)});
    report.notes.push_back(
        "3 growth: Telvo = appendLines on the window's pane; the bare QPlainTextEdit (undo off, "
        "same settings) is shown for reference only, the ratio compares Telvo with itself; "
        "20 batches of 50 with an event-loop turn after each; median of " +
        std::to_string(kRuns) + " interleaved runs; ms Telvo@10^6 [" + listOf(telvoAtLarge, 2) +
        "] Telvo@10^3 [" + listOf(telvoAtSmall, 2) + "]; filling 10^6 lines in batches of " +
        std::to_string(kFillBatch) + " took Telvo " + fixed(telvoFill, 1) + " s, bare " +
        fixed(bareFill, 1) + " s");
    return report;
}

// Fills one pane of the given kind and prints how much the process grew. An unknown kind returns 2
// before a window is made and prints nothing, which figureMemory takes as a failed run.
int memoryChild(const std::string& kind) {
    const bool telvo = kind == "telvo";
    if (!telvo && kind != "bare-undo-off" && kind != "bare-stock") return 2;
    BenchServices services;
    NoLookups resolver;
    // Needed for the bare kinds too, as tuneLikePane reads a window's pane. For those it is
    // destroyed before the first memory reading, so it isn't there while the lines are counted.
    auto window = std::make_unique<TfrmMain>(services, resolver);
    std::unique_ptr<QPlainTextEdit> bare;
    if (telvo) {
        window->show();
    } else {
        bare = std::make_unique<QPlainTextEdit>();
        tuneLikePane(*bare, *window->mmoOutput, kind == "bare-stock");
        window.reset();
        bare->show();
    }
    settle(200);

    const auto rss0 = residentBytes();
    const auto heap0 = heapInUseBytes();
    const auto start = Clock::now();
    if (telvo)
        fill(kLarge, [&](const LineBatch& batch) {
            window->mmoOutput->appendLines(batch.lines());
            while (window->mmoOutput->holding()) window->mmoOutput->showHeld();
        });
    else
        fill(kLarge, [&](const LineBatch& batch) { appendBare(*bare, batch); });
    settle(200);
    // Takes in the settling after the fill, unlike the fill times in figureGrowth.
    const double seconds = secondsSince(start);
    const auto rss1 = residentBytes();
    const auto heap1 = heapInUseBytes();
    const int blocks =
        telvo ? window->mmoOutput->document()->blockCount() : bare->document()->blockCount();
    // figureMemory reads this as four pairs of a word and a number and ignores what the words say,
    // so the order must match there. The differences are signed: a process that shrank prints a
    // negative number.
    std::printf("rss %lld heap %lld blocks %d seconds %.3f\n",
                static_cast<long long>(rss1) - static_cast<long long>(rss0),
                static_cast<long long>(heap1) - static_cast<long long>(heap0), blocks, seconds);
    return 0;
}

Report figureMemory() {
    progress("3 memory per line (child processes)");
    const std::vector<std::string> kinds{"telvo", "bare-undo-off", "bare-stock"};
    std::map<std::string, std::vector<double>> rss, heap, seconds;
    bool complete = true;
    for (int run = 0; run < kMemoryRuns; ++run) {
        // Run 0 starts with telvo, run 1 with bare-undo-off, run 2 with bare-stock, and run 3 is
        // back at telvo.
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            // Rotate the order, so that no kind always runs on a freshly idle machine.
            const auto& kind = kinds[(k + static_cast<std::size_t>(run)) % kinds.size()];
            std::istringstream out(runSelf({"--memory-child", kind}));
            std::string word;
            long long r = 0, h = 0;
            int blocks = 0;
            double s = 0;
            // A child that printed too little, or ended with other than 1,000,000 blocks, stays
            // out of the medians and fails the limit through complete.
            if (!(out >> word >> r >> word >> h >> word >> blocks >> word >> s) ||
                blocks != static_cast<int>(kLarge)) {
                complete = false;
                continue;
            }
            rss[kind].push_back(static_cast<double>(r) / kLarge);
            heap[kind].push_back(static_cast<double>(h) / kLarge);
            seconds[kind].push_back(s);
        }
    }
    const auto m = [](std::vector<double>& v) { return median(v); };
    const double t = m(rss["telvo"]), off = m(rss["bare-undo-off"]), stock = m(rss["bare-stock"]);
    Report report;
    report.rows.push_back({"3 memory/line at 10^6 (RSS), vs bare undo off, bytes", fixed(t, 1),
                           fixed(off, 1), fixed(t / off, 2), "<= 1.10",
                           metText(complete && t / off <= 1.1)});
    report.rows.push_back({"3 memory/line at 10^6 (RSS), vs bare stock (undo on), bytes",
                           fixed(t, 1), fixed(stock, 1), fixed(t / stock, 2), "(report)", "-"});
    report.notes.push_back(
        "3 memory: one child process per measurement (fork + exec of this program), RSS growth "
        "(/proc/self/statm) around filling 10^6 status-like lines in batches of " +
        std::to_string(kFillBatch) + "; median of " + std::to_string(kMemoryRuns) +
        " rotated runs; heap in use (mallinfo2) per line: Telvo " + fixed(m(heap["telvo"]), 1) +
        ", bare undo off " + fixed(m(heap["bare-undo-off"]), 1) + ", bare stock " +
        fixed(m(heap["bare-stock"]), 1) + "; fill seconds: Telvo " + fixed(m(seconds["telvo"]), 1) +
        ", bare undo off " + fixed(m(seconds["bare-undo-off"]), 1) + ", bare stock " +
        fixed(m(seconds["bare-stock"]), 1) + (complete ? "" : "; SOME CHILD RUNS FAILED"));
    return report;
}

}  // namespace bench
