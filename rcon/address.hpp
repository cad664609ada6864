#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rcon {

// An IPv4 address (host byte order) and a UDP port.
struct Address {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    auto operator<=>(const Address&) const = default;
};

std::string formatAddress(Address address);  // "127.0.0.1:27500"
// The same, added to `text`: a fleet's pace file has a line for each of thousands of servers.
void appendAddress(std::string& text, Address address);

// "a.b.c.d" in decimal without leading zeros, as formatAddress writes it, read as inet_aton
// reads it but without its strtoul: a fleet has an address a server. Nothing for any other
// form, and for 255.255.255.255.
std::optional<std::uint32_t> plainDottedQuad(std::string_view host);

// inet_aton's forms ("127.0.0.1", "127.1", "0x7f000001"), looked up by no one; nothing
// for a name, and for 255.255.255.255, whose value can't be told from inet_addr's failure.
std::optional<std::uint32_t> numericAddress(const std::string& host);

}  // namespace rcon
