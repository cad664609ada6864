/*
 * Starts a program with its three standard streams joined to pipes and gathers what it writes
 * until it ends. The constructor writes the whole input and closes that pipe, so the child then
 * meets the end of its input. readLines() and finish() both read through pump(), which appends to
 * the one result_, so text read early is still in the final result. A descriptor of -1 marks a
 * stream no longer read, and a pid_ of -1 a child already reaped.
 */
#include "cli/tests/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Appends what is there to `into`; false at the end of the stream.
bool readSome(int fd, std::string& into) {
    char buffer[65536];
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) into.append(buffer, static_cast<std::size_t>(got));
    // An interrupted read is not the end of the stream: the caller keeps the descriptor and tries
    // again.
    return got > 0 || (got < 0 && errno == EINTR);
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& environment,
             const std::string& folder, const std::string& input) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; only the dup2 copies survive.
    // A child holding its own copy of in[1] would never see its input end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv, envp;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + args.front());
    }
    out_ = out[0];
    err_ = err[0];
    // Small inputs only: the pipe holds them whether the program reads or not.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0)
        throw std::runtime_error("cannot write the input");
    ::close(in[1]);
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeFd(out_);
    closeFd(err_);
}

void Child::pump(int timeoutMs) {
    // poll() skips a negative descriptor and leaves its revents 0, so a closed stream needs no
    // case of its own.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    if (fds[0].revents && !readSome(out_, result_.out)) closeFd(out_);
    if (fds[1].revents && !readSome(err_, result_.err)) closeFd(err_);
}

// The count is over all output since the start: after a call for 2, a call for 3 waits only until
// the third line feed is there.
std::string Child::readLines(std::size_t count, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (out_ >= 0 && Clock::now() < until &&
           static_cast<std::size_t>(std::count(result_.out.begin(), result_.out.end(), '\n')) <
               count)
        pump(20);
    return result_.out;
}

void Child::closeOut() {
    closeFd(out_);
}

Child::Result Child::finish(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < until) pump(20);
    int status = 0;
    pid_t ended = 0;
    // waitpid() comes before the clock check, so a child that has already ended is reaped with its
    // real status even when the bound is used up.
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until)
        ::poll(nullptr, 0, 10);
    if (ended == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    // Keeps the destructor from signalling a number the system may since have given to another
    // process.
    pid_ = -1;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result_;
}
