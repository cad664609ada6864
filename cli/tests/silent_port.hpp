// A UDP port on 127.0.0.1 that takes datagrams and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class SilentPort {
  public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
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
