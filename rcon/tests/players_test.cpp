/*
 * Checks how sample server texts become players, server cards, bans and penalties, and how admin
 * commands are spelled. Raw datagrams first pass through linesOf, and the parser under test gets
 * the resulting lines; a few tests hand over lines directly. Table forms and single answer lines
 * run as parameterised cases, while joining, counting and commands have tests of their own. The
 * mvdsv and FTE samples at the top are shared by several tests, so changing one moves the expected
 * values in each of them.
 */
#include "rcon/players.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcon/reply.hpp"
#include "rcon/tests/case_name.hpp"

namespace {

using rcon::Player;
using rcon::PlayerState;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Copies each line into a string of its own, so the result stays valid after the local reply is
// gone.
Lines linesOf(std::string_view datagram) {
    const auto reply = rcon::replyToLines(datagram);
    return {reply.lines.begin(), reply.lines.end()};
}

// mvdsv 0.35 on 127.0.0.1 with three clients connecting: a name with gold digits and
// blanks, a spectator, a name of high-bit (red) bytes.
const std::string kMvdsvStatus{
    "\xff\xff\xff\xffnnet address                 : 127.0.0.1:27733\n"
    "cpu utilization (overall)   :   0%\ncpu utilization (recording) :   0%\n"
    "avg response time           : 0 ms\npackets/frame               :  0.00 (4)\n"
    "name               ping frags   id\n  address\n  real ip\n"
    "------------------ ---- ----- ------\n"
    "Frog \x12\x13 Blue        999     0      \x13 \n127.0.0.1                           \n"
    "CONNECTING\n"
    "sp ec               999     0      \x14  (s)\n127.0.0.1                           \n"
    "CONNECTING\n"
    "\xcd\xe1\xf8                 999     0      \x15 \n127.0.0.1                           \n"
    "CONNECTING\n\n"};
// The same server's connectionless answer to "status 23".
const std::string kMvdsvStatus23{
    "\xff\xff\xff\xffn\\maxfps\\77\\maxclients\\24\\maxspectators\\8\\hostname\\unnamed"
    "\\deathmatch\\3\\pm_ktjump\\1\\*version\\MVDSV 0.35\\*z_ext\\511\\*progs\\28735\\map\\start\n"
    "1 0 0 999 \"Frog \x12\x13 Blue\" \"base\" 4 11 \"blue\"\n"
    "2 -9999 0 -999 \"\\s\\sp ec\" \"\" 4 11 \"\"\n"
    "3 0 0 999 \"\xcd\xe1\xf8\" \"\" 4 11 \"red\"\n"};
// After "kick 1": the player is a zombie with no name for a while.
const std::string kMvdsvZombie{
    "\xff\xff\xff\xffnname               ping frags   id\n  address\n  real ip\n"
    "------------------ ---- ----- ------\n"
    "                    999     0      \x13 \n127.0.0.1                           \nZOMBIE\n"
    "bot                  12    -3     \x13\x12 \n0.0.0.0                             \n\n"};
// FTE's 40-column form: names cut to 16.
const std::string kFteStatus{
    "\xff\xff\xff\xffnnet address      : 127.0.0.1:27500\n"
    "name               userid frags\n  address          rate ping drop\n"
    "  ---------------- ---- ---- -----\n"
    "A very long name     7    12\n  10.1.2.3          77   35  0.00\n"
    "watcher               8     0 (s)\n  10.1.2.4        CONNECTING\n"};

// Builds an expected row of a status table. Skin, team and minutes keep Player's own defaults,
// because none of the table forms has a column for them.
Player player(int id, std::string name, int frags, std::optional<int> ping, std::string address,
              PlayerState state = PlayerState::Playing, bool spectator = false) {
    Player p;
    p.userid = id;
    p.name = std::move(name);
    p.frags = frags;
    p.ping = ping;
    p.address = std::move(address);
    p.state = state;
    p.spectator = spectator;
    return p;
}

struct TableCase {
    const char* name;
    std::string datagram;
    // No value means the text was not a status table at all; an empty vector means a table was
    // found but held no player.
    std::optional<std::vector<Player>> players;
};

// The forms differ in column order: FTE's row has userid 7 before frags 12, the console form has
// frags 31 before userid 17. In mvdsv's rows the id is written in gold digits, so the bytes 0x13
// 0x12 read as 1 and 0 and the bot gets id 10. A connecting mvdsv client keeps its printed ping of
// 999, but where CONNECTING stands in place of the numbers the ping has no value. The row cut
// short after a good heading is dropped without losing the table.
const TableCase kTableCases[] = {
    {"mvdsv connecting", kMvdsvStatus,
     std::vector<Player>{
         player(1, "Frog \x12\x13 Blue", 0, 999, "127.0.0.1", PlayerState::Connecting),
         player(2, "sp ec", 0, 999, "127.0.0.1", PlayerState::Connecting, true),
         player(3, "\xcd\xe1\xf8", 0, 999, "127.0.0.1", PlayerState::Connecting)}},
    {"mvdsv zombie and bot", kMvdsvZombie,
     std::vector<Player>{player(1, "", 0, 999, "127.0.0.1", PlayerState::Zombie),
                         player(10, "bot", -3, 12, "0.0.0.0")}},
    {"fte", kFteStatus,
     std::vector<Player>{
         player(7, "A very long name", 12, 35, "10.1.2.3"),
         player(8, "watcher", 0, std::nullopt, "10.1.2.4", PlayerState::Connecting, true)}},
    {"console form",
     "\xff\xff\xff\xffnplayers          : 2 active (16 max)\n"
     "frags userid address         name              rate ping  drop\n"
     "----- ------ --------------- ---------------- ----- ---- -----\n"
     "   31     17 127.0.0.1:27001 Vamp1r3          30000   24   0.0\n"
     "   -2     34 10.0.0.2:27005  lag monster       4000  287  11.8\n"
     "    0      5 10.0.0.3        joining CONNECTING\n",
     std::vector<Player>{
         player(17, "Vamp1r3", 31, 24, "127.0.0.1:27001"),
         player(34, "lag monster", -2, 287, "10.0.0.2:27005"),
         player(5, "joining", 0, std::nullopt, "10.0.0.3", PlayerState::Connecting)}},
    {"mvdsv empty",
     "\xff\xff\xff\xffnname               ping frags   id\n  address\n  real ip\n"
     "------------------ ---- ----- ------\n\n",
     std::vector<Player>{}},
    {"not a status", "\xff\xff\xff\xffnBad rcon_password.\n", std::nullopt},
    {"cut short", "\xff\xff\xff\xffnname               ping frags   id\nFrog 1",
     std::vector<Player>{}},
};

class RconStatus : public testing::TestWithParam<TableCase> {};

TEST_P(RconStatus, GivesEachPlayerOfTheTable) {
    // Compares the optionals as a whole, so a missing table and an empty one are told apart, and
    // the order of the players counts too.
    EXPECT_EQ(rcon::playersFromRconStatus(linesOf(GetParam().datagram)), GetParam().players);
}

INSTANTIATE_TEST_SUITE_P(Answers, RconStatus, testing::ValuesIn(kTableCases), CaseName());

TEST(StatusAnswer, ReadsTheServerinfoAndEveryPlayerWithTeamAndSpectators) {
    const auto answer = rcon::statusAnswerFromLines(linesOf(kMvdsvStatus23));
    ASSERT_TRUE(answer);
    EXPECT_EQ(rcon::infoValue(answer->info, "*version"), "MVDSV 0.35");
    EXPECT_EQ(rcon::infoValue(answer->info, "map"), "start");
    // Stops here on a wrong count, since the lines below index the players directly.
    ASSERT_EQ(answer->players.size(), 3u);
    const auto& frog = answer->players[0];
    EXPECT_EQ(frog.userid, 1);
    EXPECT_EQ(frog.name, "Frog \x12\x13 Blue");
    EXPECT_EQ(frog.skin, "base");
    EXPECT_EQ(frog.team, "blue");
    EXPECT_EQ(frog.minutes, 0);
    const auto& watcher = answer->players[1];
    EXPECT_TRUE(watcher.spectator);
    EXPECT_EQ(watcher.name, "sp ec");
    EXPECT_EQ(watcher.frags, 0);
    EXPECT_EQ(watcher.ping, 999);
    EXPECT_EQ(answer->players[2].team, "red");
}

struct LineCase {
    const char* name;
    std::string line;
    // False for a line that must be skipped; playerName and team are then not looked at.
    bool player;
    std::string playerName, team;
};

// A player line needs four numbers, a quoted name, a quoted skin and two more numbers; the quoted
// team may be absent and is then empty. A name may itself hold a quote, so its first inner quote
// does not end it: "a"b" followed by "base" must give the name a"b.
const LineCase kAnswerLines[] = {
    {"without teams", "4 7 12 30 \"a\" \"base\" 1 2", true, "a", ""},
    {"quote in the name", "4 7 12 30 \"a\"b\" \"base\" 1 2 \"t\"", true, "a\"b", "t"},
    {"team with a blank", "4 7 12 30 \"a\" \"\" 1 2 \"red team\"", true, "a", "red team"},
    {"no numbers", "\"a\" \"base\" 1 2", false, "", ""},
    {"three numbers", "4 7 12 \"a\" \"base\" 1 2", false, "", ""},
    {"no skin", "4 7 12 30 \"a\" 1 2", false, "", ""},
    {"nothing after the name", "4 7 12 30 \"a", false, "", ""},
};

class AnswerLine : public testing::TestWithParam<LineCase> {};

TEST_P(AnswerLine, IsReadFromBothEnds) {
    // The serverinfo line goes first because without one there is no answer at all, and the case
    // could not tell a skipped player line from a refused text.
    const auto answer = rcon::statusAnswerFromLines({"\\map\\e1m1", GetParam().line});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->players.size(), GetParam().player ? 1u : 0u);
    // Nothing to index when the line was rightly skipped.
    if (!GetParam().player) return;
    EXPECT_EQ(answer->players[0].name, GetParam().playerName);
    EXPECT_EQ(answer->players[0].team, GetParam().team);
}

INSTANTIATE_TEST_SUITE_P(Lines, AnswerLine, testing::ValuesIn(kAnswerLines), CaseName());

// An rcon status table is not a connectionless answer: it has player rows but no line of
// backslash-separated keys, so it must give no value, just as no lines do.
TEST(StatusAnswer, IsNoneWithoutAServerinfo) {
    EXPECT_FALSE(rcon::statusAnswerFromLines({}));
    EXPECT_FALSE(rcon::statusAnswerFromLines(linesOf(kMvdsvStatus)));
}

// Rows are matched by userid. The table has 7 and 8, the answer 7 and 9, so the result has three
// players: the table's in their order, then the one known only from the answer.
TEST(JoinPlayers, TakesTheAddressFromTheTableAndTeamTimeAndWholeNameFromTheAnswer) {
    auto table = *rcon::playersFromRconStatus(linesOf(kFteStatus));
    rcon::StatusAnswer answer = *rcon::statusAnswerFromLines(
        {"\\map\\dm4", "7 11 42 40 \"A very long name!!\" \"\" 0 0 \"red\"",
         "9 1 3 20 \"only here\" \"\" 0 0 \"\""});
    const auto joined = rcon::joinPlayers(table, answer.players);
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[0].userid, 7);
    // The table cut this name to 16 characters, losing the two exclamation marks; the answer has
    // all 18.
    EXPECT_EQ(joined[0].name, "A very long name!!");
    EXPECT_EQ(joined[0].address, "10.1.2.3");
    EXPECT_EQ(joined[0].frags, 12);  // the table's is live
    // The answer says 40 here, but the table's ping wins, as its frags do over the answer's 11.
    EXPECT_EQ(joined[0].ping, 35);
    EXPECT_EQ(joined[0].minutes, 42);
    EXPECT_EQ(joined[0].team, "red");
    EXPECT_EQ(joined[1].userid, 8);
    // Player 8 is missing from the answer, so the minutes stay without a value instead of reading
    // as 0.
    EXPECT_FALSE(joined[1].minutes);
    EXPECT_EQ(joined[2].userid, 9);
    // Only the table carries addresses, so a player from the answer alone has an empty one.
    EXPECT_EQ(joined[2].address, "");
}

TEST(ServerCard, CountsPlayersAndSpectatorsAndReadsKtx) {
    const auto answer = *rcon::statusAnswerFromLines(linesOf(kMvdsvStatus23));
    const auto card = rcon::serverCard(answer.info, answer.players);
    EXPECT_EQ(card.hostname, "unnamed");
    EXPECT_EQ(card.map, "start");
    EXPECT_EQ(card.version, "MVDSV 0.35");
    EXPECT_EQ(card.maxClients, 24);
    EXPECT_EQ(card.maxSpectators, 8);
    // Three lines came in, one of them a spectator, who is counted apart and not among the
    // players.
    EXPECT_EQ(card.players, 2);
    EXPECT_EQ(card.spectators, 1);
    // KTX 1.42 on mvdsv 0.35, no one on yet.
    const auto ktxAnswer = *rcon::statusAnswerFromLines(
        linesOf("\xff\xff\xff\xffn\\maxfps\\77\\hostname\\unnamed\\pm_ktjump\\1\\*version\\MVDSV "
                "0.35\\*z_ext\\511\\timelimit\\20\\teamplay\\2\\deathmatch\\1\\maxclients\\8"
                "\\maxspectators\\4\\sv_antilag\\2\\*gamedir\\qw\\fpd\\222\\*qvm\\so\\*progs\\so"
                "\\ktxver\\1.42\\mode\\4on4\\map\\start\\status\\Standby\n"));
    const auto ktx = rcon::serverCard(ktxAnswer.info, ktxAnswer.players);
    EXPECT_EQ(ktx.ktxVersion, "1.42");
    EXPECT_EQ(ktx.mode, "4on4");
    EXPECT_EQ(ktx.matchStatus, "Standby");
    EXPECT_EQ(ktx.maxClients, 8);
    // An answer with just the serverinfo line is still a valid answer, with no players.
    EXPECT_EQ(ktx.players, 0);
    // A limit that is not a number is left unset.
    EXPECT_FALSE(rcon::serverCard({{"maxclients", "x"}}, {}).maxClients);
}

// A semicolon or line break would end the command and let the rest of the reason run as another.
// Such characters, quotes and backslashes turn into blanks, and runs of blanks shrink to one, so "
// spam;quit "now"" ends as spam quit now. An empty reason leaves no blank after the id.
TEST(Commands, KeepTheReasonToWordsOfOneCommand) {
    EXPECT_EQ(rcon::kickCommand(3, ""), "kick 3");
    EXPECT_EQ(rcon::kickCommand(3, "  spam;quit \"now\"\n"), "kick 3 spam quit now");
    EXPECT_EQ(rcon::muteCommand(12, 5, "flood\\x"), "mute 12 5 flood x");
    // The port is cut off, since the filter takes a bare address, and the length is given in
    // seconds after a plus sign.
    EXPECT_EQ(rcon::banCommand("10.1.2.3:27001", 3600s), "addip 10.1.2.3 ban +3600");
    EXPECT_EQ(rcon::banCommand("10.1.2.3", 60s), "addip 10.1.2.3 ban +60");
    EXPECT_EQ(rcon::unbanCommand("10.1.2.3"), "removeip 10.1.2.3");
    EXPECT_EQ(rcon::addressHost("[::1]:27500"), "::1");
    // Several colons without brackets mean a bare IPv6 address, so its last group must not be
    // taken for a port.
    EXPECT_EQ(rcon::addressHost("fe80::1"), "fe80::1");
}

TEST(BanList, ReadsMvdsvsListip) {
    // mvdsv 0.35, after "addip 127.0.0.9 ban +60".
    const auto bans =
        rcon::bansFromList(linesOf("\xff\xff\xff\xffnFilter list:\n127.  0.  0.  9 |  ban | 60 s\n"
                                   "10. 20.  0.  1 | safe | permanent\n"));
    // Octets are padded to three places in the list, so the blanks inside the address have to go:
    // "10. 20.  0.  1" becomes 10.20.0.1. The length column stays as text because it can say
    // permanent.
    EXPECT_EQ(bans, (std::vector<rcon::BanEntry>{{"127.0.0.9", "ban", "60 s"},
                                                 {"10.20.0.1", "safe", "permanent"}}));
    // The heading alone must not turn into an entry.
    EXPECT_TRUE(rcon::bansFromList(linesOf("\xff\xff\xff\xffnFilter list:\n")).empty());
}

TEST(PenaltyList, ReadsTheActivePenalties) {
    // mvdsv 0.35, after "mute 1 5 spam".
    const auto penalties = rcon::penaltiesFromList(linesOf(
        "\xff\xff\xff\xffnActive Penalty List:\n1 Frog \x12\x13 Blue mute (remaining: 299)\n"
        "Saved Penalty List:\n10.0.0.1 mute (remaining: 40)\n"));
    // The saved list that follows also has a mute line, but it starts with an address instead of a
    // userid and must not be counted.
    ASSERT_EQ(penalties.size(), 1u);
    EXPECT_EQ(penalties[0].userid, 1);
    // The name has blanks of its own, so the kind is the last word before the bracket and
    // everything between it and the id is the name.
    EXPECT_EQ(penalties[0].name, "Frog \x12\x13 Blue");
    EXPECT_EQ(penalties[0].kind, "mute");
    EXPECT_EQ(penalties[0].secondsLeft, 299);
}

}  // namespace
