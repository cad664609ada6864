#include "rcon/history.hpp"

#include "rcon/hashed.hpp"

namespace rcon {
namespace {

constexpr std::string_view kPasswordVariable = "rcon_password";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

bool keptInHistory(std::string_view command) {
    if (command.starts_with(kPasswordVariable)) return false;
    for (const auto& word : serverTokens(command))
        if (equalsIgnoringCase(word, kPasswordVariable)) return false;
    return true;
}

}  // namespace rcon
