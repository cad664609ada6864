/*
 * Drives the players window with key presses and mouse clicks, against a fake server on the
 * loopback address. Each test begins with open(), which presses Ctrl+P and waits for the table to
 * fill; the helpers then find a player by user id and raise the question for an action. What was
 * sent is read back from the server's record, and the main window's pane shows what the user is
 * told. Tests that expect nothing to be sent compare the record from a point noted beforehand,
 * because status requests may go on in between.
 */
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "main/frmmain.hpp"
#include "main/players.hpp"
#include "support.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

class Players : public testing::Test {
  protected:
    Players() : window(std::make_unique<TfrmMain>(services, resolver)) {
        window->FormCreate();
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->cboServer->setEditText(QString::fromStdString(entry));
        window->txtCommand->setFocus();
    }
    // Closes the players window, if one was opened, while the main window, the services and the
    // server still exist; the members are destroyed only after this body.
    ~Players() override {
        if (auto* players = window->playersWindow()) players->close();
    }

    // Ctrl+P in the command box, as the user presses it.
    PlayersWindow* open() {
        QTest::keyClick(window->txtCommand, Qt::Key_P, Qt::ControlModifier);
        if (!waitFor(
                [&] { return window->playersWindow() && window->playersWindow()->isVisible(); }))
            return nullptr;
        auto* players = window->playersWindow();
        // The result is not checked: a window whose table never reaches five rows is returned all
        // the same, and the row count is left for the test to assert.
        waitFor([&] { return players->table->rowCount() == 5; });
        return players;
    }
    // Looks the id up in the text of column 0 on each call, because a row number holds only until
    // the table is sorted or filled again. Gives -1 for an id that is not there.
    int rowOf(PlayersWindow* players, int userid) {
        for (int row = 0; row < players->table->rowCount(); ++row)
            if (players->table->item(row, 0)->text() == QString::number(userid)) return row;
        return -1;
    }
    // Clicks the player's row, then the action's button: the question it opens, if any.
    PlayerActionDialog* askAbout(PlayersWindow* players, int userid, QPushButton* action) {
        const int row = rowOf(players, userid);
        if (row < 0) return nullptr;
        // visualItemRect() is in viewport coordinates, so the click goes to the viewport; sent to
        // the table itself it would be off by the headers.
        QTest::mouseClick(players->table->viewport(), Qt::LeftButton, {},
                          players->table->visualItemRect(players->table->item(row, 1)).center());
        // A disabled button ignores clicks, so this returns at once instead of waiting for a
        // question that can't come.
        if (!action->isEnabled()) return nullptr;
        QTest::mouseClick(action, Qt::LeftButton);
        waitFor([&] { return players->question() && players->question()->isVisible(); });
        return players->question();
    }
    std::vector<std::string> commands() const { return commandsOf(server.requests()); }

    fakeqw::FakeServer server{"secret"};
    // Members are initialized in the order declared: the server must have its port before hostPort
    // is made, and entry is made from hostPort.
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::string entry = "secret@" + hostPort;
    FakeServices services;
    FakeResolver resolver;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(Players, CtrlPOpensTheWindowForTheEntrysServerAndItsRepliesStayOutOfThePane) {
    auto* players = open();
    ASSERT_NE(players, nullptr);
    EXPECT_EQ(players->windowTitle(), QString::fromStdString("Players - " + hostPort));
    EXPECT_FALSE(players->isModal());
    ASSERT_EQ(players->table->rowCount(), 5);
    const int row = rowOf(players, 17);
    // rowOf() may give -1, for which item() returns null, so the test stops here before using it.
    ASSERT_GE(row, 0);
    EXPECT_EQ(players->table->item(row, 1)->text(), QStringLiteral("Vamp1r3"));
    EXPECT_TRUE(players->card->text().contains(QStringLiteral("telvo test server")));
    EXPECT_EQ(players->table->accessibleName(), QStringLiteral("Players"));
    const auto sent = commands();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "status"), sent.end());
    // The window's status reply and the players' answer are its own.
    EXPECT_TRUE(window->mmoOutput->lines().isEmpty());
}

TEST_F(Players, TheTableSortsByAColumnClicked) {
    auto* players = open();
    ASSERT_NE(players, nullptr);
    const auto* header = players->table->horizontalHeader();
    // Ping: 287 is the worst.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(4) + 5, header->height() / 2));
    // The second click on the same header reverses the order. The test accepts 287 at either end,
    // so it does not depend on which direction comes first.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(4) + 5, header->height() / 2));
    const auto first = players->table->item(0, 4)->text().toInt();
    const auto last = players->table->item(4, 4)->text().toInt();
    // Text that is no number turns into 0, so a column of empty cells would give 0 at both ends
    // and fail here.
    EXPECT_NE(first, last);
    EXPECT_TRUE(first == 287 || last == 287);
}

TEST_F(Players, QuestionsNamePlayerIdAndServerAndNoSendsNothing) {
    auto* players = open();
    ASSERT_NE(players, nullptr);
    auto* question = askAbout(players, 21, players->kick);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->question->text(),
              QString::fromStdString("Kick paradoks (id 21) from " + hostPort + "?"));
    EXPECT_TRUE(question->no->isDefault());
    // Marks where the record stands before the answer; the checks below look only at what came
    // after it.
    const auto before = commands().size();
    QTest::keyClicks(question->findChild<QLineEdit*>(QStringLiteral("reason")), "spam");
    // Enter takes the default: No.
    QTest::keyClick(question->findChild<QLineEdit*>(QStringLiteral("reason")), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !players->question(); }));
    // Leaves time for a kick sent by mistake to arrive, as its absence can't be waited for.
    QTest::qWait(50);
    const auto after = commands();
    // Looks for the command's prefix and not for an unchanged count, since a status request may
    // arrive meanwhile. The prefix would also catch a kick with the typed reason added.
    EXPECT_TRUE(std::none_of(after.begin() + static_cast<std::ptrdiff_t>(before), after.end(),
                             [](const std::string& c) { return c.starts_with("kick"); }));
    EXPECT_TRUE(window->mmoOutput->lines().isEmpty());
    // The players here share Telvo's own address on the way to the server: a ban of one
    // shuts Telvo out too, and the question says so.
    question = askAbout(players, 34, players->ban);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->question->text(),
              QString::fromStdString("Ban lagmonster (id 34, 127.0.0.1) from " + hostPort +
                                     "?\n\n127.0.0.1 is the address Telvo sends from: with it "
                                     "banned, " +
                                     hostPort + " ignores Telvo too."));
    EXPECT_TRUE(question->no->isDefault());
    // Dismisses the question without a button or key; this has to count as No just as Enter did.
    question->reject();
    ASSERT_TRUE(waitFor([&] { return !players->question(); }));
    const auto last = commands();
    EXPECT_TRUE(std::none_of(last.begin() + static_cast<std::ptrdiff_t>(before), last.end(),
                             [](const std::string& c) { return c.starts_with("addip"); }));
}

TEST_F(Players, KickOnYesGoesAndThePaneIsToldByTheNextStatus) {
    auto* players = open();
    ASSERT_NE(players, nullptr);
    auto* question = askAbout(players, 9, players->kick);
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->yes, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        const auto c = commands();
        // An exact match: no reason was typed, so the command is the word and the user id alone.
        return std::find(c.begin(), c.end(), "kick 9") != c.end();
    }));
    // The fake server keeps its players: the next status says so.
    ASSERT_TRUE(waitFor([&] { return !window->mmoOutput->lines().isEmpty(); }, 8000));
    // Equality shows that this is the pane's only line: the reply to the kick is not shown there.
    // Player 9 is griffin, still listed in the status that follows, so the pane says the kick had
    // no effect.
    EXPECT_EQ(window->mmoOutput->lines(),
              QStringList{"[griffin is still on " + QString::fromStdString(hostPort) + "]"});
}

}  // namespace
