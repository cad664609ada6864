// The signals that stop a run (SIGTERM, SIGHUP, and SIGINT where no prompt takes Ctrl-C),
// taken as events: the session ends as at its end, keeping what earlier runs need, and the
// program's status is 128 + the signal's number, as the shell's is for a killed program.
#pragma once

#include <signal.h>

#include <optional>

namespace cli {

class StopSignals {
  public:
    // Blocks the signals in this thread and in threads made after it.
    explicit StopSignals(bool interrupt);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Turns readable when one came; -1 when they could not be taken as events.
    int fd() const { return fd_; }
    // The signal that came, if any; it is taken.
    std::optional<int> take();

    // While the program waits for a line at its prompt, the signals act as by default (the
    // line editor puts the terminal back first); what must be kept is kept before.
    void deliverWhileWaiting(bool deliver);

  private:
    sigset_t signals_{};
    int fd_ = -1;
};

}  // namespace cli
