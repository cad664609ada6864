#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peer {

// A UDP socket on 127.0.0.1 talking to one port of 127.0.0.1.
class UdpPeer {
  public:
    explicit UdpPeer(std::uint16_t serverPort);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t localPort() const { return localPort_; }
    void send(std::string_view datagram);
    // The next datagram from the server; nothing when `bound` passes first.
    std::optional<std::string> receive(std::chrono::milliseconds bound = std::chrono::seconds(2));

  private:
    int fd_ = -1;
    std::uint16_t localPort_ = 0;
};

}  // namespace peer
