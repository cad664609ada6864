// Figure 1: a config file through the window's File.. path to a real mvdsv.
//   1a: no rate limit (sv_rconlim 0), 20,000 lines, against the lock-step client on the same
//       server: Telvo's lines per second over the client's.
//   1b: mvdsv's default rate limit (sv_rconlim 10, five requests a second), 40 lines: Telvo's
//       wall time over the 8 s the server's own budget allows.
// Every run is checked in the server's log: each line ran once, none went missing.
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/frmmain.hpp"
#include "rcon/exchange.hpp"

#ifdef TELVO_BENCH_MVDSV
#include "tests/peer/mvdsv_server.hpp"
#endif

extern char** environ;

namespace bench {
namespace {

#ifdef TELVO_BENCH_MVDSV

const char* const kPassword = "telvo_bench_pw";
constexpr int kUnlimitedLines = 20000;
constexpr int kWarmUpLines = 2000;
constexpr int kUnlimitedRuns = 5;
constexpr int kLimitedLines = 40;
constexpr int kLimitedRuns = 3;
// mvdsv's default sv_rconlim 10 answers five requests a second (it counts each one twice).
constexpr double kLimitedBudgetSeconds = kLimitedLines / 5.0;
// Past the server's rate-limit second, so that every limited run starts with a fresh one.
constexpr int kPastServerSecondMs = 1200;
constexpr double kRunBoundSeconds = 60;

// "set telvo_bench_N N" for N = 1..count.
std::string writeLines(const QTemporaryDir& dir, const char* name, int count) {
    const auto path = dir.filePath(QString::fromLatin1(name)).toStdString();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("bench: can't write " + path);
    for (int n = 1; n <= count; ++n) std::fprintf(file, "set telvo_bench_%d %d\n", n, n);
    std::fclose(file);
    return path;
}

std::string lastLineOf(int count) {
    return "set telvo_bench_" + std::to_string(count) + " " + std::to_string(count) + "\n";
}

// What the server's log says of one run of the file: mvdsv writes "Rcon from ADDR:" and
// the request on the next line when it runs one, "Bad rcon from ADDR: request" when not.
struct Logged {
    int ran = 0;         // distinct lines run
    int duplicated = 0;  // runs of a line beyond its first
    int refused = 0;
};

// The N of "set telvo_bench_N N" in a logged request, 0 for anything else.
int lineNumberIn(std::string_view logLine) {
    constexpr std::string_view kSet = "set telvo_bench_";
    const auto at = logLine.find(kSet);
    if (at == std::string_view::npos) return 0;
    int n = 0;
    for (auto i = at + kSet.size(); i < logLine.size() && logLine[i] >= '0' && logLine[i] <= '9';
         ++i)
        n = n * 10 + (logLine[i] - '0');
    return n;
}

Logged readLog(std::string_view log, int count) {
    Logged logged;
    std::vector<int> runs(static_cast<std::size_t>(count) + 1, 0);
    bool requestFollows = false;
    while (!log.empty()) {
        const auto end = log.find('\n');
        const auto line = log.substr(0, end);
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (line.find("Bad rcon from ") != std::string_view::npos) {
            if (lineNumberIn(line) > 0) ++logged.refused;
            requestFollows = false;
        } else if (line.find("Rcon from ") != std::string_view::npos) {
            requestFollows = true;
        } else if (requestFollows) {
            requestFollows = false;
            const int n = lineNumberIn(line);
            if (n < 1 || n > count) continue;
            if (runs[static_cast<std::size_t>(n)]++ == 0)
                ++logged.ran;
            else
                ++logged.duplicated;
        }
    }
    return logged;
}

// CPU time (user + system) of this thread, seconds.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timed {
    double seconds = 0;
    double cpuSeconds = 0;
    bool finished = false;
};

// The File.. path after the dialog, then the window's event loop until the exchange is idle.
Timed runThroughWindow(TfrmMain& window, const std::string& path) {
    QEventLoop loop;
    const auto start = Clock::now();
    const auto cpu = threadCpuSeconds();
    // Checked as each reply is taken in (right after the window's own handler), and on a
    // slow timer for an end reached in some other turn of the loop.
    const auto quitWhenDone = [&] {
        if (window.settled() || secondsSince(start) > kRunBoundSeconds) loop.quit();
    };
    QObject::connect(&window.nmudp, &TNMUDP::DataReceived, &loop, quitWhenDone);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, quitWhenDone);
    watch.start(20);
    window.sendConfigFile(QString::fromStdString(path));
    if (!window.settled()) loop.exec();
    Timed timed;
    timed.seconds = secondsSince(start);
    timed.cpuSeconds = threadCpuSeconds() - cpu;
    timed.finished = window.settled();
    return timed;
}

struct Lockstep {
    Timed timed;
    double wallSeconds = 0;  // spawn to exit
    long answered = -1;
    long refused = -1;
};

// bench/lockstep_client as a child process; its own clock times its loop alone.
Lockstep runLockstep(const std::string& program, std::uint16_t port, const std::string& password,
                     const std::string& path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("bench: pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{program, "127.0.0.1", std::to_string(port), password, path};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    Lockstep result;
    const auto start = Clock::now();
    pid_t child = 0;
    const int failed =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        throw std::runtime_error("bench: can't run " + program);
    }
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.wallSeconds = secondsSince(start);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    result.timed.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    long lines = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(text.c_str(), "answered %ld of %ld lines (%ld refused) in %lf s",
                    &result.answered, &lines, &result.refused, &result.timed.seconds) == 4)
        result.timed.finished = true;
    return result;
}

std::string besideThisProgram(const char* name) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// The server's log, run by run.
class RunLog {
  public:
    explicit RunLog(const peer::MvdsvServer& server)
        : server_(server), read_(server.log().size()) {}

    // What the server logged since the last call, once the run's last line is there (or a
    // bound passed).
    std::string next(int count) {
        const auto last = lastLineOf(count);
        const auto start = Clock::now();
        for (;;) {
            const auto log = server_.log();
            const bool done = log.find(last, read_) != std::string::npos;
            if (done || secondsSince(start) > 3) {
                auto run = log.substr(std::min(read_, log.size()));
                read_ = log.size();
                return run;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    const peer::MvdsvServer& server_;
    std::size_t read_;
};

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

std::string worstOf(const std::vector<int>& counts, int of) {
    int worst = of;
    for (const int c : counts) worst = std::min(worst, c);
    return std::to_string(worst) + "/" + std::to_string(of);
}

bool everyRun(const std::vector<int>& counts, int of) {
    return std::all_of(counts.begin(), counts.end(), [of](int c) { return c == of; });
}

Report unlimitedFigure(const std::string& lockstep) {
    progress("1a File.. to mvdsv, sv_rconlim 0");
    QTemporaryDir dir;
    const auto file = writeLines(dir, "bench.cfg", kUnlimitedLines);
    const auto warmUp = writeLines(dir, "warm-up.cfg", kWarmUpLines);

    peer::MvdsvOptions options;
    options.password = kPassword;
    options.rconLimit = 0;
    options.lifetime = std::chrono::seconds(300);
    peer::MvdsvServer server(options);
    Window telvo(server.port());

    // Page cache, allocations, the window's one status query to a new server: not counted.
    runThroughWindow(telvo.window, warmUp);
    runLockstep(lockstep, server.port(), kPassword, warmUp);
    RunLog log(server);

    std::vector<double> telvoRate, baseRate, pairRatio, telvoCpu, baseCpu, childWall;
    std::vector<int> telvoRan, baseRan;
    int duplicates = 0, refusals = 0;
    bool finished = true;
    const auto telvoRun = [&] {
        const auto timed = runThroughWindow(telvo.window, file);
        const auto logged = readLog(log.next(kUnlimitedLines), kUnlimitedLines);
        finished = finished && timed.finished;
        telvoRan.push_back(logged.ran);
        duplicates += logged.duplicated;
        refusals += logged.refused;
        telvoCpu.push_back(timed.cpuSeconds / kUnlimitedLines * 1e6);
        telvoRate.push_back(kUnlimitedLines / timed.seconds);
    };
    const auto baseRun = [&] {
        const auto run = runLockstep(lockstep, server.port(), kPassword, file);
        const auto logged = readLog(log.next(kUnlimitedLines), kUnlimitedLines);
        finished = finished && run.timed.finished && run.answered == kUnlimitedLines;
        baseRan.push_back(logged.ran);
        duplicates += logged.duplicated;
        refusals += logged.refused;
        baseCpu.push_back(run.timed.cpuSeconds / kUnlimitedLines * 1e6);
        childWall.push_back(run.wallSeconds);
        baseRate.push_back(kUnlimitedLines / run.timed.seconds);
    };
    for (int run = 0; run < kUnlimitedRuns; ++run) {
        // Alternate who goes first, so neither always meets the other's leftovers.
        if (run % 2 == 0) telvoRun();
        baseRun();
        if (run % 2 == 1) telvoRun();
        pairRatio.push_back(telvoRate.back() / baseRate.back());
    }

    const bool allRan = everyRun(telvoRan, kUnlimitedLines) && everyRun(baseRan, kUnlimitedLines) &&
                        duplicates == 0 && refusals == 0;
    const double ratio = median(telvoRate) / median(baseRate);
    Report report;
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
        "]; the log is read after each run: every N once, " + std::to_string(refusals) +
        " refusals, " + std::to_string(duplicates) + " duplicates" +
        (finished ? "" : "; SOME RUN DID NOT FINISH") +
        (telvo.quiet() ? "" : "; the window showed: " + telvo.boxes()));
    return report;
}

Report limitedFigure() {
    progress("1b 40 lines to a default mvdsv");
    QTemporaryDir dir;
    const auto file = writeLines(dir, "bench.cfg", kLimitedLines);

    peer::MvdsvOptions options;
    options.password = kPassword;
    peer::MvdsvServer server(options);
    Window telvo(server.port());
    RunLog log(server);

    std::vector<double> seconds;
    std::vector<int> ran, refused;
    int duplicates = 0;
    bool finished = true;
    for (int run = 0; run < kLimitedRuns; ++run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPastServerSecondMs));
        const auto timed = runThroughWindow(telvo.window, file);
        const auto logged = readLog(log.next(kLimitedLines), kLimitedLines);
        finished = finished && timed.finished;
        seconds.push_back(timed.seconds);
        ran.push_back(logged.ran);
        refused.push_back(logged.refused);
        duplicates += logged.duplicated;
    }

    const bool allRan = everyRun(ran, kLimitedLines) && duplicates == 0;
    const double ratio = median(seconds) / kLimitedBudgetSeconds;
    Report report;
    report.rows.push_back(
        {"1b 40 lines to a default mvdsv (sv_rconlim 10), s", fixed(median(seconds), 2),
         fixed(kLimitedBudgetSeconds, 2) + " (server's budget)", fixed(ratio, 2), "<= 1.10",
         metText(ratio <= 1.1 && allRan && finished && telvo.quiet())});
    report.rows.push_back({"1b lines the server ran (log), worst run", worstOf(ran, kLimitedLines),
                           "-", "-", "all, once", metText(allRan)});
    std::vector<double> refusals(refused.begin(), refused.end());
    report.notes.push_back(
        "1b: " + std::to_string(kLimitedLines) +
        " lines to mvdsv with its defaults (sv_rconlim 10: five requests a second, the rest "
        "refused), same File.. path and loop as 1a; budget = 40 / 5 per second = 8 s; " +
        std::to_string(kLimitedRuns) + " runs, each " + std::to_string(kPastServerSecondMs) +
        " ms after the last; s [" + listOf(seconds, 2) + "]; refusals per run (log) [" +
        listOf(refusals, 0) + "] (the exchange sends a refused line again " +
        std::to_string(rcon::kPastRateWindow.count()) + " ms later)" +
        (finished ? "" : "; SOME RUN DID NOT FINISH") +
        (telvo.quiet() ? "" : "; the window showed: " + telvo.boxes()));
    return report;
}

#endif  // TELVO_BENCH_MVDSV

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
    if (!peer::MvdsvServer::installed())
        return skipped(std::string(peer::MvdsvServer::kBinary) +
                       " is missing (apt-get install mvdsv, or tools/build.sh bench)");
    const auto lockstep = besideThisProgram("lockstep_client");
    if (::access(lockstep.c_str(), X_OK) != 0) return skipped(lockstep + " is not built");
    Report report;
    report.add(unlimitedFigure(lockstep));
    report.add(limitedFigure());
    return report;
#else
    return skipped("built without the mvdsv fixture (python3 was not found at configure time)");
#endif
}

}  // namespace bench
