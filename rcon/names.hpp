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

enum class NameKind { Commands, Variables };

// The names in lines of a "cmdlist" or "cvarlist" answer, in the order they came. Either
// answer may come in several datagrams: each one's lines are read alone. The heading
// ("List of commands:"), the rule of dashes and the count line ("105/105 commands") are
// not names; a variable's line is "F NAME VALUE", F a flag character or a blank, and its
// value may hold blanks.
std::vector<std::string> namesInList(NameKind kind, const std::vector<std::string>& lines);

// Sorted without regard to case, each name once.
class NameSet {
  public:
    void add(const std::vector<std::string>& names);
    const std::vector<std::string>& sorted() const { return names_; }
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
