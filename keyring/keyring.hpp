// The rcon passwords kept in the desktop keyring (the Secret Service: GNOME Keyring,
// KWallet, KeePassXC), one item per server, found by the attributes
// service=telvo and server=HOST:PORT, so that secret-tool can store and read them too.
// No Qt: both programs use it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace keyring {

inline constexpr std::string_view kServiceAttribute = "telvo";

// The keyring can't be reached or used: no session bus, no Secret Service on it, or a
// keyring that stays locked. The message names the keyring and the cause.
class Unavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "Telvo HOST:PORT", as the keyring's own tools list the item.
std::string itemLabel(std::string_view hostPort);

// These may wait on the session bus (and on the user, when the keyring asks to be
// unlocked): the window calls them through a Worker. They throw Unavailable.
std::optional<std::string> lookUp(std::string_view hostPort);
void store(std::string_view hostPort, std::string_view password);
// False when there was none.
bool forget(std::string_view hostPort);

// Runs keyring calls one after another on a thread of its own, so that the caller's
// thread never waits on the bus. Each job's `done` runs on that thread; the destructor
// waits for the job under way and drops those not started.
class Worker {
  public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> job);

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace keyring
