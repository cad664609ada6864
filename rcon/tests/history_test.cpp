/*
 * Runs one table of command lines through rcon::maskPassword and rcon::keptInHistory and ties the
 * two together: a line may enter the history exactly when masking leaves it unchanged. The rows
 * therefore carry no separate verdict on keeping; it follows from comparing their two texts.
 */
#include "rcon/history.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rcon/password.hpp"
#include "rcon/tests/case_name.hpp"

namespace {

struct HistoryCase {
    const char* name;
    std::string line;
    std::string shown;  // the line itself when it is kept
};

// From the word that names the password onward, everything becomes the lower-case name and eight
// asterisks, so even a bare `rcon_password` with no value is masked. A quoted word is replaced as
// a whole, which drops the `set` inside `"set rcon_password"`. Text before that word stays as
// typed.
const HistoryCase kHistoryCases[] = {
    {"a command", "status", "status"},
    {"a password change", "rcon_password n3w", "rcon_password ********"},
    {"the password shown", "rcon_password", "rcon_password ********"},
    {"upper case", "RCON_Password n3w", "rcon_password ********"},
    {"after blanks", "  rcon_password n3w", "  rcon_password ********"},
    {"after a tab", "say hi\trcon_password n3w", "say hi\trcon_password ********"},
    {"quoted", "\"rcon_password\" n3w", "rcon_password ********"},
    // The server splits a quoted word again as it runs the command.
    {"inside a quoted word", "say \"set rcon_password\" n3w", "say rcon_password ********"},
    {"set", "set rcon_password n3w", "set rcon_password ********"},
    {"toggle", "toggle rcon_password", "toggle rcon_password ********"},
    {"cvar_set in capitals", "cvar_set RCON_PASSWORD n3w", "cvar_set rcon_password ********"},
    {"said in chat", "say rcon_password", "say rcon_password ********"},
    {"glued to more", "rcon_passwordx", "rcon_passwordx"},
    {"a word that holds it", "say my_rcon_password_is_safe", "say my_rcon_password_is_safe"},
    {"behind a comment", "echo hi // rcon_password", "echo hi // rcon_password"},
    {"0xFF bytes dropped", "echo \xFFrcon_pass\xFFword n3w", "echo \xFFrcon_password ********"},
};

class History : public testing::TestWithParam<HistoryCase> {};

// Kept is shown whole: both read the line the same way.
TEST_P(History, NeverKeepsNorShowsACommandNamingThePassword) {
    const auto& c = GetParam();
    EXPECT_EQ(rcon::maskPassword(c.line), c.shown);
    // `status` equals its shown text and must be kept; `toggle rcon_password` gains asterisks and
    // must not be.
    EXPECT_EQ(rcon::keptInHistory(c.line), c.shown == c.line);
}

INSTANTIATE_TEST_SUITE_P(Cases, History, testing::ValuesIn(kHistoryCases), CaseName{});

}  // namespace
