/*
 * Checks the steps behind name completion: reading command or variable names out of a server's
 * list answer, gathering them in a NameSet, and finding the word at the cursor. List answers reach
 * namesInList as lines written by hand or as a datagram split by replyToLines, so the latter rows
 * depend on the reply parser too. The set is filled by repeated adds and then searched by prefix,
 * and completionPlace gives such a prefix along with the kind of name that fits there.
 */
#include "rcon/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcon/reply.hpp"
#include "rcon/tests/case_name.hpp"

namespace {

using rcon::NameKind;
using Lines = std::vector<std::string>;

// One datagram as mvdsv 0.35 sends it, read as the exchange reads it.
Lines datagram(const std::string& text) {
    // The escape ends before `n`, which is no hex digit, and '\0' is added as one char, so the
    // text is closed by a real zero byte.
    const auto bytes = "\xFF\xFF\xFF\xFFn" + text + '\0';
    const auto reply = rcon::replyToLines(bytes);
    // Copies each line into its own string, so the table holds nothing that could point into
    // `bytes`, which ends with this function.
    return {reply.lines.begin(), reply.lines.end()};
}

// `names` is empty where the answer holds no name at all, as with a refusal or an unknown command.
// For variables the flag characters and the value fall away: `*s hostname "my server"` gives
// `hostname`, and `s fraglimit ` gives `fraglimit` though its value is blank.
struct ListCase {
    const char* name;
    NameKind kind;
    Lines lines;
    Lines names;
};

// From mvdsv 0.35's answers on 127.0.0.1: the first and the last datagram of each.
const ListCase kListCases[] = {
    {"mvdsv cmdlist first datagram",
     NameKind::Commands,
     datagram("List of commands:\nacc_block\nacc_create\nwriteip\n"),
     {"acc_block", "acc_create", "writeip"}},
    {"mvdsv cmdlist count",
     NameKind::Commands,
     datagram("writeip\n------------\n105/105 commands\n"),
     {"writeip"}},
    {"mvdsv cvarlist flags and blanks",
     NameKind::Variables,
     datagram("List of cvars:\n  allow_download 1\ns deathmatch 3\ns fraglimit \n"
              "  qws_builddate Jan 28 2023, 13:50:04\n"
              "  sys_command_line /usr/games/mvdsv -basedir /tmp/mv -port 27611 +map start\n"),
     {"allow_download", "deathmatch", "fraglimit", "qws_builddate", "sys_command_line"}},
    {"mvdsv cvarlist count",
     NameKind::Variables,
     datagram("  zombietime 2\n------------\n171/171 variables\n"),
     {"zombietime"}},
    {"a variable with no value", NameKind::Variables, {"  pm_airstep "}, {"pm_airstep"}},
    {"two flag characters, quoted value",
     NameKind::Variables,
     {"*s hostname \"my server\"", "   sv_rconlim \"0\""},
     {"hostname", "sv_rconlim"}},
    {"a count without the total",
     NameKind::Variables,
     {"  sv_gravity 800", "171 cvars"},
     {"sv_gravity"}},
    {"indented commands", NameKind::Commands, {"  status", "\tkick"}, {"status", "kick"}},
    {"empty answer", NameKind::Commands, {}, {}},
    {"blank lines", NameKind::Variables, {"", "   "}, {}},
    {"a refusal", NameKind::Commands, datagram("Bad rcon_password.\n"), {}},
    {"no such command", NameKind::Variables, {"Unknown command \"cvarlist\""}, {}},
    {"no such command here either", NameKind::Commands, {"Unknown command \"cmdlist\""}, {}},
    {"odd bytes", NameKind::Commands, {"na\"me", "a;b", "\x01\x02", "\xE9t\xE9"}, {}},
};

class NameList : public testing::TestWithParam<ListCase> {};

// Whole vectors are compared, so the names must also come in the order of the answer, and a
// heading, dashed rule or count taken for a name fails the row.
TEST_P(NameList, GivesTheNamesAndNothingElse) {
    EXPECT_EQ(rcon::namesInList(GetParam().kind, GetParam().lines), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Answers, NameList, testing::ValuesIn(kListCases), CaseName());

// Six names go in and five stay: `status` arrives after `Status` and is dropped, so the first
// spelling is the one shown.
TEST(NameSet, SortsWithoutCaseKeepsEachOnceAndFindsByPrefix) {
    rcon::NameSet names;
    names.add({"sv_rconlim", "Status", "sv_crypt_rcon", "kick"});
    names.add({"status", "SV_MAXSPEED"});
    EXPECT_EQ(names.sorted(),
              (Lines{"kick", "Status", "sv_crypt_rcon", "SV_MAXSPEED", "sv_rconlim"}));
    // A prefix must match from the first character: `sv_crypt_rcon` already differs from `sv_rc`
    // at its fourth.
    EXPECT_EQ(names.matching("sv_rc"), Lines{"sv_rconlim"});
    EXPECT_EQ(names.matching("SV_"), (Lines{"sv_crypt_rcon", "SV_MAXSPEED", "sv_rconlim"}));
    // An empty prefix matches every name, which is what completing on an empty word asks for.
    EXPECT_EQ(names.matching("").size(), 5u);
    EXPECT_TRUE(names.matching("zz").empty());
}

// `wordStart` is a byte offset into `line`, and `prefix` runs from there to the cursor, not to the
// end of the word: `status` with the cursor at 3 gives `sta` from 0.
struct PlaceCase {
    const char* name;
    std::string line;
    std::size_t cursor;
    rcon::CompletionPlace::From from;
    std::string prefix;
    std::size_t wordStart;
};

using From = rcon::CompletionPlace::From;
// The first word may be a command or a variable. The second is a variable after `set`, `toggle`,
// `cvarlist` or `serverinfo`, and nothing after `kick`. In `set sv_rconlim 1` the third word
// starts at 15 and is a value, so no names are offered. A cursor of 10 in `sv` counts as the end
// of the line.
const PlaceCase kPlaceCases[] = {
    {"first word", "sv_rc", 5, From::CommandsAndVariables, "sv_rc", 0},
    {"empty line", "", 0, From::CommandsAndVariables, "", 0},
    {"after blanks", "  sv", 4, From::CommandsAndVariables, "sv", 2},
    {"first word, cursor inside", "status", 3, From::CommandsAndVariables, "sta", 0},
    {"after set", "set sv_rc", 9, From::Variables, "sv_rc", 4},
    {"after SET in capitals", "SET  k_", 7, From::Variables, "k_", 5},
    {"after toggle", "toggle ", 7, From::Variables, "", 7},
    {"after cvarlist", "cvarlist sv", 11, From::Variables, "sv", 9},
    {"after serverinfo", "serverinfo ho", 13, From::Variables, "ho", 11},
    {"a value", "set sv_rconlim 1", 16, From::Nothing, "1", 15},
    {"after another command", "kick sv", 7, From::Nothing, "sv", 5},
    {"cursor past the end", "sv", 10, From::CommandsAndVariables, "sv", 0},
};

class Place : public testing::TestWithParam<PlaceCase> {};

// Prefix and start are checked for From::Nothing as well, so they must be filled in even when
// there is nothing to offer.
TEST_P(Place, IsTheWordUnderTheCursor) {
    const auto& c = GetParam();
    const auto place = rcon::completionPlace(c.line, c.cursor);
    EXPECT_EQ(place.from, c.from);
    EXPECT_EQ(place.prefix, c.prefix);
    EXPECT_EQ(place.wordStart, c.wordStart);
}

INSTANTIATE_TEST_SUITE_P(Lines, Place, testing::ValuesIn(kPlaceCases), CaseName());

}  // namespace
