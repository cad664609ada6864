/*
 * Checks the two halves of finding the servers file. The candidate list is tested as a pure
 * function over a table and once through real environment variables; the search is tested on a
 * temporary folder holding a plain file, a subfolder and a link to itself.
 */
#include "files/servers_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/tests/temp_dir.hpp"
#include "rcon/tests/case_name.hpp"

namespace {

struct PlacesCase {
    const char* name;
    std::optional<std::string_view> configHome;
    std::optional<std::string_view> home;
    std::vector<std::string> candidates;
};

// Each list starts with the working directory's file and gains at most one more. With "cfg" as
// config home the value isn't absolute, so /home/a decides; an empty home counts as none and
// leaves "servers" alone.
const PlacesCase kPlaces[] = {
    {"config home", "/cfg", "/home/a", {"servers", "/cfg/telvo/servers"}},
    {"home alone", std::nullopt, "/home/a", {"servers", "/home/a/.config/telvo/servers"}},
    // As the XDG rules say.
    {"relative config home", "cfg", "/home/a", {"servers", "/home/a/.config/telvo/servers"}},
    {"config home without a home", "/cfg", std::nullopt, {"servers", "/cfg/telvo/servers"}},
    {"empty home", std::nullopt, "", {"servers"}},
    {"neither", std::nullopt, std::nullopt, {"servers"}},
};

class Places : public testing::TestWithParam<PlacesCase> {};

TEST_P(Places, WorkingFolderThenTheUsersOwn) {
    const auto& c = GetParam();
    EXPECT_EQ(files::serversFileCandidates(c.configHome, c.home), c.candidates);
}

INSTANTIATE_TEST_SUITE_P(Cases, Places, testing::ValuesIn(kPlaces), CaseName{});

// This changes the real environment of the test process. XDG_CONFIG_HOME has to be unset before
// the second check, or its absolute path would win over HOME.
TEST(Places, OfTheProcessByItsVariables) {
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(files::serversFileCandidates(),
              (std::vector<std::string>{"servers", "/cfg/telvo/servers"}));
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/a", 1);
    EXPECT_EQ(files::serversFileCandidates(),
              (std::vector<std::string>{"servers", "/home/a/.config/telvo/servers"}));
}

// A folder or a missing path is passed over; one that can't be looked at stops the search
// and is named.
TEST(FirstRegularFile, PassesOverWhatIsNoFileAndNamesWhatCantBeLookedAt) {
    const TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    const auto file = dir.write("servers", "");
    // The link's target is its own name, so following it fails with ELOOP rather than as a missing
    // file.
    std::filesystem::create_symlink("loop", dir / "loop");
    // The loop stands after the plain file, so this also shows that the search stops at the first
    // match and never looks at it.
    EXPECT_EQ(files::firstRegularFile({dir / "missing", dir / "folder", file, dir / "loop"}), file);
    EXPECT_EQ(files::firstRegularFile({dir / "missing", dir / "folder"}), std::nullopt);
    try {
        files::firstRegularFile({dir / "missing", dir / "loop", file});
        ADD_FAILURE() << "a link to itself was taken";
    } catch (const files::PathError& error) {
        EXPECT_EQ(error.path(), dir / "loop");
        EXPECT_EQ(error.errorNumber(), ELOOP);
        EXPECT_STREQ(error.what(), files::ioErrorMessage(ELOOP).c_str());
    }
}

}  // namespace
