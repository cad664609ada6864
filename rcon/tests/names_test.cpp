/*
 * Runs table-driven GoogleTest cases over four jobs: taking names out of a server's command or
 * variable list, deciding which prefixes may go into a cvarlist request, keeping a set of names,
 * and finding the word to complete on an input line. For each table, a row struct is the parameter
 * of a fixture, one TEST_P body checks a row, and an instantiation feeds it the array, so a new
 * case is just a new row. List rows hold either lines already split or text passed through
 * datagram, which makes them depend on replyToLines as well. The NameSet test has no table: its
 * steps share one set, so their order matters.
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
    // The header is four 0xFF bytes and an 'n'; 'n' is no hex digit, so it ends the last escape
    // instead of joining it. Appending '\0' as a char puts a counted zero byte at the end: "a\n"
    // becomes 5 + 2 + 1 = 8 bytes.
    const auto bytes = "\xFF\xFF\xFF\xFFn" + text + '\0';
    // The header has to be gone from the first line. In the "mvdsv cmdlist count" row a name
    // follows it directly, and "writeip" would not be found with those bytes still in front.
    const auto reply = rcon::replyToLines(bytes);
    // Copies into strings of its own, so the result outlives both bytes and reply.
    return {reply.lines.begin(), reply.lines.end()};
}

// One list answer and the names expected from it. Rows that call datagram run replyToLines while
// the array is initialized, before any test body starts.
struct ListCase {
    const char* name;
    // Selects how a line is read: as a variable, "s deathmatch 3" loses its flag and its value and
    // leaves "deathmatch".
    NameKind kind;
    Lines lines;
    // Compared as a whole vector, so order and repeats count; an empty list means that no line may
    // yield a name.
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
    // mvdsv lists every value: a password variable's line is dropped, whatever its case.
    {"mvdsv password lines",
     NameKind::Variables,
     datagram("List of cvars:\n  password \n  qtv_password \n  rcon_password SECRET\n"
              "  spectator_password x\n  sv_hashpasswords 1\n  sv_www_authkey k3y\n"
              "  vip_password v\n  RCON_Password SECRET\n  k_admincode 1234\n"
              "------------\n9/171 matching variables\n"),
     {"sv_hashpasswords"}},
    // FTE's server, from its source: "Command list:", "(NN) name", a closing blank line.
    {"fte cmdlist",
     NameKind::Commands,
     datagram("Command list:\n( 0) status\n(10) kick\n(-1) map\n( 0) rcon_password\n\n"),
     {"status", "kick", "map"}},
    {"fte cmdlist, not an access level", NameKind::Commands, {"(a) kick", "(10 kick"}, {}},
    // Its cvarlist: headings toggled by ^a, each variable a link holding its value.
    {"fte cvarlist",
     NameKind::Variables,
     datagram("^aCVar list:\n^aServer control variables --\n"
              "^[^2sv_gravity\\type\\sv_gravity 800\\tip\\Default: 800\nCurrent: 800\n\n^3^]\n"
              "^[^3sv_maxspeed\\type\\sv_maxspeed 400\\tip\\Default: 320^]\n"
              "^[^2password\\type\\password\\tip\\^3^]\n\n2 cvars\n"),
     {"sv_gravity", "sv_maxspeed"}},
};

class NameList : public testing::TestWithParam<ListCase> {};

TEST_P(NameList, GivesTheNamesAndNothingElse) {
    EXPECT_EQ(rcon::namesInList(GetParam().kind, GetParam().lines), GetParam().names);
}

// GoogleTest needs a distinct name for each row, made of letters, digits and underscores, while
// the names in the table hold blanks and commas; the last argument supplies the generator for
// them.
INSTANTIATE_TEST_SUITE_P(Answers, NameList, testing::ValuesIn(kListCases), CaseName());

struct PrefixCase {
    const char* name;
    std::string prefix;
    // The prefix is judged with a star after it, which may also match nothing: "rcon_password" is
    // refused for that reason, while "rcon_x" passes because "rcon_password" has a 'p' where the
    // 'x' stands.
    bool askable;
};

// "cvarlist PREFIX*" lists each value: a pattern a password variable can match is never
// asked, in either server's rules ('*' and '?' wildcards, '\\' an escape, case ignored,
// FTE's options begin with '-').
const PrefixCase kPrefixCases[] = {
    {"r", "r", false},
    {"rc", "rc", false},
    {"rcon_", "rcon_", false},
    {"rcon_password itself", "rcon_password", false},
    {"in capitals", "RCON_P", false},
    {"p", "p", false},
    {"password", "password", false},
    {"s", "s", false},
    {"spectator_", "spectator_", false},
    {"q", "q", false},
    {"qtv_", "qtv_", false},
    {"v", "v", false},
    {"t", "t", false},
    {"m", "m", false},
    {"k", "k", false},
    {"k_", "k_", false},
    {"k_a", "k_a", false},
    {"empty", "", false},
    {"star", "*", false},
    {"question mark", "?con", false},
    {"inner star", "sv*pass", false},
    {"escape", "\\r", false},
    {"option", "-r", false},
    {"blank", "sv gravity", false},
    {"quote", "\"sv", false},
    {"dollar", "$rcon", false},
    {"sv_", "sv_", true},
    {"sv", "sv", true},
    {"SV_G", "SV_G", true},
    {"ra", "ra", true},
    {"rcon_x", "rcon_x", true},
    {"passwordx", "passwordx", true},
    {"k_b", "k_b", true},
    {"pm_", "pm_", true},
    {"a dot", "gl.", true},
    {"a digit", "d1", true},
    {"sv_www_", "sv_www_", true},
};

class VariablePrefix : public testing::TestWithParam<PrefixCase> {};

TEST_P(VariablePrefix, IsAskedOnlyWhenNoPasswordVariableCanMatch) {
    EXPECT_EQ(rcon::variablePrefixAskable(GetParam().prefix), GetParam().askable);
}

INSTANTIATE_TEST_SUITE_P(Rule, VariablePrefix, testing::ValuesIn(kPrefixCases), CaseName());

// The table's cases register under "Rule/VariablePrefix", so this plain TEST forms a suite of its
// own and does not use the fixture class of the same name.
TEST(VariablePrefix, IsAskedAsTheServersPattern) {
    EXPECT_EQ(rcon::variableListRequest("sv_"), "cvarlist sv_*");
}

TEST(NameSet, SortsWithoutCaseKeepsEachOnceAndFindsByPrefix) {
    rcon::NameSet names;
    // add returns just the names that were new, sorted. "KICK" equals "kick" without case and the
    // first spelling stays, so five names give four.
    EXPECT_EQ(names.add({"sv_rconlim", "Status", "sv_crypt_rcon", "kick", "KICK"}),
              (Lines{"kick", "Status", "sv_crypt_rcon", "sv_rconlim"}));
    // What was there already is not added again.
    EXPECT_EQ(names.add({"status", "SV_MAXSPEED"}), Lines{"SV_MAXSPEED"});
    // Ignoring case puts "SV_MAXSPEED" between 'c' and 'r'; a plain byte comparison would move it
    // to the front, before "kick".
    EXPECT_EQ(names.sorted(),
              (Lines{"kick", "Status", "sv_crypt_rcon", "SV_MAXSPEED", "sv_rconlim"}));
    // The match is anchored at the start: "sv_crypt_rcon" contains "rc" but does not begin with
    // "sv_rc".
    EXPECT_EQ(names.matching("sv_rc"), Lines{"sv_rconlim"});
    EXPECT_EQ(names.matching("SV_"), (Lines{"sv_crypt_rcon", "SV_MAXSPEED", "sv_rconlim"}));
    // An empty prefix matches the whole set, four names from the first add and one from the
    // second.
    EXPECT_EQ(names.matching("").size(), 5u);
    EXPECT_TRUE(names.matching("zz").empty());
}

struct PlaceCase {
    const char* name;
    std::string line;
    // An offset into line that may lie beyond its end: with "sv" and 10 it counts as 2, so the
    // prefix is still "sv".
    std::size_t cursor;
    // Depends on the word's position and on the first word: the first word may be a command or a
    // variable, the second is a variable after commands such as set or toggle, and a third gets
    // nothing.
    rcon::CompletionPlace::From from;
    std::string prefix;
    // Where the word begins in line, with prefix running from here to the cursor. In "SET  k_" the
    // two blanks are skipped, giving 5 and "k_"; it is set even when from is Nothing.
    std::size_t wordStart;
};

using From = rcon::CompletionPlace::From;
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

TEST_P(Place, IsTheWordUnderTheCursor) {
    const auto& c = GetParam();
    const auto place = rcon::completionPlace(c.line, c.cursor);
    // EXPECT rather than ASSERT lets a failing row report all three fields at once.
    EXPECT_EQ(place.from, c.from);
    EXPECT_EQ(place.prefix, c.prefix);
    EXPECT_EQ(place.wordStart, c.wordStart);
}

// Lines is used here as text for the test names, so it does not clash with the type alias above.
INSTANTIATE_TEST_SUITE_P(Lines, Place, testing::ValuesIn(kPlaceCases), CaseName());

}  // namespace
