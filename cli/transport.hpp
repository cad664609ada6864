// The POSIX side of the exchange: one UDP socket for every server, and name lookups.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "net/udp_socket.hpp"
#include "rcon/address.hpp"

namespace cli {

// The window's socket too; throws net::SocketError.
using UdpSocket = net::UdpSocket;

// Host-name lookups, replaceable so that tests resolve no real names.
class Resolver {
  public:
    virtual ~Resolver() = default;
    // The first IPv4 address of `host` (host byte order), if any.
    virtual std::optional<std::uint32_t> lookUp(const std::string& host) = 0;
};

// getaddrinfo, each name looked up once per run: a fleet often shares a few names.
class SystemResolver : public Resolver {
  public:
    std::optional<std::uint32_t> lookUp(const std::string& host) override;

  private:
    std::map<std::string, std::optional<std::uint32_t>> known_;
};

}  // namespace cli
