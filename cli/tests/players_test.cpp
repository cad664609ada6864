/*
 * Builds a PlayersReport from recorded replies, with no server or socket, and checks the table and
 * the JSON made from it. Both come from heardBoth(), which names two servers with asked() and then
 * passes the first one's replies to heard(), each under the request it answers. The second server
 * stays silent, which shows how a missing answer looks in either form.
 */
#include "cli/players.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using cli::PlayersReport;
using Lines = std::vector<std::string>;

// mvdsv 0.35's rcon status and status 23 with two clients connecting, one of them a
// spectator with a gold-digit name, read as the exchange splits them.
const Lines kTable{"net address                 : 127.0.0.1:27734",
                   "name               ping frags   id",
                   "  address",
                   "  real ip",
                   "------------------ ---- ----- ------",
                   "Frog \x12\x13 Blue        999     0      \x16 ",
                   "127.0.0.1                           ",
                   "CONNECTING",
                   "sp ec               999     0      \x17  (s)",
                   "127.0.0.1                           ",
                   "CONNECTING",
                   ""};
// The ids join this answer to kTable: 4 and 5 here are 0x16 and 0x17 there, gold digits counted
// from 0x12. Minutes, skin and team come from this side, while the expected frags and ping are
// those of kTable, 0 and 999 rather than -9999 and -999 for the spectator.
const Lines kAnswer{
    "\\maxclients\\24\\maxspectators\\8\\hostname\\unnamed\\*version\\MVDSV "
    "0.35\\map\\start",
    "4 7 12 45 \"Frog \x12\x13 Blue\" \"base\" 0 0 \"blue\"",
    "5 -9999 3 -999 \"\\s\\sp ec\" \"\" 0 0 \"\""};

PlayersReport heardBoth() {
    PlayersReport report;
    report.asked("127.0.0.1:27734");
    report.asked("127.0.0.1:27799");
    // The table comes in two datagrams.
    report.heard("127.0.0.1:27734", PlayersReport::kTableRequest,
                 Lines(kTable.begin(), kTable.begin() + 8));
    // The cut falls between the two players, so this half has no heading and makes sense only when
    // joined to the first.
    report.heard("127.0.0.1:27734", PlayersReport::kTableRequest,
                 Lines(kTable.begin() + 8, kTable.end()));
    report.heard("127.0.0.1:27734", PlayersReport::kAnswerRequest, kAnswer);
    return report;
}

TEST(PlayersTable, AlignsReadableNamesUnderTheCardAndSaysWhoGaveNoAnswer) {
    // The spectator isn't counted in 1/24, and its empty team leaves the column blank so that the
    // address stays aligned.
    EXPECT_EQ(heardBoth().table(),
              "127.0.0.1:27734  unnamed  start  1/24 players, 1 spectating  MVDSV 0.35\n"
              "  ID  NAME          FRAGS  TIME  PING  TEAM  ADDRESS    STATE\n"
              "   4  Frog 01 Blue      0    12   999  blue  127.0.0.1  connecting\n"
              "   5  sp ec             0     3   999        127.0.0.1  spectator, connecting\n"
              "127.0.0.1:27799  no answer\n");
}

TEST(PlayersJson, IsOneObjectAServerWithItsCardAndPlayers) {
    const auto text = heardBoth().json(true, true);
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // Each object takes one line: the first server's ends at the first feed and the second's
    // follows it.
    const auto first = nlohmann::json::parse(text.substr(0, newline));
    EXPECT_EQ(first["server"], "127.0.0.1:27734");
    EXPECT_EQ(first["card"]["hostname"], "unnamed");
    // A number in the JSON, although the server sends it as text.
    EXPECT_EQ(first["card"]["maxclients"], 24);
    EXPECT_EQ(first["card"]["players"], 1);
    ASSERT_EQ(first["players"].size(), 2u);
    const auto& frog = first["players"][0];
    EXPECT_EQ(frog["userid"], 4);
    EXPECT_EQ(frog["name"], "Frog 01 Blue");
    EXPECT_EQ(frog["minutes"], 12);
    EXPECT_EQ(frog["ping"], 999);
    EXPECT_EQ(frog["team"], "blue");
    EXPECT_EQ(frog["skin"], "base");
    EXPECT_EQ(frog["spectator"], false);
    EXPECT_EQ(frog["address"], "127.0.0.1");
    EXPECT_EQ(frog["state"], "connecting");
    EXPECT_EQ(first["players"][1]["spectator"], true);
    const auto second = nlohmann::json::parse(text.substr(newline + 1));
    EXPECT_EQ(second["server"], "127.0.0.1:27799");
    // A silent server still gets its object, with nothing in its card or player list.
    EXPECT_TRUE(second["card"].empty());
    EXPECT_TRUE(second["players"].empty());
}

TEST(PlayersJson, KeepsTheBytesAsCodePointsUnlessReadable) {
    const auto first = nlohmann::json::parse(
        heardBoth().json(false, false).substr(0, heardBoth().json(false, false).find('\n')));
    // The gold digits stay as the code points 0x12 and 0x13, where the readable form has "01".
    EXPECT_EQ(first["players"][0]["name"], "Frog \x12\x13 Blue");
}

}  // namespace
