// telvo-rcon against the real server (Debian's mvdsv).
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "cli/tests/child.hpp"
#include "cli/tests/temp_dir.hpp"
#include "tests/peer/mvdsv_server.hpp"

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

}  // namespace
