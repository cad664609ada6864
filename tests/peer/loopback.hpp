// What the test peers on 127.0.0.1 share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace peer {

// Takes its code from errno, so build it right after the failed call, before close() or another
// call can overwrite errno.
inline std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Port 0 makes bind pick a free port.
inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

}  // namespace peer
