// The POSIX side of the exchange: one UDP socket for every server, and name lookups.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rcon/exchange.hpp"

namespace cli {

// An IPv4 UDP socket bound to a port the system picks, non-blocking.
class UdpSocket {
  public:
    // Throws std::system_error.
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    enum class Sent { Yes, NoRoom, Failed };
    // On Failed, `error` holds the errno.
    Sent send(std::string_view bytes, rcon::Address to, int& error);

    struct Datagram {
        std::string bytes;
        rcon::Address from;
    };
    // One datagram waiting on the socket, if any.
    std::optional<Datagram> receive();

    int fd() const { return fd_; }
    std::uint16_t localPort() const;

  private:
    int fd_ = -1;
    std::string buffer_;
};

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
