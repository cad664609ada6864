// The kernel's io_uring for a fake server with many ports: one system call takes what
// arrived on any of them and sends what was answered, where epoll costs a wait, a read and
// a send a datagram. A fleet benchmark is then bound by the client, not by its stand-in.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fakeqw::detail {

class Ring {
  public:
    enum class Waited { Going, Stop, Failed };
    struct Arrived {
        std::size_t endpoint;
        std::string bytes;
        sockaddr_in from;
    };

    // Empty where the kernel or the build has no io_uring for us; epoll serves then.
    static std::unique_ptr<Ring> open(std::size_t datagramBytes);
    ~Ring();
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Reads every datagram that reaches `fd` as arrivals of `endpoint`.
    void receive(int fd, std::size_t endpoint);
    // The wait ends when `fd` becomes readable.
    void watchForStop(int fd);
    // Sends the datagrams to `to` from `fd` in their order, with the next wait.
    void send(int fd, const sockaddr_in& to, std::vector<std::string> datagrams);
    // Sends what is queued, waits for something to happen and adds what arrived.
    Waited wait(std::vector<Arrived>& arrived);

  private:
    struct State;
    explicit Ring(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace fakeqw::detail
