#include "rcon/names.hpp"

#include <algorithm>
#include <array>

#include "rcon/ascii_case.hpp"

namespace rcon {
namespace {

constexpr std::string_view kBlanks = " \t";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::string_view firstWord(std::string_view text) {
    text = trimmed(text);
    // Without a blank, find_first_of gives npos, which min turns into the full length; an empty
    // text gives an empty word.
    return text.substr(0, std::min(text.find_first_of(kBlanks), text.size()));
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "List of commands:", "Command list:", a rule of dashes, "105/105 commands", "171 cvars";
// FTE's "^aCVar list:" and "^aGROUP --" begin with its markup toggle.
bool isListFrame(std::string_view line) {
    const auto text = trimmed(line);
    if (text.empty() || text.starts_with("List of ") || text.starts_with("^a") ||
        text == "Command list:")
        return true;
    if (text.find_first_not_of('-') == std::string_view::npos) return true;
    const auto word = firstWord(text);
    return isDigit(word.front()) &&
           std::all_of(word.begin(), word.end(), [](char c) { return isDigit(c) || c == '/'; });
}

// What a server can take as a name: printable, no blanks, quotes or separators; a
// heading's last word ("cvars:") is none.
bool isName(std::string_view word) {
    if (word.empty() || isDigit(word.front())) return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > ' ' && byte < 0x7F && c != '"' && c != ';' && c != ':';
    });
}

// FTE's link "^[^2NAME\type\...^]": the name after the colour code, up to the first
// backslash.
std::string_view linkName(std::string_view text) {
    text.remove_prefix(2);
    if (text.size() >= 2 && text[0] == '^' && text[1] != '[' && text[1] != ']')
        text.remove_prefix(2);
    return text.substr(0, std::min(text.find_first_of("\\^"), text.size()));
}

// After a flag column of one or two characters (or blanks) and a blank; a line without
// one ("Unknown command") holds no variable.
std::string_view variableName(std::string_view line) {
    if (const auto text = trimmed(line); text.starts_with("^[")) return linkName(text);
    const auto blank = line.find_first_of(kBlanks);
    if (blank == std::string_view::npos || blank > 2) return {};
    return firstWord(line.substr(blank));
}

// A line of a command list is the name alone, after FTE's access level "( 0)".
std::string_view commandName(std::string_view line) {
    auto text = trimmed(line);
    if (text.starts_with('(')) {
        const auto close = text.find(')');
        if (close == std::string_view::npos ||
            !std::all_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(close),
                         [](char c) { return isDigit(c) || c == ' ' || c == '-'; }))
            return {};
        text = trimmed(text.substr(close + 1));
    }
    if (text.starts_with("^[")) return linkName(text);
    const auto word = firstWord(text);
    return word.size() == text.size() ? word : std::string_view{};
}

// Read in the sources of mvdsv (including its older telnet console and master password),
// FTE's server and KTX: every variable whose value lets someone in or speaks for the server.
constexpr std::array<std::string_view, 8> kPasswordVariables = {
    "rcon_password", "password",        "spectator_password",   "vip_password",
    "qtv_password",  "telnet_password", "master_rcon_password", "k_admincode"};
// mvdsv's key with the central login service. Its line is dropped like a password's, yet
// "sv_" is still asked for: it heads most of the server's variables, and no pattern the
// servers know could leave this one out. Its value is empty unless the server logs players
// in through that service.
constexpr std::string_view kServiceKey = "sv_www_authkey";

bool isPrefixCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '.' ||
           c == '-';
}

}  // namespace

bool isPasswordVariable(std::string_view name) {
    return sameWithoutCase(name, kServiceKey) ||
           std::any_of(kPasswordVariables.begin(), kPasswordVariables.end(),
                       [&](std::string_view secret) { return sameWithoutCase(name, secret); });
}

bool variablePrefixAskable(std::string_view prefix) {
    if (prefix.empty() || prefix.front() == '-' ||
        !std::all_of(prefix.begin(), prefix.end(), isPrefixCharacter))
        return false;
    return std::none_of(kPasswordVariables.begin(), kPasswordVariables.end(),
                        [&](std::string_view secret) { return startsWithoutCase(secret, prefix); });
}

std::string variableListRequest(std::string_view prefix) {
    return std::string(kVariableListRequest) + " " + std::string(prefix) + "*";
}

std::vector<std::string> namesInList(NameKind kind, const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (isListFrame(line)) continue;
        const auto name = kind == NameKind::Variables ? variableName(line) : commandName(line);
        if (isName(name) && !isPasswordVariable(name)) names.emplace_back(name);
    }
    return names;
}

// A batch is sorted and merged: a server's lists come a datagram at a time, and inserting
// each name alone would cost a shift of the whole set.
std::vector<std::string> NameSet::add(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(), lessWithoutCase);
    names.erase(std::unique(names.begin(), names.end(), sameWithoutCase), names.end());
    std::erase_if(names, [&](const std::string& name) {
        const auto at = std::lower_bound(names_.begin(), names_.end(), name, lessWithoutCase);
        return at != names_.end() && sameWithoutCase(*at, name);
    });
    if (names.empty()) return names;
    const auto middle = static_cast<std::ptrdiff_t>(names_.size());
    names_.insert(names_.end(), names.begin(), names.end());
    std::inplace_merge(names_.begin(), names_.begin() + middle, names_.end(), lessWithoutCase);
    return names;
}

std::vector<std::string> NameSet::matching(std::string_view prefix) const {
    std::vector<std::string> found;
    // Names that begin with the prefix stand together from its lower bound on, so the walk can
    // stop at the first that does not.
    for (auto at = std::lower_bound(names_.begin(), names_.end(), prefix, lessWithoutCase);
         at != names_.end() && startsWithoutCase(*at, prefix); ++at)
        found.push_back(*at);
    return found;
}

CompletionPlace completionPlace(std::string_view line, std::size_t cursor) {
    CompletionPlace place;
    // A cursor past the end counts as at the end, which keeps the reads below inside the line.
    cursor = std::min(cursor, line.size());
    auto start = cursor;
    while (start > 0 && !isBlank(line[start - 1])) --start;
    // With "set rcon" and the cursor at 6, the word starts at 4, the prefix is "rc" and "set" is
    // the one word before it.
    place.wordStart = start;
    place.prefix = std::string(line.substr(start, cursor - start));
    // The words before this one.
    std::vector<std::string_view> before;
    for (std::size_t at = 0; at < start;) {
        at = line.find_first_not_of(kBlanks, at);
        // Skipping blanks may reach the word being typed, which must not count as one before it.
        if (at == std::string_view::npos || at >= start) break;
        const auto end = std::min(line.find_first_of(kBlanks, at), start);
        before.push_back(line.substr(at, end - at));
        at = end;
    }
    static constexpr std::array<std::string_view, 4> kTakeVariables = {"set", "toggle", "cvarlist",
                                                                       "serverinfo"};
    if (before.empty())
        place.from = CompletionPlace::From::CommandsAndVariables;
    else if (before.size() == 1 &&
             std::any_of(kTakeVariables.begin(), kTakeVariables.end(),
                         [&](std::string_view word) { return sameWithoutCase(before[0], word); }))
        place.from = CompletionPlace::From::Variables;
    return place;
}

}  // namespace rcon
