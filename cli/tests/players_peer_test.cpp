// telvo-rcon --players, and kick, mute and ban, against the real server with real players.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tests/child.hpp"
#include "files/tests/temp_dir.hpp"
#include "rcon/players.hpp"
#include "rcon/quake_text.hpp"
#include "tests/peer/mvdsv_server.hpp"
#include "tests/peer/qw_player.hpp"

namespace {

using namespace std::chrono_literals;

// Keeps empty lines and takes only lines ended by a feed: "a\n\nb" gives "a" and "", without "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Gives each test a server of its own with one player and one spectator on it. Tests act through
// ask(), which returns the server's raw answer, and compare it with players(), the program's own
// view of the same server.
class PlayersOnMvdsv : public testing::Test {
  protected:
    // A skip here keeps the test's body from running, so the bodies use the server and players
    // without checking for null.
    void SetUp() override {
        if (!peer::MvdsvServer::installed()) GTEST_SKIP() << "mvdsv is not installed";
        // Stopped by its destructor in every path, the test's failures included.
        server = std::make_unique<peer::MvdsvServer>();
        entry = server->password() + "@127.0.0.1:" + std::to_string(server->port());
        // Made before the watcher, as the tests expect this player first in the table. The bytes
        // 0x12 and 0x13 are Quake's gold digits, so the readable name is "Frog 01".
        frog = std::make_unique<peer::QwPlayer>(
            server->port(), peer::QwPlayer::Userinfo{"Frog \x12\x13", "blue", "base"});
        watcher = std::make_unique<peer::QwPlayer>(
            server->port(), peer::QwPlayer::Userinfo{"watcher", "", "", true});
    }
    Child::Result run(const std::vector<std::string>& args) {
        std::vector<std::string> command{TELVO_RCON_BINARY};
        command.insert(command.end(), args.begin(), args.end());
        // HOME is the test's own directory, so the servers file and kept state of whoever runs the
        // test play no part.
        Child child(command, {"HOME=" + dir.path().string()}, dir.path());
        return child.finish(60s);
    }
    // The server's own answer to one command, as lines.
    std::vector<std::string> ask(const std::string& command) {
        // --raw keeps name bytes as the server sent them, and the table test makes them readable
        // itself before comparing.
        const auto result = run({"--raw", entry, command});
        // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(result.status, 0) << result.err;
        return linesOf(result.out);
    }
    nlohmann::json players() {
        const auto result = run({"--players", "--json", "--readable", entry});
        EXPECT_EQ(result.status, 0) << result.err;
        // Only one server is asked, so the output is a single object and parses whole.
        return nlohmann::json::parse(result.out);
    }
    // Returns 0 when no player has the name. Tests check for that before they use the id, and the
    // kick test relies on it to show that the player is gone.
    int useridOf(const nlohmann::json& object, const std::string& name) {
        for (const auto& player : object["players"])
            if (player["name"] == name) return player["userid"];
        return 0;
    }

    // Members are destroyed in reverse order: the players go before their server, and the
    // directory goes last.
    TempDir dir;
    std::unique_ptr<peer::MvdsvServer> server;
    std::string entry;
    std::unique_ptr<peer::QwPlayer> frog;
    std::unique_ptr<peer::QwPlayer> watcher;
};

TEST_F(PlayersOnMvdsv, TheTableIsTheServersOwnStatusWithTeamsAndTheCard) {
    const auto own = rcon::playersFromRconStatus(ask("status"));
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 2u);
    const auto object = players();
    EXPECT_EQ(object["server"], "127.0.0.1:" + std::to_string(server->port()));
    EXPECT_EQ(object["card"]["map"], "start");
    // The card counts players and spectators apart, so it says 1 and 1 where the table has two
    // rows.
    EXPECT_EQ(object["card"]["players"], 1);
    EXPECT_EQ(object["card"]["spectators"], 1);
    ASSERT_EQ(object["players"].size(), 2u);
    for (std::size_t i = 0; i < own->size(); ++i) {
        const auto& listed = object["players"][i];
        EXPECT_EQ(listed["userid"], (*own)[i].userid);
        // The status holds the raw name and the JSON was asked for with --readable, so the raw one
        // is converted before comparing.
        EXPECT_EQ(listed["name"], rcon::readableQuakeText((*own)[i].name));
        EXPECT_EQ(listed["address"], (*own)[i].address);
        EXPECT_EQ(listed["spectator"], (*own)[i].spectator);
        EXPECT_EQ(listed["state"], "connecting");
    }
    EXPECT_EQ(object["players"][0]["name"], "Frog 01");
    EXPECT_EQ(object["players"][0]["team"], "blue");
    EXPECT_EQ(object["players"][0]["skin"], "base");
    EXPECT_EQ(object["players"][1]["spectator"], true);
}

TEST_F(PlayersOnMvdsv, KickIsConfirmedByTheNextStatus) {
    const int id = useridOf(players(), "Frog 01");
    ASSERT_NE(id, 0);
    // The semicolon separates commands in a Quake console. The reason carries one to show that the
    // kick still takes effect.
    ask(rcon::kickCommand(id, "bye; now"));
    const auto after = rcon::playersFromRconStatus(ask("status"));
    ASSERT_TRUE(after);
    // The server keeps the slot a while, as a zombie with no name.
    for (const auto& player : *after) {
        // A slot already freed passes too: the id must either be missing or belong to a zombie.
        if (player.userid == id) {
            EXPECT_EQ(player.state, rcon::PlayerState::Zombie);
        }
    }
    EXPECT_EQ(useridOf(players(), "Frog 01"), 0);
}

TEST_F(PlayersOnMvdsv, MuteIsConfirmedByThePenaltyList) {
    const int id = useridOf(players(), "Frog 01");
    ASSERT_NE(id, 0);
    ask(rcon::muteCommand(id, 5, "spam"));
    const auto penalties = rcon::penaltiesFromList(ask(std::string(rcon::kPenaltyListCommand)));
    ASSERT_EQ(penalties.size(), 1u);
    EXPECT_EQ(penalties[0].userid, id);
    EXPECT_EQ(penalties[0].kind, "mute");
    // Five minutes are 300 s. Asking for more than 240 leaves a minute for a slow run and still
    // tells minutes from seconds, and a missing time counts as 0 and fails.
    EXPECT_GT(penalties[0].secondsLeft.value_or(0), 240);
}

// Every player here is 127.0.0.1, whose ban would shut out the test too; a documentation
// address takes its place, and no packet goes there.
TEST_F(PlayersOnMvdsv, BanIsConfirmedByTheBanListAndRemovedFromIt) {
    // The address is given with a port, as a player's may be, but the ban list must show it
    // without one.
    ask(rcon::banCommand("192.0.2.7:27001", 60s));
    const auto bans = rcon::bansFromList(ask(std::string(rcon::kBanListCommand)));
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].address, "192.0.2.7");
    EXPECT_EQ(bans[0].kind, "ban");
    EXPECT_EQ(ask(rcon::unbanCommand("192.0.2.7")), std::vector<std::string>{"Removed."});
    EXPECT_TRUE(rcon::bansFromList(ask(std::string(rcon::kBanListCommand))).empty());
}

TEST_F(PlayersOnMvdsv, TheTableForPeopleHasAHeaderAndALinePerPlayer) {
    const auto result = run({"--players", entry});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = linesOf(result.out);
    // One line for the server, one for the headings and one for each of the two clients.
    ASSERT_EQ(lines.size(), 4u) << result.out;
    // Stops at "1/" because the limit after it is the server's own setting.
    EXPECT_TRUE(lines[0].starts_with("127.0.0.1:" + std::to_string(server->port()) +
                                     "  unnamed  start  1/"));
    EXPECT_TRUE(lines[1].starts_with("  ID  NAME"));
    EXPECT_NE(lines[2].find("Frog 01"), std::string::npos);
    EXPECT_NE(lines[3].find("spectator"), std::string::npos);
}

}  // namespace
