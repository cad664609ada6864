#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/peer/udp_peer.hpp"

namespace peer {

// A QuakeWorld player that joins a server on 127.0.0.1 as far as a connection goes: it asks
// for a challenge and connects with its userinfo, then says nothing more. The server lists it
// as connecting, with its userid, name, team and address, until its time-out drops it; it
// renders nothing and plays nothing.
class QwPlayer {
  public:
    struct Userinfo {
        std::string name;
        std::string team{};
        std::string skin{};
        bool spectator = false;
    };
    // Throws std::runtime_error when the server does not take it.
    QwPlayer(std::uint16_t serverPort, const Userinfo& userinfo);

    std::uint16_t localPort() const { return socket_.localPort(); }

  private:
    UdpPeer socket_;
};

}  // namespace peer
