#include "cli/prompt.hpp"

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
    {"said in chat", "say rcon_password", true},
    {"a longer word", "rcon_passwords 1", false},
};

class History : public testing::TestWithParam<HistoryCase> {};

TEST_P(History, NeverKeepsAPasswordLine) {
    EXPECT_EQ(cli::keptInHistory(GetParam().line), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, History, testing::ValuesIn(kHistoryCases), CaseName{});

TEST(HistoryPath, StateHomeElseHome) {
    EXPECT_EQ(cli::historyPath({std::nullopt, "/home/a", std::nullopt, "/state"}),
              "/state/telvo/history");
    EXPECT_EQ(cli::historyPath({std::nullopt, "/home/a", std::nullopt, "state"}),
              "/home/a/.local/state/telvo/history");
    EXPECT_EQ(cli::historyPath({}), std::nullopt);
}

}  // namespace
