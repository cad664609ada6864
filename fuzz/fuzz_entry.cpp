// Server entries come from the user's list file and from commands typed in the
// console, so any bytes can reach the splitter and the rewrite after a password change.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rcon/entry.hpp"
#include "rcon/password.hpp"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The three fields must be cut out of the entry, never made up: the password
// opens it, the host follows its '@', the port text closes it.
void checkSplit(std::string_view entry, const rcon::ServerEntry& split) {
    check(split.usable ==
          (!split.password.empty() && !split.host.empty() && !split.portText.empty()));
    check(entry.starts_with(split.password));
    check(entry.ends_with(split.portText));
    if (!split.host.empty()) {
        const auto hostAt = split.password.size() + 1;
        check(entry.size() > hostAt + split.host.size());
        check(entry[hostAt - 1] == '@');
        check(entry.substr(hostAt, split.host.size()) == split.host);
        check(entry[hostAt + split.host.size()] == ':');
    }
    check(split.password.find('@') == std::string::npos);
    check(split.host.find(':') == std::string::npos);
    if (split.usable) {
        // Nothing trimmed, nothing lost.
        check(split.password + "@" + split.host + ":" + split.portText == entry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkSplit(input, rcon::splitServerEntry(input));

    // "command\0entry": a typed command against the entry it was sent to.
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return 0;
    const auto command = input.substr(0, nul);
    const auto entry = input.substr(nul + 1);
    const auto split = rcon::splitServerEntry(entry);
    checkSplit(entry, split);
    if (!split.usable) return 0;

    const auto rewritten = rcon::rewriteServerEntry(command, split.host, split.portText);
    const auto newPassword = rcon::passwordSetBy(command);
    check(rewritten.has_value() == newPassword.has_value());
    if (!rewritten) return 0;
    // A command that sets the password names it, so it is masked and kept out of histories;
    // and the server's reading never gives it an empty value.
    check(rcon::passwordWordAt(command).has_value());
    check(!newPassword->empty());
    check(rewritten->starts_with(*newPassword));
    if (newPassword->find_first_of("@:") != std::string::npos) return 0;
    const auto again = rcon::splitServerEntry(*rewritten);
    checkSplit(*rewritten, again);
    check(again.password == *newPassword);
    check(again.host == split.host);
    check(again.portText == split.portText);
    return 0;
}
