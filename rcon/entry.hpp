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

ServerEntry splitServerEntry(std::string_view entry);

// The entry to show after `command`, when it changes the rcon password.
std::optional<std::string> rewriteServerEntry(std::string_view command, std::string_view host,
                                              std::string_view portText);

}  // namespace rcon
