#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rcon {

// An IPv4 address (host byte order) and a UDP port.
struct Address {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    auto operator<=>(const Address&) const = default;
};

std::string formatAddress(Address address);  // "127.0.0.1:27500"

// inet_aton's forms ("127.0.0.1", "127.1", "0x7f000001"), looked up by no one; nothing
// for a name, and for 255.255.255.255, whose value can't be told from inet_addr's failure.
std::optional<std::uint32_t> numericAddress(const std::string& host);

}  // namespace rcon
