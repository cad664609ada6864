/*
 * Keeps the signals blocked so that each waits in the kernel until take() reads it from a
 * descriptor, except while deliverWhileWaiting() lets them act directly.
 */
#include "cli/stop_signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace cli {

StopSignals::StopSignals(bool interrupt) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    if (interrupt) sigaddset(&signals_, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &signals_, nullptr) != 0) return;
    fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without a descriptor nobody would read the blocked signals, so they are let through again.
    if (fd_ < 0) ::pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
}

StopSignals::~StopSignals() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
}

std::optional<int> StopSignals::take() {
    if (fd_ < 0) return std::nullopt;
    signalfd_siginfo info{};
    std::optional<int> taken;
    // Empties the descriptor, or it would stay readable; the first signal read is the one
    // reported.
    while (::read(fd_, &info, sizeof info) == sizeof info)
        if (!taken) taken = static_cast<int>(info.ssi_signo);
    return taken;
}

void StopSignals::deliverWhileWaiting(bool deliver) {
    if (fd_ < 0) return;
    ::pthread_sigmask(deliver ? SIG_UNBLOCK : SIG_BLOCK, &signals_, nullptr);
}

}  // namespace cli
