/*
 * Runs a real mvdsv through start and stop tools and reads what it logs. The constructor takes a
 * free port, notes how long that port's log already is, runs the start tool with an environment
 * built from the options, and reads the PID from its output; a failed try is repeated on a newly
 * picked port. The port names the log and config files, so it must be set before either path is
 * used. The destructor runs the stop tool, kills a server that is still there and removes both
 * files.
 */
#include "tests/peer/mvdsv_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace peer {
namespace {

// Each attempt asks for a port again, so losing one to another process costs one attempt, not the
// test.
constexpr int kStartAttempts = 3;

// Call it before anything else can change errno.
std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Closes its descriptor once. It cannot be copied, since two owners would close the same number
// twice.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // Keeps the destructor from closing the number again, which may belong to another file by
        // then.
        fd_ = -1;
    }

  private:
    int fd_;
};

// The kernel's pick of a port nobody holds now; start refuses it if someone takes it first.
std::uint16_t freeUdpPort() {
    FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) throw systemError("socket");
    // sin_port stays 0, which lets bind choose; getsockname then writes the chosen port into the
    // same struct. The socket closes on return, so the server can bind the port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw systemError("bind");
    return ntohs(address.sin_port);
}

struct ToolRun {
    // Stays -1 for a child that did not exit by itself, such as one ended by a signal.
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// null at the end marks where the list stops for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            // An interrupted read is tried again; end of file or another error returns what has
            // come so far.
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            return text;
        }
    }
}

int waitForExit(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs one program to its end with exactly the given environment. argv[0] must be a path, since
// posix_spawn does not search PATH.
ToolRun runTool(std::vector<std::string> argv, std::vector<std::string> env) {
    int ends[2];
    // O_CLOEXEC keeps the pipe's own ends out of the child; the copies that dup2 makes as 1 and 2
    // do not carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw systemError("pipe2");
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    pid_t child = 0;
    const auto args = pointers(argv);
    const auto envp = pointers(env);
    const int failed = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, so systemError would report
    // the wrong one.
    if (failed != 0) throw std::system_error(failed, std::generic_category(), argv[0]);

    // While this process holds the write end, the read below would never reach end of file.
    writeEnd.reset();
    ToolRun run;
    // Read before waiting: a child that fills the pipe would block and never exit. Reading ends
    // when the last holder of the write end closes it, so a process left in the background must
    // not keep these streams.
    run.output = readAll(readEnd.get());
    run.exitCode = waitForExit(child);
    return run;
}

std::string tool(std::string_view name) {
    return std::string(TELVO_MVDSV_TOOLS) + "/" + std::string(name);
}

// False too when the process is gone, as its comm file cannot be opened then.
bool isRunningMvdsv(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "mvdsv";
}

// start prints the PID as its last line (stderr, merged, may hold a warning before it).
pid_t lastLineNumber(std::string_view output) {
    while (output.ends_with('\n')) output.remove_suffix(1);
    // "warning\n4321\n" loses its last line break, and the text after the remaining one gives
    // 4321. A single line is taken whole.
    const auto lineStart = output.find_last_of('\n');
    const auto line = output.substr(lineStart == output.npos ? 0 : lineStart + 1);
    pid_t number = 0;
    for (const char c : line) {
        // Anything but digits gives 0, as does empty output; tryStart takes 0 as a failed start.
        if (c < '0' || c > '9') return 0;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::size_t fileSize(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A log that does not exist yet counts as empty, so reading starts at its beginning.
    return error ? 0 : static_cast<std::size_t>(size);
}

}  // namespace

bool MvdsvServer::installed() {
    return ::access(std::string(kBinary).c_str(), X_OK) == 0;
}

MvdsvServer::MvdsvServer(MvdsvOptions options) : options_(std::move(options)) {
    std::string output;
    // output is replaced by each attempt, so the exception carries that of the last one.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt)
        if (tryStart(output)) return;
    throw std::runtime_error("mvdsv did not start on 127.0.0.1:" + std::to_string(port_) + ": " +
                             output);
}

MvdsvServer::~MvdsvServer() {
    // runTool can throw, and an exception that leaves a destructor ends the process.
    try {
        runTool({tool("stop"), std::to_string(pid_)}, environment());
    } catch (...) {
        // Not stopped by the script; the check below still ends it.
    }
    // The name is checked first because the PID may have passed to another process once the server
    // ended.
    if (isRunningMvdsv(pid_)) ::kill(pid_, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(configPath(), ignored);
    std::filesystem::remove(logPath(), ignored);
}

bool MvdsvServer::tryStart(std::string& output) {
    port_ = freeUdpPort();
    // Measured after the port is set, which names the log, and before the start, so that the
    // server's first lines count as its own.
    logStart_ = fileSize(logPath());
    auto run = runTool({tool("start"), TELVO_MVDSV_DATA, std::to_string(port_), options_.password},
                       environment());
    output = std::move(run.output);
    if (run.exitCode != 0) return false;
    pid_ = lastLineNumber(output);
    return pid_ > 0;
}

std::vector<std::string> MvdsvServer::environment() const {
    std::vector<std::string> env;
    // A knob left in the caller's shell must not change the server under test.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("MVDSV")) env.emplace_back(*entry);
    env.push_back("MVDSV=" + std::string(kBinary));
    env.push_back("MVDSV_LIFETIME=" + std::to_string(options_.lifetime.count()));
    // An unset option adds no variable, which leaves the choice to the server's default.
    if (options_.cryptRcon) env.push_back("MVDSV_CRYPT=" + std::to_string(*options_.cryptRcon));
    if (options_.rconLimit) env.push_back("MVDSV_RCONLIM=" + std::to_string(*options_.rconLimit));
    if (!options_.extraConfig.empty()) {
        // Lines are joined by a backslash and an 'n', not by a real line break: "a" and "b" become
        // a\nb in the variable.
        std::string extra;
        for (const auto& line : options_.extraConfig)
            extra.append(extra.empty() ? "" : "\\n").append(line);
        env.push_back("MVDSV_EXTRA=" + extra);
    }
    return env;
}

std::string MvdsvServer::logPath() const {
    return std::string(TELVO_MVDSV_DATA) + "/mvdsv-" + std::to_string(port_) + ".log";
}

std::string MvdsvServer::configPath() const {
    return std::string(TELVO_MVDSV_DATA) + "/qw/peer_" + std::to_string(port_) + ".cfg";
}

std::string MvdsvServer::log() const {
    std::ifstream file(logPath(), std::ios::binary);
    // Skips what earlier runs on this port wrote. If the file cannot be opened, the result is
    // empty.
    file.seekg(static_cast<std::streamoff>(logStart_));
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool MvdsvServer::waitForLog(std::string_view text, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Reads the whole log again each time, so a text that was half written at the last look is
        // still found. The look comes before the time check, so even a bound of 0 looks once.
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace peer
