// Shared by the figures: timing, the result table, test lines, process helpers.
#pragma once

#include <QApplication>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QPlainTextEdit;
class QWidget;

namespace bench {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);
double median(std::vector<double> values);
double maxOf(const std::vector<double>& values);
// "1.23" style; "n/a" for NaN.
std::string fixed(double value, int decimals);
// "12,345,678"
std::string grouped(double value);
// All values, for the notes under the table.
std::string listOf(const std::vector<double>& values, int decimals);

struct Row {
    std::string figure;
    std::string telvo;
    std::string baseline;
    std::string ratio;
    std::string target;
    std::string met;
};

struct Report {
    std::vector<Row> rows;
    std::vector<std::string> notes;
    void add(const Report& other);
};

std::string metText(bool met);
void printReport(const Report& report);
// Progress goes to stderr, so that stdout is only the table.
void progress(const std::string& text);

// A status-like printed line, different for every (datagram, line) pair, ~46 bytes.
std::string statusLine(std::size_t datagram, std::size_t line);

// Resident set size of this process (/proc/self/statm), bytes.
std::size_t residentBytes();
// Heap in use by malloc (mallinfo2: arenas + mmapped chunks), bytes.
std::size_t heapInUseBytes();

// Runs this same executable with `args`; its standard output, empty on failure.
std::string runSelf(const std::vector<std::string>& args);

// Processes events (without blocking) until `done` holds or `boundSeconds` pass.
bool spinUntil(const std::function<bool()>& done, double boundSeconds);
// Processes events for a while, so that shows, layouts and paints have happened.
void settle(int milliseconds = 50);

// A bare QPlainTextEdit set up as Telvo's pane is: read-only, same font, size and
// wrap, scroll bar always on; the undo history on or off as asked.
void tuneLikePane(QPlainTextEdit& edit, const QWidget& pane, bool undo);

// The application: counts how long each top-level event dispatch takes, when asked.
class BenchApp : public QApplication {
  public:
    BenchApp(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;

    // Longest top-level dispatch since the last reset, seconds.
    static void startWatching();
    static double stopWatching();
    // What that dispatch was: receiver class and event type.
    static std::string longestWhat() { return longestWhat_; }
    // Every top-level dispatch of 5 ms or more since the reset: start (s from reset), length, what.
    struct Slow {
        double at;
        double seconds;
        std::string what;
    };
    static const std::vector<Slow>& slow() { return slow_; }

  private:
    static inline bool watching_ = false;
    static inline int depth_ = 0;
    static inline double longest_ = 0;
    static inline std::string longestWhat_;
    static inline Clock::time_point since_;
    static inline std::vector<Slow> slow_;
};

}  // namespace bench
