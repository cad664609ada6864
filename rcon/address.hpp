#pragma once

#include <cstdint>
#include <string>

namespace rcon {

// An IPv4 address (host byte order) and a UDP port.
struct Address {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    auto operator<=>(const Address&) const = default;
};

std::string formatAddress(Address address);  // "127.0.0.1:27500"

}  // namespace rcon
