/*
 * Samples timed with secondsSince are reduced by median or maxOf, turned into text by fixed,
 * grouped or listOf, stored in a Report and laid out by printReport once the figures are in. NaN
 * stands for "no value" along that path and comes out as "n/a". runSelf starts the program again
 * with other arguments and returns what it printed, which gives a measurement a process of its
 * own. spinUntil and settle drive Qt's event loop from the calling code, while BenchApp times the
 * dispatches that pass through notify between startWatching and stopWatching, keeping its results
 * in static members.
 */
#include "bench/common.hpp"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace bench {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    // NaN compares false with everything, which breaks the ordering std::sort relies on, so it has
    // to go before the sort.
    std::erase_if(values, [](double v) { return std::isnan(v); });
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    const auto mid = values.size() / 2;
    // With an even count the two middle values are averaged: {1, 2, 3, 10} has mid = 2 and gives
    // (2 + 3) / 2 = 2.5.
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double maxOf(const std::vector<double>& values) {
    // NaN means nothing found yet, so an empty or all-NaN list returns NaN, and negative values
    // still work.
    double most = std::nan("");
    for (const double v : values)
        if (!std::isnan(v) && (std::isnan(most) || v > most)) most = v;
    return most;
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string grouped(double value) {
    if (std::isnan(value)) return "n/a";
    const auto digits = std::to_string(static_cast<long long>(std::llround(value)));
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where a multiple of three digits is left: 1234567 gets one at i = 1 (six
        // left) and at i = 4 (three left). The check for '-' keeps -123456 from becoming
        // "-,123,456".
        if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') text += ',';
        text += digits[i];
    }
    return text;
}

std::string listOf(const std::vector<double>& values, int decimals) {
    std::string text;
    for (const double v : values) {
        if (!text.empty()) text += ' ';
        text += fixed(v, decimals);
    }
    return text;
}

void Report::add(const Report& other) {
    rows.insert(rows.end(), other.rows.begin(), other.rows.end());
    notes.insert(notes.end(), other.notes.begin(), other.notes.end());
}

std::string metText(bool met) {
    return met ? "yes" : "NO";
}

void printReport(const Report& report) {
    // The header is row 0, so its words count towards the column widths like any other cell.
    std::vector<Row> rows{{"figure", "Telvo", "baseline", "ratio", "target", "met"}};
    rows.insert(rows.end(), report.rows.begin(), report.rows.end());
    std::size_t width[6] = {};
    const auto cells = [](const Row& r) {
        return std::vector<const std::string*>{&r.figure, &r.telvo,  &r.baseline,
                                               &r.ratio,  &r.target, &r.met};
    };
    for (const auto& row : rows) {
        const auto c = cells(row);
        for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], c[i]->size());
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto c = cells(rows[r]);
        std::string line(1, '|');
        for (int i = 0; i < 6; ++i) {
            line += ' ';
            line += *c[i];
            // Pads to the column width plus one space before the bar: a 4-character cell in a
            // column of 8 gets 5 spaces.
            line.append(width[i] - c[i]->size() + 1, ' ');
            line += '|';
        }
        std::printf("%s\n", line.c_str());
        if (r == 0) {
            std::string rule(1, '|');
            // The two extra dashes cover the space on each side of a cell, which keeps the bars
            // aligned.
            for (int i = 0; i < 6; ++i) rule.append(width[i] + 2, '-').push_back('|');
            std::printf("%s\n", rule.c_str());
        }
    }
    if (!report.notes.empty()) std::printf("\n");
    for (const auto& note : report.notes) std::printf("- %s\n", note.c_str());
    std::fflush(stdout);
}

void progress(const std::string& text) {
    std::fprintf(stderr, "telvo_bench: %s\n", text.c_str());
}

std::string statusLine(std::size_t datagram, std::size_t line) {
    char text[96];
    std::snprintf(text, sizeof text, "%4zu %4zu %3zu player_name_%c   frags %zu ping %zu",
                  datagram % 10000, line, (datagram * 7 + line) % 1000,
                  static_cast<char>('a' + line % 26), (datagram + line) % 100, 20 + line % 80);
    return text;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts in pages, hence the page size; if the read fails, resident is 0 and so is the
    // result.
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t heapInUseBytes() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string runSelf(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return {};
    }
    if (pid == 0) {
        // exec at once: the child must not share the parent's heap, that is what it measures.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv{const_cast<char*>("telvo_bench")};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 makes the parent return an empty string.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never see end of file after the child
    // exits.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // The pipe is drained before waitpid: a child with more output than the pipe holds would block
    // on writing and never exit.
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string{};
}

bool spinUntil(const std::function<bool()>& done, double boundSeconds) {
    const auto start = Clock::now();
    while (!done()) {
        // The bound is tested only between rounds of events, so one slow handler can overrun it. A
        // condition that already holds returns true even with a bound of 0.
        if (secondsSince(start) > boundSeconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
}

void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void tuneLikePane(QPlainTextEdit& edit, const QWidget& pane, bool undo) {
    edit.setReadOnly(true);
    edit.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    edit.setUndoRedoEnabled(undo);
    edit.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit.setFont(pane.font());
    edit.resize(pane.size());
}

namespace {

std::string eventName(QEvent::Type type) {
    switch (type) {
        case QEvent::MetaCall:
            return "queued call";
        case QEvent::SockAct:
            return "socket ready";
        case QEvent::UpdateRequest:
            return "update (paint)";
        case QEvent::Timer:
            return "timer";
        case QEvent::Paint:
            return "paint";
        default:
            return "event " + std::to_string(static_cast<int>(type));
    }
}

}  // namespace

bool BenchApp::notify(QObject* receiver, QEvent* event) {
    if (!watching_) return QApplication::notify(receiver, event);
    // Only the outermost dispatch reads the clock. A paint sent from inside a timer event raises
    // depth_ to 2 and its time counts as part of the timer's.
    const auto start = depth_++ == 0 ? Clock::now() : Clock::time_point{};
    // Taken before the dispatch: the receiver may be gone after it.
    const auto type = event->type();
    const char* const className = receiver ? receiver->metaObject()->className() : "?";
    const bool handled = QApplication::notify(receiver, event);
    if (--depth_ == 0) {
        const double seconds = secondsSince(start);
        // The label allocates strings, so it is built only for a dispatch that will be kept, not
        // for each short one.
        if (seconds >= 0.005 || seconds > longest_) {
            const auto what = std::string(className) + " " + eventName(type);
            if (seconds > longest_) {
                longest_ = seconds;
                longestWhat_ = what;
            }
            if (seconds >= 0.005)
                slow_.push_back(
                    {std::chrono::duration<double>(start - since_).count(), seconds, what});
        }
    }
    return handled;
}

void BenchApp::startWatching() {
    longest_ = 0;
    longestWhat_.clear();
    slow_.clear();
    since_ = Clock::now();
    // Watching may begin inside a dispatch that notify passed straight through; that one never
    // touched depth_, so counting starts at zero.
    depth_ = 0;
    watching_ = true;
}

double BenchApp::stopWatching() {
    watching_ = false;
    return longest_;
}

}  // namespace bench
