#pragma once

// Commands that set or name the rcon password, read the way mvdsv reads an rcon command.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rcon {

inline constexpr std::string_view kPasswordVariable = "rcon_password";

// The password the server holds after running `command`, when the command sets one:
// "rcon_password VALUE..." (its value words joined by blanks, as the variable takes them)
// or "set rcon_password VALUE", the names in any case, read as executedTokens reads them.
// Alone, "rcon_password" only prints the password.
std::optional<std::string> passwordSetBy(std::string_view command);

// Where the first server word that holds the word rcon_password (any case) begins in the
// command: one of serverWords, or one whose own words hold it, since the server reads them
// again as it runs the command.
std::optional<std::size_t> passwordWordAt(std::string_view command);

// The command to show: from that word on, "rcon_password ********"; unchanged without one.
std::string maskPassword(std::string_view command);

}  // namespace rcon
