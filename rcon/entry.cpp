/*
 * Takes password@host:port entries apart, and puts one together again when a command changes the
 * rcon password.
 */
#include "rcon/entry.hpp"

#include "rcon/password.hpp"

namespace rcon {

ServerEntry splitServerEntry(std::string_view entry, PasswordEnd end) {
    const auto at = end == PasswordEnd::FirstAt ? entry.find('@') : entry.rfind('@');
    // With LastAt, "a@b:c@host:1" has the password "a@b:c": the ":" is sought only after the last
    // "@".
    const auto colon = end == PasswordEnd::FirstAt || at == std::string_view::npos
                           ? entry.find(':')
                           : entry.find(':', at);
    if (at == std::string_view::npos || colon == std::string_view::npos) return {};

    ServerEntry split;
    split.password = entry.substr(0, at);
    // A ":" before or right after the "@" leaves no room for a host.
    if (colon > at + 1) split.host = entry.substr(at + 1, colon - at - 1);
    split.portText = entry.substr(colon + 1);
    // The parts found are returned even when one is empty and the entry is unusable.
    split.usable = !split.password.empty() && !split.host.empty() && !split.portText.empty();
    return split;
}

std::optional<std::string> rewriteServerEntry(std::string_view command, std::string_view host,
                                              std::string_view portText) {
    const auto newPassword = passwordSetBy(command);
    if (!newPassword) return std::nullopt;
    std::string entry;
    // The 2 is for the "@" and the ":".
    entry.reserve(newPassword->size() + host.size() + portText.size() + 2);
    entry.append(*newPassword).append("@").append(host).append(":").append(portText);
    return entry;
}

}  // namespace rcon
