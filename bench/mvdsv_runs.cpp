/*
 * Starts client programs as child processes and works out from a server's log what became of the
 * requests they sent. A RunLog has to exist before the run begins, because it takes the log's
 * current end as its starting point. The text its next() returns, together with the lines of the
 * file sent, is what readLog turns into counts and an order check. Both functions that start a
 * child read its pipe first and reap it afterwards, so a child that prints a lot does not stall on
 * a full pipe. Their times run from just before the spawn until the child has been reaped.
 */
#include "bench/mvdsv_runs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "bench/common.hpp"

extern char** environ;

namespace bench {

void waitPastServerWindow() {
    std::this_thread::sleep_for(kPastServerWindow);
}

// The number makes each line unique, so readLog can tell a request run twice from two equal lines
// of the file.
std::vector<std::string> numberedLines(int count) {
    std::vector<std::string> lines;
    for (int n = 1; n <= count; ++n)
        lines.push_back("set telvo_bench_" + std::to_string(n) + " " + std::to_string(n));
    return lines;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("bench: can't write " + path);
    for (const auto& line : lines) std::fprintf(file, "%s\n", line.c_str());
    // fclose writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(file) != 0) throw std::runtime_error("bench: can't write " + path);
}

TempFolder::TempFolder() {
    auto pattern = (std::filesystem::temp_directory_path() / "telvo-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and path_ is copied from
    // it only afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("bench: mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // With an error_code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

constexpr std::string_view kAccepted = "Rcon from ";
constexpr std::string_view kRefused = "Bad rcon from ";
constexpr double kLogBoundSeconds = 3;

// The command of a logged request "[time] rcon HASH command": what follows the word after
// "rcon " (the hash, or the password in the plain form).
std::string_view commandIn(std::string_view logLine) {
    // The time stamp is optional. "[12:00] rcon ABCD status" loses "[12:00] ", then "rcon ", and
    // the text after the next space is "status". A request for a blank line, "rcon ABCD ", gives
    // an empty command, which still matches a blank line of the file.
    if (logLine.starts_with('[')) {
        const auto end = logLine.find("] ");
        if (end != std::string_view::npos) logLine.remove_prefix(end + 2);
    }
    if (!logLine.starts_with("rcon ")) return {};
    logLine.remove_prefix(5);
    const auto space = logLine.find(' ');
    return space == std::string_view::npos ? std::string_view{} : logLine.substr(space + 1);
}

double cpuSecondsOf(const rusage& usage) {
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t countOf(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

}  // namespace

Logged readLog(std::string_view log, const std::vector<std::string>& lines) {
    Logged logged;
    // Each of the file's lines may be matched once by a request run; blank lines and
    // comments repeat in a file, so they are counted, not just looked up.
    std::unordered_map<std::string_view, int> unmatched;
    // The keys are views into `lines` and the commands looked up are views into `log`, so both
    // must outlive the map.
    for (const auto& line : lines) ++unmatched[line];
    std::size_t next = 0;
    bool inOrder = true;
    bool requestFollows = false;
    while (!log.empty()) {
        const auto end = log.find('\n');
        const auto line = log.substr(0, end);
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (line.find(kRefused) != std::string_view::npos) {
            ++logged.refused;
            requestFollows = false;
        } else if (line.find(kAccepted) != std::string_view::npos) {
            ++logged.accepted;
            requestFollows = true;
        } else if (requestFollows) {
            requestFollows = false;
            const auto command = commandIn(line);
            // One mismatch makes inOrder false for good, while the counting goes on. For a file a,
            // b, c and requests a, c, b, ran is 3 and duplicated 0, but the order is broken. For
            // requests a, a the second finds its count at 0 and becomes a duplicate.
            inOrder = inOrder && next < lines.size() && lines[next] == command;
            ++next;
            const auto found = unmatched.find(command);
            if (found != unmatched.end() && found->second > 0) {
                --found->second;
                ++logged.ran;
            } else {
                ++logged.duplicated;
            }
        }
    }
    // Requests a, b of a file a, b, c match at each step, so only this comparison (2 against 3)
    // shows that the tail is absent.
    logged.inOrder = inOrder && next == lines.size();
    return logged;
}

RunLog::RunLog(const peer::MvdsvServer& server) : server_(server), read_(server.log().size()) {}

std::string RunLog::next(std::size_t accepted) {
    const auto start = Clock::now();
    for (;;) {
        const auto log = server_.log();
        // substr throws when its start lies past the end, so the start is capped in case the log
        // is now shorter than what was read before.
        const auto run = std::string_view(log).substr(std::min(read_, log.size()));
        // The last record is whole once its request line has ended too.
        const auto last = run.rfind(kAccepted);
        // One newline ends the "Rcon from" line and the second ends the request line below it.
        // With no accepted request in the text this stays false, so next(0) on a run without any
        // waits for the time limit.
        const bool whole = last != std::string_view::npos && countOf(run.substr(last), "\n") >= 2;
        if ((countOf(run, kAccepted) >= accepted && whole) ||
            secondsSince(start) > kLogBoundSeconds) {
            // The mark comes from the same snapshot as the returned text, so records written since
            // then are left for the next call.
            read_ = log.size();
            return std::string(run);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Spawned spawnAndWait(const std::vector<std::string>& args, double boundSeconds) {
    Spawned result;
    int out[2];
    // Close-on-exec keeps the child from holding the original pipe ends; the copies made by dup2
    // stay open. The parent closes its own write end after the spawn, since a read sees end of
    // file only once no writer is left.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t child = -1;
    // posix_spawn does not search PATH, so args[0] must be a path to the program, and args must
    // not be empty.
    const int failed = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        return result;
    }
    bool killed = false;
    char buffer[65536];
    for (;;) {
        const double left = boundSeconds - secondsSince(start);
        if (left <= 0 && !killed) {
            ::kill(child, SIGKILL);
            killed = true;
        }
        pollfd ready{out[0], POLLIN, 0};
        // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would
        // return at once over and over. After the kill the loop goes on, to collect the output
        // still in the pipe.
        if (::poll(&ready, 1, killed ? 1000 : static_cast<int>(left * 1000) + 1) < 0 &&
            errno != EINTR)
            break;
        // revents is 0 after a timeout and after an interrupted poll; both go back to check the
        // deadline again.
        if (ready.revents == 0) continue;
        const auto got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = secondsSince(start);
    result.cpuSeconds = cpuSecondsOf(usage);
    // A child ended by a signal has no exit status, so exitStatus keeps its -1.
    if (!killed && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

Lockstep runLockstep(const std::string& program, std::uint16_t port, const std::string& password,
                     const std::string& path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("bench: pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is piped here; the client's error messages go wherever this program's
    // own go.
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
    result.cpuSeconds = cpuSecondsOf(usage);
    long lines = 0;
    // This must match the client's final printf. "answered 90 of 100 lines (0 refused) in 0.500000
    // s (180 lines/s)" fills 90, 100, 0 and 0.5, and the rest is ignored. Fewer than four values,
    // or a non-zero exit, leaves finished false.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(text.c_str(), "answered %ld of %ld lines (%ld refused) in %lf s",
                    &result.answered, &lines, &result.refused, &result.seconds) == 4)
        result.finished = true;
    return result;
}

// The link names the running binary itself, so the current directory doesn't matter; read_symlink
// throws if it can't be read.
std::string besideThisProgram(const char* name) {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

std::string worstOf(const std::vector<int>& counts, int of) {
    // Starting from `of` caps the result: counts 100, 97, 99 of 100 give "97/100", and an empty
    // list gives "100/100".
    int worst = of;
    for (const int c : counts) worst = std::min(worst, c);
    return std::to_string(worst) + "/" + std::to_string(of);
}

}  // namespace bench
