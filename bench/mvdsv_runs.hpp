// Shared by the figures against a real mvdsv (the window's File.. and telvo-rcon -f): the
// files they send, what the server's log says of a run, child processes, and the lock-step
// client that is their baseline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/peer/mvdsv_server.hpp"

namespace bench {

// mvdsv's rate window is just over a second and shared by all senders: a run that starts
// this long after the last one meets a fresh window.
inline constexpr std::chrono::milliseconds kPastServerWindow{1200};
void waitPastServerWindow();

// "set telvo_bench_N N" for N = 1..count.
std::vector<std::string> numberedLines(int count);
// Each line ended by '\n'; throws std::runtime_error.
void writeLines(const std::string& path, const std::vector<std::string>& lines);

// A folder of its own under the system's temporary folder, removed with the object.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// What the server's log says of one run: mvdsv writes "Rcon from ADDR:" and the request on
// the next line when it runs one, "Bad rcon from ADDR: request" when it refuses one.
struct Logged {
    int accepted = 0;      // requests run
    int refused = 0;       // requests refused
    int ran = 0;           // lines of the file among the requests run
    int duplicated = 0;    // requests run beyond the file's own lines
    bool inOrder = false;  // the requests run are the file's lines, in order
    bool allOnce(std::size_t lines) const {
        return inOrder && static_cast<std::size_t>(accepted) == lines && duplicated == 0;
    }
};
Logged readLog(std::string_view log, const std::vector<std::string>& lines);

// The server's log, run by run.
class RunLog {
  public:
    explicit RunLog(const peer::MvdsvServer& server);
    // What the server logged since the last call, once it holds `accepted` requests run (or
    // a few seconds passed: a run that lost lines must still be read).
    std::string next(std::size_t accepted);

  private:
    const peer::MvdsvServer& server_;
    std::size_t read_;
};

// A child process with its standard output and error read through one pipe.
struct Spawned {
    double seconds = 0;     // spawn to exit
    double cpuSeconds = 0;  // user + system
    std::string output;
    int exitStatus = -1;  // -1: killed, or did not start
    bool ok() const { return exitStatus == 0; }
};
// Killed when it runs past `boundSeconds`.
Spawned spawnAndWait(const std::vector<std::string>& args, double boundSeconds);

struct Lockstep {
    double seconds = 0;      // its own clock, around its loop
    double wallSeconds = 0;  // spawn to exit
    double cpuSeconds = 0;   // user + system
    long answered = -1;
    long refused = -1;
    bool finished = false;
};
// bench/lockstep_client as a child process.
Lockstep runLockstep(const std::string& program, std::uint16_t port, const std::string& password,
                     const std::string& path);

// A program built beside the running one.
std::string besideThisProgram(const char* name);

// "20000/20000": the fewest of `counts`, of `of`.
std::string worstOf(const std::vector<int>& counts, int of);

}  // namespace bench
