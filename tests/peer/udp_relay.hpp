#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peer {

// How the relay delays what it carries, the same in each direction.
struct RelayTiming {
    // Every datagram waits at least this long after it arrived.
    std::chrono::milliseconds hold{15};
    // Between two datagrams sent the same way: a burst leaves spread out, in order.
    std::chrono::milliseconds gap{4};
};

// A UDP relay on 127.0.0.1 in front of one port of 127.0.0.1, for as long as the object
// lives: what a client sends to port() goes on to the server from serverSidePort(), and what
// the server sends back goes to the address the client last sent from. It stands for a path
// slower than loopback, where the datagrams of a reply no longer come all at once.
class UdpRelay {
  public:
    explicit UdpRelay(std::uint16_t serverPort, RelayTiming timing = {});
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    // Where clients send.
    std::uint16_t port() const { return clientSidePort_; }
    // Where the server sees the requests come from.
    std::uint16_t serverSidePort() const { return serverSidePort_; }
    // Every datagram the server sent back so far, as it came.
    std::vector<std::string> fromServer() const;

  private:
    void run();

    std::uint16_t serverPort_;
    RelayTiming timing_;
    int clientSide_ = -1;
    int serverSide_ = -1;
    int stop_ = -1;  // an eventfd: the destructor's word to the thread
    std::uint16_t clientSidePort_ = 0;
    std::uint16_t serverSidePort_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> fromServer_;
    std::thread thread_;
};

}  // namespace peer
