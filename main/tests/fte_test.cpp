// The window against an FTE-like server: the block told, silence understood, markup read,
// and one count shared with telvo-rcon runs at the same time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include "cli/tests/child.hpp"
#include "files/pace_file.hpp"
#include "files/tests/temp_dir.hpp"
#include "main/frmmain.hpp"
#include "main/latin1.hpp"
#include "support.hpp"
#include "tests/peer/loopback.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using namespace std::chrono_literals;

fakeqw::Settings fteSettings() {
    fakeqw::Settings settings;
    settings.fte = true;
    return settings;
}

class FteWindow : public testing::Test {
  protected:
    FteWindow() {
        services.pace = &pace;
        window = std::make_unique<TfrmMain>(services, resolver);
        window->FormCreate();
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->cboServer->setEditText(QString::fromStdString(entry()));
        window->txtCommand->setFocus();
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string entry(const std::string& password = "secret") const {
        return password + "@" + hostPort();
    }
    void send(const QString& command) {
        QTest::keyClicks(window->txtCommand, command);
        QTest::keyClick(window->txtCommand, Qt::Key_Return);
    }
    QStringList shown() const { return window->mmoOutput->lines(); }

    fakeqw::FakeServer server{fteSettings()};
    TempDir dir;
    files::PaceLedger pace{(dir.path() / "fte-pace").string()};
    FakeServices services;
    FakeResolver resolver;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(FteWindow, BlockNoticeIsToldInABoxAndNothingMoreGoes) {
    peer::sendFromHere(server.port(), rcon::kStatusQuery, 14);
    send(QStringLiteral("echo 1"));
    const auto told = fromBytes(rcon::blockedMessage(hostPort()));
    ASSERT_TRUE(waitFor([&] { return services.messages.contains(told); }));
    EXPECT_FALSE(shown().join('\n').contains(QStringLiteral("ddos")));
    ASSERT_TRUE(waitFor([&] { return window->settled(); }));
    const auto before = server.counts().received;
    send(QStringLiteral("echo 2"));
    ASSERT_TRUE(waitFor([&] { return services.messages.size() == 2; }));
    EXPECT_TRUE(services.messages.back().startsWith(told + QStringLiteral("; nothing is sent")))
        << services.messages.back().toStdString();
    EXPECT_EQ(server.counts().received, before);
}

// FTE's silence to a wrong password: the status answer says it is FTE's, a second hashed
// copy meets silence too, and the status answer after it brings the question, which says
// what the plain form costs there.
TEST_F(FteWindow, WrongPasswordBringsTheQuestionThatSaysFteLogsIt) {
    window->cboServer->setEditText(QString::fromStdString(entry("wrong")));
    send(QStringLiteral("status"));
    ASSERT_TRUE(waitFor([&] { return !services.questions.isEmpty(); }));
    EXPECT_EQ(services.questions.front(), fromBytes(fteSilentQuestion(hostPort())));
    EXPECT_TRUE(services.questions.front().contains(QStringLiteral("writes to its log")));
    // No: a request without a reply, its causes named; no plain password went.
    ASSERT_TRUE(waitFor([&] { return !shown().isEmpty(); }));
    EXPECT_EQ(shown(), QStringList{fromBytes(noReplyLine(hostPort(), true))});
    EXPECT_TRUE(services.exits.isEmpty());
    for (const auto& request : server.requests())
        EXPECT_EQ(request.find("rcon wrong "), std::string::npos);
    // Each silence was asked about with the status query before anything went again (the
    // names for completion went first).
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests.back(), rcon::kStatusQuery);
    EXPECT_EQ(requests[requests.size() - 3], rcon::kStatusQuery);
    EXPECT_EQ(server.counts().status, 2u);
}

TEST_F(FteWindow, ReadableTextHoldsNoMarkupAndRawKeepsIt) {
    send(QStringLiteral("echo ^2max ^[^3name\\k\\v^]"));
    ASSERT_TRUE(waitFor([&] { return shown().size() == 1; }));
    window->mmoOutput->readableQuakeText()->setChecked(true);
    send(QStringLiteral("echo ^2max ^[^3name\\k\\v^]"));
    ASSERT_TRUE(waitFor([&] { return shown().size() == 2; }));
    EXPECT_EQ(shown(),
              (QStringList{QStringLiteral("^2max ^[^3name\\k\\v^]"), QStringLiteral("max name")}));
}

// The window and two telvo-rcon runs at once, all to one FTE server: together they send it
// twelve packets, and the rest wait for the window to move on, so its 15-packet block never
// comes. Each keeps to the count as it sends, so a few seconds show it.
TEST(SharedCount, WindowAndTwoRunsAtOnceSendTwelveAtMost) {
    fakeqw::FakeServer server{fteSettings()};
    TempDir home;
    const auto hostPort = "127.0.0.1:" + std::to_string(server.port());
    files::PaceLedger pace(files::pacePath(std::nullopt, home.str()));
    FakeServices services;
    services.pace = &pace;
    FakeResolver resolver;
    TfrmMain window(services, resolver);
    window.FormCreate();
    window.cboServer->setEditText(QString::fromStdString("secret@" + hostPort));
    {
        std::ofstream file(home / "twelve.cfg");
        for (int i = 0; i < 12; ++i) file << "echo line " << i << "\n";
    }
    const std::vector<std::string> environment{"HOME=" + home.str(), "PATH=/usr/bin:/bin"};
    const std::vector<std::string> args{TELVO_RCON_BINARY, "secret@" + hostPort, "-f",
                                        "twelve.cfg"};
    Child first(args, environment, home.str());
    Child second(args, environment, home.str());
    for (int i = 0; i < 6; ++i) window.SendCommand("echo window " + std::to_string(i));
    // All twelve the window may have: the count is full, and what is left waits.
    EXPECT_TRUE(waitFor([&] { return server.counts().received >= 12; }, 10'000));
    QTest::qWait(1500);
    EXPECT_EQ(server.counts().received, rcon::kFteRequestsPerWindow);
    EXPECT_EQ(server.counts().ignored, 0u);
    for (auto* child : {&first, &second}) ::kill(child->pid(), SIGTERM);
    EXPECT_EQ(first.finish(5s).status, 128 + SIGTERM);
    EXPECT_EQ(second.finish(5s).status, 128 + SIGTERM);
    EXPECT_EQ(server.counts().received, rcon::kFteRequestsPerWindow);
}

}  // namespace
