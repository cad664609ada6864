// A UDP port on 127.0.0.1 that takes datagrams and never answers.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "cli/tests/loopback_socket.hpp"

class SilentPort {
  public:
    SilentPort() { fd_ = loopbackSocket(port_); }
    ~SilentPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Takes waiting datagrams off the socket until recv fails, so a second call counts only those
    // that came since. An empty datagram counts too, as recv returns 0.
    std::size_t received() const {
        std::size_t count = 0;
        char buffer[2048];
        while (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++count;
        return count;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
