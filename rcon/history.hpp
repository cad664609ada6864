#pragma once

#include <string_view>

namespace rcon {

// Whether a command may be kept in a history: never when the server reads the word
// rcon_password in it, in any case (passwordWordAt: a change, set, toggle, a chat line).
bool keptInHistory(std::string_view command);

}  // namespace rcon
