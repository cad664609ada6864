/*
 * Finds the password variable in a command, either to learn the value it sets or to hide it.
 * passwordSetBy reads the words as they are run, while passwordWordAt keeps positions in the
 * original line, which maskPassword needs for its cut.
 */
#include "rcon/password.hpp"

#include <vector>

#include "rcon/ascii_case.hpp"
#include "rcon/hashed.hpp"

namespace rcon {

std::optional<std::string> passwordSetBy(std::string_view command) {
    const auto words = executedTokens(command);
    if (words.size() >= 2 && sameWithoutCase(words[0], kPasswordVariable)) {
        std::string value = words[1];
        for (std::size_t i = 2; i < words.size(); ++i) value.append(" ").append(words[i]);
        return value;
    }
    // set takes exactly one value; with more it prints its usage and sets nothing.
    if (words.size() == 3 && sameWithoutCase(words[0], "set") &&
        sameWithoutCase(words[1], kPasswordVariable))
        return words[2];
    // A quoted value with a blank ends here too: set rcon_password "a b" runs as four words.
    return std::nullopt;
}

std::optional<std::size_t> passwordWordAt(std::string_view command) {
    for (const auto& word : serverWords(command))
        for (const auto& part : serverTokens(word.text))
            if (sameWithoutCase(part, kPasswordVariable)) return word.at;
    return std::nullopt;
}

std::string maskPassword(std::string_view command) {
    const auto at = passwordWordAt(command);
    if (!at) return std::string(command);
    // Everything after the word is dropped, so neither the value nor its length shows.
    return std::string(command.substr(0, *at)).append(kPasswordVariable).append(" ********");
}

}  // namespace rcon
