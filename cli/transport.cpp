/*
 * Answers name lookups from a map first and asks getaddrinfo only on a miss, one blocking call per
 * new name.
 */
#include "cli/transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace cli {

std::optional<std::uint32_t> SystemResolver::lookUp(const std::string& host) {
    if (const auto it = known_.find(host); it != known_.end()) return it->second;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::optional<std::uint32_t> ip;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
        ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
        ::freeaddrinfo(found);
    }
    // Failures are stored as well, so an unknown name yields nullopt again without a second query.
    known_.emplace(host, ip);
    return ip;
}

}  // namespace cli
