#pragma once

// The names a server knows, read from its answers to "cmdlist" and "cvarlist", and
// which of them fit the word being typed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rcon {

inline constexpr std::string_view kCommandListRequest = "cmdlist";
inline constexpr std::string_view kVariableListRequest = "cvarlist";

// The most names kept of one server, and the most list text read from it: past either,
// nothing more of its lists is asked or kept.
inline constexpr std::size_t kMaxServerNames = 20000;
inline constexpr std::size_t kMaxServerListBytes = std::size_t{1} << 20;

enum class NameKind { Commands, Variables };

// A variable that holds a password or a key of the server's (mvdsv, FTE's server, KTX):
// its line in a list is dropped unread.
bool isPasswordVariable(std::string_view name);
// Whether the variables that begin with `prefix` may be asked for ("cvarlist PREFIX*").
// Both servers answer a list with each value, so never when a password variable's name
// begins with it (in any case: the servers match without case), nor when the servers would
// read it as more than the beginning of a name (a wildcard, an escape, an option, a quote).
// The empty prefix would list everything.
bool variablePrefixAskable(std::string_view prefix);
// "cvarlist PREFIX*"
std::string variableListRequest(std::string_view prefix);

// The names in lines of a "cmdlist" or "cvarlist" answer, in the order they came. Either
// answer may come in several datagrams: each one's lines are read alone. The heading
// ("List of commands:", FTE's "Command list:" and "^aCVar list:"), FTE's group headings, the
// rule of dashes and the count line ("105/105 commands") are not names. mvdsv writes a
// command alone and a variable as "F NAME VALUE", F a flag character or a blank, its value
// possibly holding blanks; FTE writes a command as "(NN) NAME", NN its access level, and a
// variable as a link, "^[^2NAME\type\NAME VALUE\tip\...^]". A line naming a password
// variable gives nothing.
std::vector<std::string> namesInList(NameKind kind, const std::vector<std::string>& lines);

// Sorted without regard to case, each name once.
class NameSet {
  public:
    // The names that were not there yet, sorted as the set is.
    std::vector<std::string> add(std::vector<std::string> names);
    const std::vector<std::string>& sorted() const { return names_; }
    std::size_t size() const { return names_.size(); }
    // The names that begin with `prefix`, in any case.
    std::vector<std::string> matching(std::string_view prefix) const;
    bool empty() const { return names_.empty(); }

  private:
    std::vector<std::string> names_;
};

// What the word under the cursor of a command line may be completed from.
struct CompletionPlace {
    std::size_t wordStart = 0;  // where the word begins in the line
    std::string prefix;         // the word up to the cursor
    enum class From { Nothing, CommandsAndVariables, Variables } from = From::Nothing;
};
// The first word is a command or a variable; the word after "set", "toggle", "cvarlist"
// or "serverinfo" is a variable; other words are not completed.
CompletionPlace completionPlace(std::string_view line, std::size_t cursor);

}  // namespace rcon
