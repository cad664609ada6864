// telvo-rcon against the real server (Debian's mvdsv).
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tests/child.hpp"
#include "files/tests/temp_dir.hpp"
#include "rcon/tests/case_name.hpp"
#include "tests/peer/mvdsv_server.hpp"
#include "tests/peer/udp_relay.hpp"

namespace {

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class RconOnMvdsv : public testing::Test {
  protected:
    void SetUp() override {
        if (!peer::MvdsvServer::installed()) GTEST_SKIP() << "mvdsv is not installed";
        start({});
    }
    // Stopped by its destructor in every path, the test's failures included.
    void start(const peer::MvdsvOptions& options) {
        server.reset();
        server = std::make_unique<peer::MvdsvServer>(options);
        entry = server->password() + "@127.0.0.1:" + std::to_string(server->port());
    }
    Child::Result run(const std::vector<std::string>& args,
                      const std::vector<std::string>& before = {},
                      std::vector<std::string> environment = {}) {
        std::vector<std::string> command = before;
        command.push_back(TELVO_RCON_BINARY);
        command.insert(command.end(), args.begin(), args.end());
        environment.push_back("HOME=" + dir.path().string());
        Child child(command, environment, dir.path());
        return child.finish(std::chrono::seconds(60));
    }

    TempDir dir;
    std::unique_ptr<peer::MvdsvServer> server;
    std::string entry;
};

TEST_F(RconOnMvdsv, CommandRunsAndThePasswordNeverCrossesPlain) {
    const auto result = run({entry, "echo", "hello"});
    // echo ends what it prints with a blank.
    EXPECT_EQ(result.out, "hello \n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(server->waitForLog("echo hello"));
    EXPECT_EQ(server->log().find(server->password()), std::string::npos) << server->log();
}

TEST_F(RconOnMvdsv, FortyLinesOfAFileArriveWholeWithinTheRateLimit) {
    std::string file, expected;
    for (int i = 1; i <= 40; ++i) {
        file += "echo line " + std::to_string(i) + "\n";
        expected += "line " + std::to_string(i) + " \n";
    }
    dir.write("forty.cfg", file);
    const auto result = run({entry, "-f", "forty.cfg"});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // The one refusal that shows the limit; the rest go at its pace.
    EXPECT_LE(countOf(server->log(), "Bad rcon from"), 1u) << server->log();
}

// The server's own rate limit looks like a wrong password; once one refusal shows it, the
// rest of the file goes at the pace the server takes, so its log holds one such record.
TEST_F(RconOnMvdsv, RateLimitedConfigIsLearnedFromOneRefusal) {
    peer::MvdsvOptions options;
    options.rconLimit = 4;  // two requests per window
    start(options);
    std::string file, expected;
    for (int i = 1; i <= 16; ++i) {
        file += i % 4 == 0 ? "// section " + std::to_string(i) + "\n"
                           : "echo k_setting_" + std::to_string(i) + "\n";
        if (i % 4 != 0) expected += "k_setting_" + std::to_string(i) + " \n";
    }
    dir.write("ktx.cfg", file);
    const auto result = run({entry, "-f", "ktx.cfg"});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(server->waitForLog("echo k_setting_15"));
    const auto log = server->log();
    EXPECT_EQ(countOf(log, "Bad rcon from"), 1u) << log;
    // Every line ran once, comments included (the server takes them as empty commands).
    EXPECT_EQ(countOf(log, "Rcon from"), 16u) << log;
}

// Each form changes the server's password as mvdsv reads it; the next line goes with the new
// one, and the bare name, which changes nothing, prints what the server holds at the end.
TEST_F(RconOnMvdsv, PasswordChangesAreFollowedAsTheServerReadsThem) {
    peer::MvdsvOptions options;
    options.rconLimit = 0;
    start(options);
    const auto result = run({entry,
                             "-c",
                             "rcon_password \"pw_one\"",
                             "-c",
                             "echo one",
                             "-c",
                             "RCON_PASSWORD  pw_two // changed",
                             "-c",
                             "echo two",
                             "-c",
                             " rcon_password\tpw_three",
                             "-c",
                             "echo three",
                             "-c",
                             "set rcon_password pw_four",
                             "-c",
                             "echo four",
                             "-c",
                             "rcon_password \"pw five\"",
                             "-c",
                             "echo five",
                             "-c",
                             "rcon_password"});
    EXPECT_EQ(result.out, "one \ntwo \nthree \nfour \nfive \n\"rcon_password\" is \"pw five\"\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(countOf(server->log(), "Bad rcon from"), 0u) << server->log();
}

// mvdsv takes a hashed request within a minute of its own time; the refusal then is
// the same as a wrong password's, so the message names both, and nothing goes plain.
TEST_F(RconOnMvdsv, ClockTwoMinutesOffIsNamedAndNothingGoesPlain) {
    if (::access("/usr/bin/faketime", X_OK) != 0) GTEST_SKIP() << "faketime is not installed";
    // The time library is preloaded; the sanitizers' runtime would refuse to come second.
    const auto result = run({entry, "echo", "skewed"}, {"/usr/bin/faketime", "-f", "+120s"},
                            {"ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("this computer's clock differs from the server's by more than a "
                              "minute"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.status, 1);
    const auto log = server->log();
    EXPECT_EQ(log.find(server->password()), std::string::npos) << log;
    EXPECT_EQ(countOf(log, "Bad rcon from"), 2u) << log;
}

// A file that asks for long replies between short ones, past the server's default limit
// (five requests a window): cvarlist's reply is several datagrams sent together, each an
// answer to cvarlist alone. Each line must run once and its lines stay its own, on loopback
// and over a path that spreads the datagrams out.
struct MixedCase {
    const char* name;
    bool relay;
    bool json;
};

const MixedCase kMixedCases[] = {
    {"Loopback", false, false},
    {"LoopbackJson", false, true},
    {"Relay", true, false},
    {"RelayJson", true, true},
};

void PrintTo(const MixedCase& c, std::ostream* os) {
    *os << c.name;
}

// cvarlist first, then echo L1 .. L30 with one more cvarlist after L15.
std::vector<std::string> mixedCommands() {
    std::vector<std::string> commands{"cvarlist"};
    for (int n = 1; n <= 30; ++n) {
        commands.push_back("echo L" + std::to_string(n));
        if (n == 15) commands.push_back("cvarlist");
    }
    return commands;
}

// What a printed line tells of the turn it came in: the first and the last line of a
// cvarlist reply, an echo's line, a refusal; nothing for a cvar's own line.
std::optional<std::string> landmark(const std::string& line) {
    if (line == "List of cvars:") return "cvarlist begins";
    if (line.ends_with(" variables") && line.find('/') != std::string::npos) return "cvarlist ends";
    if (line.starts_with("L") && line.ends_with(" ") && line.size() > 2 &&
        line.find_first_not_of("0123456789", 1) == line.size() - 1)
        return line.substr(0, line.size() - 1);
    if (line == "Bad rcon_password.") return "refused";
    return std::nullopt;
}

std::vector<std::string> landmarks(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (auto mark = landmark(line)) found.push_back(*mark);
    return found;
}

// What a command prints, as landmarks: echo L7 prints "L7 ".
std::vector<std::string> expectedLandmarks(const std::string& command) {
    if (command == "cvarlist") return {"cvarlist begins", "cvarlist ends"};
    return {command.substr(command.find(' ') + 1)};
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The commands the server ran and how often, from its log: an accepted request is logged as
// "rcon PASSWORD-OR-DIGEST COMMAND" on a line of its own, after the time; a refused one is
// "Bad rcon from ..." and not counted.
std::map<std::string, int> ranCommands(const std::string& log) {
    std::map<std::string, int> ran;
    for (auto line : linesOf(log)) {
        if (line.starts_with("[")) line.erase(0, line.find("] ") + 2);
        if (!line.starts_with("rcon ")) continue;
        const auto secret = line.find(' ', 5);
        if (secret != std::string::npos) ++ran[line.substr(secret + 1)];
    }
    return ran;
}

class MixedFileOnMvdsv : public RconOnMvdsv, public testing::WithParamInterface<MixedCase> {};

TEST_P(MixedFileOnMvdsv, EveryLineRunsOnceAndKeepsItsReply) {
    const auto& c = GetParam();
    std::optional<peer::UdpRelay> relay;
    if (c.relay) relay.emplace(server->port());
    const auto target =
        relay ? server->password() + "@127.0.0.1:" + std::to_string(relay->port()) : entry;
    const auto commands = mixedCommands();
    std::string file;
    for (const auto& command : commands) file += command + "\n";
    dir.write("mixed.cfg", file);

    std::vector<std::string> args{"-f", "mixed.cfg", target};
    if (c.json) args.insert(args.begin(), "--json");
    const auto result = run(args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);

    if (c.json) {
        const auto objects = linesOf(result.out);
        ASSERT_EQ(objects.size(), commands.size()) << result.out;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto object = nlohmann::json::parse(objects[i]);
            SCOPED_TRACE(objects[i].substr(0, 200));
            EXPECT_EQ(object.value("command", ""), commands[i]);
            EXPECT_EQ(object.value("status", ""), "answered");
            const auto lines = object.at("lines").get<std::vector<std::string>>();
            if (commands[i] == "cvarlist") {
                EXPECT_EQ(landmarks(lines), expectedLandmarks(commands[i]));
            } else {
                // echo ends what it prints with a blank.
                EXPECT_EQ(lines, std::vector<std::string>{commands[i].substr(5) + " "});
            }
        }
    } else {
        std::vector<std::string> expected;
        for (const auto& command : commands)
            for (auto& mark : expectedLandmarks(command)) expected.push_back(std::move(mark));
        EXPECT_EQ(landmarks(linesOf(result.out)), expected);
    }

    // A refused request may be sent again; what counts is that each line ran once.
    ASSERT_TRUE(server->waitForLog("echo L30\n")) << server->log();
    const auto log = server->log();
    std::map<std::string, int> asked;
    for (const auto& command : commands) ++asked[command];
    EXPECT_EQ(ranCommands(log), asked) << log;
    if (relay) {
        const auto through = "Rcon from 127.0.0.1:" + std::to_string(relay->serverSidePort());
        EXPECT_EQ(countOf(log, through + ":"), commands.size()) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MixedFileOnMvdsv, testing::ValuesIn(kMixedCases), CaseName{});

}  // namespace
