/*
 * A command is kept exactly when passwordWordAt finds nothing in it.
 */
#include "rcon/history.hpp"

#include "rcon/password.hpp"

namespace rcon {

bool keptInHistory(std::string_view command) {
    return !passwordWordAt(command);
}

}  // namespace rcon
