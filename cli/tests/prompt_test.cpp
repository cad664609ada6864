/*
 * Checks where the history is kept: an absolute state home wins, a relative one gives way to the
 * home folder, neither yields none.
 */
#include "cli/prompt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rcon/tests/case_name.hpp"

namespace {

TEST(HistoryPath, StateHomeElseHome) {
    EXPECT_EQ(cli::historyPath({std::nullopt, "/home/a", std::nullopt, "/state"}),
              "/state/telvo/history");
    EXPECT_EQ(cli::historyPath({std::nullopt, "/home/a", std::nullopt, "state"}),
              "/home/a/.local/state/telvo/history");
    EXPECT_EQ(cli::historyPath({}), std::nullopt);
}

}  // namespace
