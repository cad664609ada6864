/*
 * Turns a server's list answers into names and works out which of them may complete the word being
 * typed. namesInList drops the frame lines, cuts a name out of each remaining line by the kind of
 * list, and keeps it if isName accepts it. NameSet::add keeps its vector sorted without regard to
 * case, and matching relies on that order for its search. completionPlace needs no list, only the
 * line and the cursor.
 */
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

// "List of commands:", a rule of dashes, "105/105 commands" or "171 cvars".
bool isListFrame(std::string_view line) {
    const auto text = trimmed(line);
    if (text.empty() || text.starts_with("List of ")) return true;
    if (text.find_first_not_of('-') == std::string_view::npos) return true;
    const auto word = firstWord(text);
    // The text is trimmed and not empty here, so the word has a front. "105/105 commands" gives
    // "105/105", which passes.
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

// After a flag column of one or two characters (or blanks) and a blank; a line without
// one ("Unknown command") holds no variable.
std::string_view variableName(std::string_view line) {
    // The line must not be trimmed first: in " name 5" the blank at 0 is the flag column. "* name
    // 5" has its blank at 1, while "Unknown command" has it at 7 and is refused.
    const auto blank = line.find_first_of(kBlanks);
    if (blank == std::string_view::npos || blank > 2) return {};
    return firstWord(line.substr(blank));
}

// A line of a command list is the name alone.
std::string_view commandName(std::string_view line) {
    const auto word = firstWord(line);
    // A sentence such as "Unknown command" has a first word of 7 bytes in a text of 15, so it
    // gives no name.
    return word.size() == trimmed(line).size() ? word : std::string_view{};
}

}  // namespace

std::vector<std::string> namesInList(NameKind kind, const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (isListFrame(line)) continue;
        const auto name = kind == NameKind::Variables ? variableName(line) : commandName(line);
        if (isName(name)) names.emplace_back(name);
    }
    return names;
}

void NameSet::add(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // An equal name can only stand at the lower bound, so one comparison finds a duplicate.
        // The spelling added first stays.
        const auto at = std::lower_bound(names_.begin(), names_.end(), name, lessWithoutCase);
        if (at != names_.end() && sameWithoutCase(*at, name)) continue;
        names_.insert(at, name);
    }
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
