// Figure 4: start-up to first shown and idle cost, telvo against a bare Qt window, both
// as real processes on the X server the bench runs under (xvfb-run).
//
// "Shown" is measured two ways. xdotool: a search for a viewable window titled "Telvo"
// succeeds. Its own --sync sleeps half a second between searches, far coarser than what is
// measured, so the search is repeated here instead; each one is a process of ~15 ms that
// competes for the CPU with the program starting. X MapNotify (when Xlib is at hand): a
// client of our own that listens on the root window is told the moment the window is
// mapped, without polling, so it neither rounds nor slows the start-up it times.
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench/figures.hpp"

#ifdef TELVO_BENCH_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#endif

// POSIX leaves it to the program to declare environ; appEnvironment() copies the bench's own
// environment from it.
extern char** environ;

namespace bench {
namespace {

// An even count keeps the pairs balanced: telvo goes first in runs 0, 2, 4, 6 and 8, bare in the
// other five.
constexpr int kRuns = 10;
constexpr int kIdleRuns = 3;
// The row titles and the notes spell out "3 s" as text, so a change here has to be made there as
// well.
constexpr double kIdleSeconds = 3.0;

// A pid of -1 means the program could not be launched. Whoever receives a Spawned has to reap the
// pid, and close out when it was captured.
struct Spawned {
    pid_t pid = -1;
    int out = -1;  // read end of its stdout, when captured
};

// The apps must use the X server whatever platform the bench itself was given.
std::vector<std::string> appEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
    // The loop above drops an inherited entry first, because with two entries of one name a lookup
    // usually takes the earlier.
    env.emplace_back("QT_QPA_PLATFORM=xcb");
    return env;
}

// Launches args[0], looked up in PATH, with stdin and stderr on /dev/null and stdout on a pipe or
// /dev/null. If the pipe can't be made, out stays -1 and reading it fails at once, so a search
// then counts as no match.
Spawned spawn(const std::vector<std::string>& args, const std::string& cwd, bool capture) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which outlive the call; posix_spawnp takes
    // non-const pointers but does not write through them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Built on the first call and kept, so later changes to the bench's environment do not reach
    // the programs.
    static const auto env = appEnvironment();
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    // O_CLOEXEC closes both pipe ends in the child at exec; the copy that dup2 puts on its stdout
    // does not carry the flag and stays open.
    if (capture && pipe2(pipeFds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The directory changes in the child alone, before the exec, so a relative program path with a
    // slash in it is looked up from cwd.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    Spawned child;
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The bench must give up its own write end, or the read loop in xdotoolSearch() would never
    // see the end of the output.
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

// Window ids xdotool prints for the search; empty when none matched.
std::string xdotoolSearch(bool onlyVisible) {
    std::vector<std::string> args{"xdotool", "search"};
    if (onlyVisible) args.emplace_back("--onlyvisible");
    // xdotool takes the name as a regular expression; the anchors keep out windows that merely
    // contain "Telvo" in a longer title.
    args.insert(args.end(), {"--name", "^Telvo$"});
    auto child = spawn(args, {}, true);
    if (child.pid < 0) return {};
    std::string text;
    char buffer[256];
    // Reading to the end before waitpid() means xdotool can't block on a full pipe while the bench
    // waits for it to exit.
    for (ssize_t got; (got = read(child.out, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(child.out);
    waitpid(child.pid, nullptr, 0);
    return text.find_first_of("0123456789") == std::string::npos ? std::string{} : text;
}

// With WNOHANG, waitpid() returns 0 only while the child is still running. When the child has
// ended, this same call reaps it.
bool alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Searches back to back, without a sleep, until the window is found, the process ends or the bound
// runs out. The bound is tested between searches, so the last one may overrun it. The check for an
// early exit keeps a program that dies at once from costing the whole bound.
bool waitShown(pid_t pid, double bound) {
    const auto start = Clock::now();
    while (secondsSince(start) < bound) {
        if (!xdotoolSearch(true).empty()) return true;
        if (!alive(pid)) return false;
    }
    return false;
}

// A window of the previous run may still be on the server for a moment after its process ended.
void waitGone() {
    // Searches without --onlyvisible, so a window that is unmapped but not yet destroyed counts
    // too. A leftover window would otherwise be taken for the next program's and give a start-up
    // of almost nothing. After 5 s the run goes on regardless.
    const auto start = Clock::now();
    while (!xdotoolSearch(false).empty() && secondsSince(start) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void stop(pid_t pid) {
    // Must stay ahead of kill(): a pid of -1 would signal every process the bench may signal, and
    // 0 its own process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Times one start by polling: the clock starts just before the spawn, and NaN stands for a launch
// that failed or a window that did not show within 20 s.
double startOnce(const std::string& app, const std::string& cwd) {
    waitGone();
    const auto start = Clock::now();
    const auto child = spawn({app}, cwd, false);
    if (child.pid < 0) return std::nan("");
    const bool shown = waitShown(child.pid, 20);
    // Read before stop(), so the time the program takes to shut down is not counted.
    const double seconds = secondsSince(start);
    stop(child.pid);
    return shown ? seconds : std::nan("");
}

// utime + stime of the whole process, in clock ticks.
long long cpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), {});
    // The second field is the program name in parentheses and may itself hold spaces or a ')', so
    // counting starts after the last one. From "12 (a b) S 1" the rest is "S 1".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields from "state" (3rd): utime is the 14th, stime the 15th.
    for (int i = 3; i < 14; ++i) rest >> field;
    rest >> utime >> stime;
    return utime + stime;
}

// CPU time used while idle, as the difference of two readings: 7 ticks before and 8 after give 1.
// NaN means the window never showed or a reading failed.
double idleTicks(const std::string& app, const std::string& cwd) {
    waitGone();
    const auto child = spawn({app}, cwd, false);
    if (child.pid < 0 || !waitShown(child.pid, 20)) {
        stop(child.pid);
        return std::nan("");
    }
    // Past the first paints and the start-up's own deferred work.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before = cpuTicks(child.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    // Has to come before stop(), since the /proc entry goes away once the process is reaped.
    const auto after = cpuTicks(child.pid);
    stop(child.pid);
    return before < 0 || after < 0 ? std::nan("") : static_cast<double>(after - before);
}

// Finds the program strace started, whose pid the bench never gets from spawn(). It compares the
// parent pid, the 4th field of each process's stat, and returns the first match, or -1, which
// stop() ignores.
pid_t childOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), {});
        const auto close = stat.rfind(')');
        // A process can end during the scan; its stat then reads as empty and is passed over.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

// Wall-clock seconds since the epoch, the form strace -ttt prints, so the limits of the idle
// period can be compared with the log directly.
double realNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Wakeups {
    // NaN means not measured, which keeps a failed trace apart from a true count of 0.
    double calls = std::nan("");
    int threads = 0;
};

// Wait calls (poll family) each thread made during kIdleSeconds of idling, from
// strace -f -ttt: timestamps let the start-up's own calls be left out, which -c can't.
Wakeups idleWakeups(const std::string& app, const std::string& cwd, const std::string& log) {
    waitGone();
    const auto tracer =
        spawn({"strace", "-f", "-ttt", "-e",
               "trace=poll,ppoll,epoll_wait,epoll_pwait,select,pselect6", "-o", log, app},
              cwd, false);
    if (tracer.pid < 0) return {};
    Wakeups result;
    double from = 0, to = 0;
    // strace runs as long as the program it traces, so its pid serves for the check that the
    // program is still alive.
    if (waitShown(tracer.pid, 30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        from = realNow();
        std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
        to = realNow();
    }
    // The program is ended, not strace, which then finishes its log and exits by itself. Waiting
    // for that exit makes the log complete before it is read.
    stop(childOf(tracer.pid));
    waitpid(tracer.pid, nullptr, 0);
    if (to == 0) return result;

    std::ifstream file(log);
    std::map<long, int> perThread;
    std::string line;
    int calls = 0;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        long pid = 0;
        double when = 0;
        std::string call;
        // A line starts with thread id, time and call, as in "812 1700000000.25 poll(...". The
        // time is when the call began, so one that was already blocking at the start of the period
        // is not counted.
        if (!(in >> pid >> when >> call) || when < from || when > to) continue;
        // "<..." is the second half of a call already counted at its start; "---" and "+++" report
        // signals and exits, not calls.
        if (call.starts_with("<...") || call.starts_with("---") || call.starts_with("+++"))
            continue;
        ++calls;
        ++perThread[pid];
    }
    result.calls = calls;
    result.threads = static_cast<int>(perThread.size());
    return result;
}

#ifdef TELVO_BENCH_X11
// Times, on our clock, at which top-level windows titled "Telvo" got mapped.
class MapWatcher {
  public:
    MapWatcher() : display_(XOpenDisplay(nullptr)) {
        // Without a connection no thread is started, and usable() tells the caller to do without
        // the watcher.
        if (!display_) return;
        title_ = XInternAtom(display_, "_NET_WM_NAME", False);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        // Waits until the server has handled the event selection, so a window mapped after the
        // constructor returns is not missed. The thread starts last: from here until the join in
        // the destructor it alone uses the connection.
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~MapWatcher() {
        // The order matters: the thread sees the flag within about 50 ms, and the connection may
        // be closed only after it has finished.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    MapWatcher(const MapWatcher&) = delete;
    MapWatcher& operator=(const MapWatcher&) = delete;

    bool usable() const { return display_ != nullptr; }

    // The first map at or after `since`; nothing if none within `bound` seconds.
    std::optional<Clock::time_point> waitMapped(Clock::time_point since, double bound) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> found;
        // The condition is tested before the first wait, so a window mapped between the spawn and
        // this call is still found. Maps of earlier runs stay in the list, and `since` rules them
        // out.
        mapped_.wait_for(lock, std::chrono::duration<double>(bound), [&] {
            for (const auto when : maps_) {
                if (when >= since) {
                    found = when;
                    break;
                }
            }
            return found.has_value();
        });
        return found;
    }

  private:
    void run() {
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        while (!stop_) {
            // Xlib may already hold events in its own queue, read during a title request for
            // example, which poll() on the socket would not report. The queue is therefore emptied
            // before each poll.
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type != MapNotify) continue;
                const auto when = Clock::now();  // before the title round trip
                if (!titledTelvo(event.xmap.window)) continue;
                {
                    std::lock_guard lock(mutex_);
                    maps_.push_back(when);
                }
                mapped_.notify_all();
            }
            ::poll(&ready, 1, 50);
        }
    }

    bool titledTelvo(Window window) {
        for (const Atom property : {title_, static_cast<Atom>(XA_WM_NAME)}) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            // The length is in 32-bit units, so up to 256 bytes are read. A missing property still
            // returns Success, but with format 0, and the next title property is tried.
            if (XGetWindowProperty(display_, window, property, 0, 64, False, AnyPropertyType, &type,
                                   &format, &items, &after, &data) != Success)
                continue;
            const bool match =
                data && format == 8 && std::string(reinterpret_cast<char*>(data), items) == "Telvo";
            if (data) XFree(data);
            if (match) return true;
        }
        return false;
    }

    Display* display_;
    Atom title_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable mapped_;
    // Guarded by mutex_: the watcher thread appends while waitMapped() reads.
    std::vector<Clock::time_point> maps_;
    std::thread thread_;
};

// Like startOnce(), but the end is the time the watcher noted at the event, so a delay in waking
// this thread does not count.
double startMapped(MapWatcher& watcher, const std::string& app, const std::string& cwd) {
    waitGone();
    const auto start = Clock::now();
    const auto child = spawn({app}, cwd, false);
    if (child.pid < 0) return std::nan("");
    const auto mapped = watcher.waitMapped(start, 20);
    stop(child.pid);
    return mapped ? std::chrono::duration<double>(*mapped - start).count() : std::nan("");
}
#endif

bool haveTool(const char* tool) {
    const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace

// Runs the series one after another: MapNotify, xdotool, idle ticks, then strace, so the
// measurements don't disturb each other. If a requirement is absent, it returns an n/a row and a
// note instead of failing.
Report figureStartup(const std::string& telvo, const std::string& bare) {
    const char* display = getenv("DISPLAY");
    progress("4 start-up and idle (X server " + std::string(display ? display : "none") + ")");
    Report report;
    if (!display || telvo.empty() || bare.empty() || !haveTool("xdotool")) {
        report.rows.push_back(
            {"4 start-up to first shown, ms", "n/a", "n/a", "n/a", "<= 1.30", "n/a"});
        report.notes.push_back(
            "4: needs an X server (run.sh uses xvfb-run -a), xdotool and "
            "--telvo/--bare paths");
        return report;
    }
    // Removed with the trace files in it when the function returns.
    QTemporaryDir dir;  // no "servers" file: both start with nothing to read
    const auto cwd = dir.path().toStdString();

    // Interleaved pairs, alternating who goes first; one warm-up pair (page and font caches).
    const auto pairs = [&](auto&& once, std::vector<double>& t, std::vector<double>& b) {
        // The results of the warm-up pair are dropped.
        once(telvo);
        once(bare);
        for (int run = 0; run < kRuns; ++run) {
            if (run % 2 == 0) t.push_back(once(telvo) * 1e3);
            b.push_back(once(bare) * 1e3);
            if (run % 2 == 1) t.push_back(once(telvo) * 1e3);
        }
    };
    std::string mapNote = "X MapNotify timing not built (no Xlib)";
#ifdef TELVO_BENCH_X11
    {
        // Lives in a block of its own, so its thread and connection are gone before the xdotool
        // series starts.
        MapWatcher watcher;
        if (watcher.usable()) {
            std::vector<double> t, b;
            pairs([&](const std::string& app) { return startMapped(watcher, app, cwd); }, t, b);
            const double ratio = median(t) / median(b);
            report.rows.push_back({"4 start-up to first shown (X MapNotify), ms",
                                   fixed(median(t), 1), fixed(median(b), 1), fixed(ratio, 2),
                                   "<= 1.30", metText(ratio <= 1.3)});
            mapNote = "MapNotify ms telvo [" + listOf(t, 0) + "] bare [" + listOf(b, 0) + "]";
        }
    }
#endif
    std::vector<double> t, b;
    pairs([&](const std::string& app) { return startOnce(app, cwd); }, t, b);
    // Medians of 60 and 50 ms give 1.20, which meets the limit; 70 and 50 give 1.40, which does
    // not.
    const double ratio = median(t) / median(b);
    report.rows.push_back({"4 start-up to first shown (xdotool poll), ms", fixed(median(t), 1),
                           fixed(median(b), 1), fixed(ratio, 2), "<= 1.30", metText(ratio <= 1.3)});

    std::vector<double> ti, bi;
    for (int run = 0; run < kIdleRuns; ++run) {
        ti.push_back(idleTicks(telvo, cwd));
        bi.push_back(idleTicks(bare, cwd));
    }
    // The target is judged by the worst run, so ticks of 0, 0 and 1 miss it.
    const double worst = maxOf(ti);
    report.rows.push_back({"4 idle CPU ticks in 3 s (worst of " + std::to_string(kIdleRuns) + ")",
                           fixed(worst, 0), fixed(maxOf(bi), 0), "-", "0", metText(worst == 0)});

    std::string wakeNote = "strace not found";
    if (haveTool("strace")) {
        const auto wt = idleWakeups(telvo, cwd, dir.filePath("telvo.trace").toStdString());
        const auto wb = idleWakeups(bare, cwd, dir.filePath("bare.trace").toStdString());
        // If the trace failed, calls is NaN, which does not equal 0, so the target is not reported
        // as met.
        report.rows.push_back({"4 idle wakeups (poll calls) in 3 s", fixed(wt.calls, 0),
                               fixed(wb.calls, 0), "-", "0", metText(wt.calls == 0)});
        wakeNote =
            "wakeups = poll-family calls started during 3 s of idling (strace -f -ttt, "
            "after the window was shown + 0.5 s), threads making them: Telvo " +
            std::to_string(wt.threads) + ", bare " + std::to_string(wb.threads);
    }
    report.notes.push_back(
        "4: from spawn to the window titled Telvo being mapped (MapNotify seen by our own X "
        "client) or found by xdotool search --onlyvisible --name '^Telvo$' (repeated, ~15 ms "
        "a search), under xvfb-run -a with QT_QPA_PLATFORM=xcb, empty working directory; "
        "baseline = bench/bare_window.cpp (QWidget 473x388 titled Telvo with 5 QPushButtons, no "
        "other set-up); " +
        std::to_string(kRuns) + " interleaved runs each, median; " + mapNote +
        "; xdotool ms telvo [" + listOf(t, 0) + "] bare [" + listOf(b, 0) +
        "]; idle ticks (1 tick = 10 ms, utime+stime from /proc/PID/stat, 0.5 s after shown) "
        "telvo [" +
        listOf(ti, 0) + "] bare [" + listOf(bi, 0) + "]; " + wakeNote);
    return report;
}

}  // namespace bench
