#pragma once

#include <string_view>

namespace rcon {

// Whether a command may be kept in a history: never when it changes the
// password (it begins with "rcon_password") or when any of its words, as the
// server splits them, is "rcon_password" in any case (set, toggle, cvar_set).
bool keptInHistory(std::string_view command);

}  // namespace rcon
