#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rcon {

// password@host:port, split at the first "@" and the first ":"; nothing trimmed.
struct ServerEntry {
    bool usable = false;
    std::string password;
    std::string host;
    std::string portText;
};

// Where the password ends: the window's entries end it at the first "@" (and a ":" before
// that "@" leaves no host); telvo-rcon's at the last "@", so that it may hold "@" and ":"
// while the host never holds "@".
enum class PasswordEnd { FirstAt, LastAt };

ServerEntry splitServerEntry(std::string_view entry, PasswordEnd end = PasswordEnd::FirstAt);

// The entry to show after `command`, when it changes the rcon password (passwordSetBy).
std::optional<std::string> rewriteServerEntry(std::string_view command, std::string_view host,
                                              std::string_view portText);

}  // namespace rcon
