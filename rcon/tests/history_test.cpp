#include "rcon/history.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rcon/tests/case_name.hpp"

namespace {

struct HistoryCase {
    const char* name;
    std::string line;
    bool kept;
};

const HistoryCase kHistoryCases[] = {
    {"a command", "status", true},
    {"a password change", "rcon_password n3w", false},
    {"the password shown", "rcon_password", false},
    {"upper case", "RCON_Password n3w", false},
    {"after blanks", "  rcon_password n3w", false},
    {"quoted", "\"rcon_password\" n3w", false},
    {"glued to more", "rcon_passwordx", false},
    {"a longer word", "rcon_passwords 1", false},
    // mvdsv takes the first two as password changes.
    {"set", "set rcon_password n3w", false},
    {"toggle", "toggle rcon_password", false},
    {"cvar_set in capitals", "cvar_set RCON_PASSWORD n3w", false},
    {"said in chat", "say rcon_password", false},
    {"a word that holds it", "say my_rcon_password_is_safe", true},
    {"behind a comment", "echo hi // rcon_password", true},
};

class History : public testing::TestWithParam<HistoryCase> {};

TEST_P(History, NeverKeepsACommandNamingThePassword) {
    EXPECT_EQ(rcon::keptInHistory(GetParam().line), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, History, testing::ValuesIn(kHistoryCases), CaseName{});

}  // namespace
