// telvo-rcon run as a process of its own: its arguments, environment, folder and
// standard input given; standard output and error read as they come.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

class Child {
  public:
    struct Result {
        int status = -1;  // exit status, or -1 when ended by a signal
        std::string out;
        std::string err;
    };

    // In a session of its own, so it has no terminal to prompt on.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& environment,
          const std::string& folder, const std::string& input = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output until it holds `count` line feeds or `bound` passes.
    std::string readLines(std::size_t count, std::chrono::milliseconds bound);
    // Stops reading standard output: the program's next write finds no reader.
    void closeOut();
    // Reads what is left and waits for the end; a child still running after `bound` is
    // killed and reported as ended by a signal.
    Result finish(std::chrono::milliseconds bound = std::chrono::seconds(30));

  private:
    void pump(int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Result result_;
};
