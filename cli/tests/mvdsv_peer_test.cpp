// telvo-rcon against the real server (Debian's mvdsv) with its default settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/tests/child.hpp"
#include "cli/tests/temp_dir.hpp"
#include "tests/peer/mvdsv_server.hpp"

namespace {

class RconOnMvdsv : public testing::Test {
  protected:
    void SetUp() override {
        if (!peer::MvdsvServer::installed()) GTEST_SKIP() << "mvdsv is not installed";
        // Stopped by its destructor in every path, the test's failures included.
        server = std::make_unique<peer::MvdsvServer>();
        entry = server->password() + "@127.0.0.1:" + std::to_string(server->port());
    }
    Child::Result run(const std::vector<std::string>& args) {
        std::vector<std::string> command{TELVO_RCON_BINARY};
        command.insert(command.end(), args.begin(), args.end());
        Child child(command, {"HOME=" + dir.path().string()}, dir.path());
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
}

}  // namespace
