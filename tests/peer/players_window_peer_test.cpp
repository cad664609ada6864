// The Players window against a real mvdsv with real players.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QTest>

#include "main/frmmain.hpp"
#include "main/tests/support.hpp"
#include "tests/peer/mvdsv_server.hpp"
#include "tests/peer/qw_player.hpp"

namespace {

class PlayersWindowOnMvdsv : public testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves SetUp at once and the test body is not run, so the pointers below stay
        // empty.
        if (!peer::MvdsvServer::installed()) GTEST_SKIP() << "mvdsv is not installed";
        // The port is chosen at start, so the player and hostPort can only follow this.
        server = std::make_unique<peer::MvdsvServer>();
        hostPort = "127.0.0.1:" + std::to_string(server->port());
        frog = std::make_unique<peer::QwPlayer>(server->port(),
                                                peer::QwPlayer::Userinfo{"Frog", "blue"});
        window = std::make_unique<TfrmMain>(services, resolver);
        window->show();
        window->activateWindow();
        // Key presses and focus need an active window, so a failure here ends the test before it
        // can mislead.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->cboServer->setEditText(QString::fromStdString(server->password() + "@" + hostPort));
        window->txtCommand->setFocus();
    }

    // Opens the window with Ctrl+P and picks the player named `name`.
    PlayersWindow* openAndPick(const QString& name) {
        QTest::keyClick(window->txtCommand, Qt::Key_P, Qt::ControlModifier);
        if (!waitFor([&] { return window->playersWindow() != nullptr; })) return nullptr;
        auto* players = window->playersWindow();
        // Rows come only after the server has answered over the network, hence the longer wait.
        if (!waitFor([&] { return players->table->rowCount() > 0; }, 8000)) return nullptr;
        // Column 0 holds the userid and column 1 the name. The click goes to the viewport because
        // visualItemRect is given in its coordinates. If no name matches, nothing is clicked and
        // the window is still returned.
        for (int row = 0; row < players->table->rowCount(); ++row)
            if (players->table->item(row, 1)->text().startsWith(name))
                QTest::mouseClick(
                    players->table->viewport(), Qt::LeftButton, {},
                    players->table->visualItemRect(players->table->item(row, 1)).center());
        return players;
    }
    // Waits for the question to be visible before clicking, and gives false if it never appears.
    bool sayYes(PlayersWindow* players) {
        if (!waitFor([&] { return players->question() && players->question()->isVisible(); }))
            return false;
        QTest::mouseClick(players->question()->yes, Qt::LeftButton);
        return true;
    }
    QStringList shown() const { return window->mmoOutput->lines(); }

    // The window is built with these two, so they are declared before it and destroyed after it.
    FakeServices services;
    FakeResolver resolver;
    // The window goes first, then the server is stopped, in every path.
    std::unique_ptr<peer::MvdsvServer> server;
    std::unique_ptr<peer::QwPlayer> frog;
    std::string hostPort;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(PlayersWindowOnMvdsv, KickOnYesIsToldOnceTheNextStatusShowsThePlayerGone) {
    auto* players = openAndPick(QStringLiteral("Frog"));
    ASSERT_NE(players, nullptr);
    // Read before the kick, because the row may be gone afterwards.
    const auto userid = players->table->item(players->table->currentRow(), 0)->text();
    QTest::mouseClick(players->kick, Qt::LeftButton);
    ASSERT_TRUE(sayYes(players));
    ASSERT_TRUE(waitFor([&] { return !shown().isEmpty(); }, 10000));
    // Compares the whole output, so any extra line, such as an echoed command or a raw reply,
    // fails too.
    EXPECT_EQ(shown(), QStringList{"[kicked Frog (id " + userid + ") from " +
                                   QString::fromStdString(hostPort) + "]"});
    // The server's own log proves that the command arrived, not just that the window said so.
    EXPECT_TRUE(server->waitForLog(" kick " + userid.toStdString()));
}

TEST_F(PlayersWindowOnMvdsv, MuteOnYesIsToldOnceThePenaltyListShowsIt) {
    auto* players = openAndPick(QStringLiteral("Frog"));
    ASSERT_NE(players, nullptr);
    const auto userid = players->table->item(players->table->currentRow(), 0)->text();
    QTest::mouseClick(players->mute, Qt::LeftButton);
    ASSERT_TRUE(sayYes(players));
    // The message depends on a further answer from the server after the mute itself, so the wait
    // is long.
    ASSERT_TRUE(waitFor([&] { return !shown().isEmpty(); }, 10000));
    EXPECT_EQ(shown(), QStringList{"[muted Frog (id " + userid + ") on " +
                                   QString::fromStdString(hostPort) + " for 10 min]"});
}

TEST_F(PlayersWindowOnMvdsv, NoSendsNothing) {
    auto* players = openAndPick(QStringLiteral("Frog"));
    ASSERT_NE(players, nullptr);
    QTest::mouseClick(players->ban, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return players->question() && players->question()->isVisible(); }));
    QTest::keyClick(players->question(), Qt::Key_Escape);
    // The question must be gone before the silence is measured.
    ASSERT_TRUE(waitFor([&] { return !players->question(); }));
    // That nothing was sent cannot be waited for, so a command sent by mistake gets this time to
    // reach the log.
    QTest::qWait(300);
    // A ban would be sent as addip, so neither that nor a kick may show up.
    EXPECT_EQ(server->log().find("addip"), std::string::npos);
    EXPECT_EQ(server->log().find("kick"), std::string::npos);
    EXPECT_TRUE(shown().isEmpty());
}

}  // namespace
