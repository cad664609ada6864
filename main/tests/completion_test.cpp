// Completion in the command box from the server's own names, driven by real keys.
#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "main/frmmain.hpp"
#include "rcon/names.hpp"
#include "support.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

class Completion : public testing::Test {
  protected:
    Completion() : window(std::make_unique<TfrmMain>(services, resolver)) {
        window->FormCreate();
        window->show();
        window->activateWindow();
        // Without an active window there is no focus widget, and the keys would have no target.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->cboServer->setEditText(
            QString::fromStdString("secret@127.0.0.1:" + std::to_string(server.port())));
        window->txtCommand->setFocus();
    }

    // Keys go where the window system sends them: to an open popup, else the focus. The
    // offscreen platform gives the activation back to no window when a popup closes (a
    // window manager gives it back to the window, and its focus with it): done here.
    QWidget* keyTarget() {
        if (auto* popup = QApplication::activePopupWidget()) return popup;
        if (!QApplication::focusWidget()) {
            window->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        }
        return QApplication::focusWidget();
    }
    void press(Qt::Key key) { QTest::keyClick(keyTarget(), key); }
    void type(const QString& text) {
        for (const auto c : text) QTest::keyClicks(keyTarget(), QString(c));
    }
    QAbstractItemView* popup() const { return window->completion()->completer()->popup(); }
    bool offersNow(const QString& name) const {
        if (!popup()->isVisible()) return false;
        const auto* model = popup()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data().toString() == name) return true;
        return false;
    }
    bool popupOffers(const QString& name) {
        // The names come over the network in the background: a loaded machine may be slow.
        return waitFor([&] { return offersNow(name); }, 15000);
    }
    std::vector<std::string> commandsReceived() const { return commandsOf(server.requests()); }
    std::vector<std::string> commandsOtherThanLists() const {
        auto commands = commandsReceived();
        std::erase_if(commands,
                      [](const auto& c) { return c == "cmdlist" || c.starts_with("cvarlist "); });
        return commands;
    }

    // The order matters: the window is made from the services and the resolver, so it comes after
    // them, and it is destroyed first, while the server still runs.
    fakeqw::FakeServer server{"secret"};
    FakeServices services;
    FakeResolver resolver;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(Completion, UpThenEnterTakesANameWithoutSending) {
    type("sv_gr");
    // The names come in the background; the popup appears once they are there.
    ASSERT_TRUE(popupOffers("sv_gravity"));
    press(Qt::Key_Up);
    press(Qt::Key_Return);
    EXPECT_FALSE(popup()->isVisible());
    EXPECT_EQ(window->txtCommand->text(), "sv_gravity");
    QTest::qWait(50);
    EXPECT_TRUE(commandsOtherThanLists().empty());
    // The commands went whole, the variables by the first prefix that may be asked ("s"
    // may not: spectator_password), once each, and were never shown.
    EXPECT_EQ(commandsReceived(), (std::vector<std::string>{"cmdlist", "cvarlist sv*"}));
    EXPECT_TRUE(window->mmoOutput->lines().isEmpty());
    // With the popup closed, Enter sends.
    press(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !commandsOtherThanLists().empty(); }));
    EXPECT_EQ(commandsOtherThanLists(), std::vector<std::string>{"sv_gravity"});
}

TEST_F(Completion, EnterSendsWhatTheBoxShowsUnlessTheUserMovedIntoThePopup) {
    // A name typed in full: no popup offers only itself, and one Enter sends it once.
    type("statu");
    ASSERT_TRUE(popupOffers("status"));
    type("s");
    EXPECT_FALSE(popup()->isVisible());
    press(Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !commandsOtherThanLists().empty(); }));
    // A popup shown but not entered: Enter sends the word as typed.
    type("sv_gr");
    ASSERT_TRUE(popupOffers("sv_gravity"));
    press(Qt::Key_Return);
    EXPECT_FALSE(popup()->isVisible());
    ASSERT_TRUE(waitFor([&] { return commandsOtherThanLists().size() == 2; }));
    QTest::qWait(50);
    EXPECT_EQ(commandsOtherThanLists(), (std::vector<std::string>{"status", "sv_gr"}));
    EXPECT_TRUE(window->txtCommand->text().isEmpty());
}

TEST_F(Completion, NoPasswordVariableIsEverAskedForOrOffered) {
    for (const auto* word : {"rcon_password", "password", "spectator_password", "set rcon_p"}) {
        window->txtCommand->clear();
        type(word);
    }
    window->txtCommand->clear();
    type("sv_g");
    ASSERT_TRUE(popupOffers("sv_gravity"));
    // "set" asked for "se", its argument for nothing until "sv".
    EXPECT_EQ(commandsReceived(),
              (std::vector<std::string>{"cmdlist", "cvarlist se*", "cvarlist sv*"}));
    // The server's command list names rcon_password too: that line was dropped.
    window->txtCommand->clear();
    type("rcon_");
    QTest::qWait(50);
    EXPECT_FALSE(offersNow("rcon_password"));
}

TEST_F(Completion, CommandsForTheFirstWordVariablesAfterSetNothingElsewhere) {
    type("cvarl");
    ASSERT_TRUE(popupOffers("cvarlist"));
    press(Qt::Key_Escape);
    window->txtCommand->clear();
    type("SET SV_MA");
    ASSERT_TRUE(popupOffers("sv_maxspeed"));
    EXPECT_FALSE(offersNow("cmdlist"));
    press(Qt::Key_Tab);
    EXPECT_EQ(window->txtCommand->text(), "SET sv_maxspeed");
    // Tab took the name and left the focus in the box.
    EXPECT_EQ(window->focusWidget(), window->txtCommand);
    type(" sv_");
    QTest::qWait(50);
    EXPECT_FALSE(popup()->isVisible());
}

TEST_F(Completion, UpAndDownMoveInThePopupAndRecallHistoryWithoutIt) {
    type("echo one");
    press(Qt::Key_Return);
    // Waits for the reply, so that "echo one" has surely been sent before the next typing.
    ASSERT_TRUE(waitFor([&] { return !window->mmoOutput->lines().isEmpty(); }));
    type("sv_m");
    ASSERT_TRUE(popupOffers("sv_maxspeed"));
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    // Moving through the popup leaves the typed text alone until a name is taken.
    EXPECT_EQ(window->txtCommand->text(), "sv_m");
    // Read before Tab closes the popup. The test compares with whatever two Downs reached, so it
    // does not depend on the order of the names.
    const auto chosen = popup()->currentIndex().data().toString();
    EXPECT_TRUE(chosen.startsWith("sv_m")) << chosen.toStdString();
    press(Qt::Key_Tab);
    EXPECT_EQ(window->txtCommand->text(), chosen);
    // No popup: Up recalls.
    press(Qt::Key_Up);
    EXPECT_EQ(window->txtCommand->text(), "echo one");
}

TEST_F(Completion, EscapeClosesThePopupAndLeavesTheRunGoing) {
    type("sv");
    ASSERT_TRUE(popupOffers("sv_gravity"));
    press(Qt::Key_Escape);
    EXPECT_FALSE(popup()->isVisible());
    window->txtCommand->clear();

    QTemporaryDir dir;
    const auto path = dir.filePath("many.cfg");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Enough lines that the run is still going while the popup is opened and closed.
    for (int i = 0; i < 3000; ++i) file.write(QByteArray("echo ") + QByteArray::number(i) + "\n");
    file.close();
    window->sendConfigFile(path);
    window->txtCommand->setFocus();
    type("sv_g");
    ASSERT_TRUE(popupOffers("sv_gravity"));
    press(Qt::Key_Escape);
    EXPECT_FALSE(popup()->isVisible());
    // Counted after Escape, so the wait below passes only if more than ten further commands
    // arrive, which a run stopped by that key would not send.
    const auto sent = commandsOtherThanLists().size();
    ASSERT_TRUE(waitFor([&] { return commandsOtherThanLists().size() > sent + 10; }));
    EXPECT_TRUE(window->windowTitle().startsWith("Telvo - many.cfg"));
    // Without the popup Escape stops the run.
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return window->settled(); }));
    // Fewer than all 3000 lines shows that Escape cut the run short and that it did not simply
    // reach its end.
    EXPECT_LT(commandsOtherThanLists().size(), 3000u);
}

// A server on 127.0.0.1 whose cvarlist never ends: rounds of datagrams of names, as mvdsv
// fills them, for as long as it is asked.
class NameFloodServer : public QObject {
  public:
    explicit NameFloodServer(int datagrams) : left_(0), datagrams_(datagrams) {
        socket_.bind(QHostAddress::LocalHost, 0);
        connect(&socket_, &QUdpSocket::readyRead, this, [this] { answer(); });
        connect(&rounds_, &QTimer::timeout, this, [this] { sendRound(); });
        rounds_.setInterval(2);
    }
    quint16 port() const { return socket_.localPort(); }
    std::vector<std::string> commands;
    bool flooded() const { return sent_ >= datagrams_ && left_ == 0; }

  private:
    void reply(const std::string& text) {
        const auto bytes = fakeqw::printDatagram(text);
        socket_.writeDatagram(bytes.data(), static_cast<qint64>(bytes.size()), client_,
                              clientPort_);
    }
    void answer() {
        while (socket_.hasPendingDatagrams()) {
            const auto datagram = socket_.receiveDatagram();
            client_ = datagram.senderAddress();
            clientPort_ = static_cast<quint16>(datagram.senderPort());
            const auto data = datagram.data().toStdString();
            const auto request = fakeqw::parseRequest(data);
            if (!request) continue;
            commands.push_back(request->command);
            if (request->command == "cmdlist")
                reply("List of commands:\necho\n------------\n1/1 commands\n");
            else if (request->command.starts_with("cvarlist")) {
                left_ = datagrams_;
                rounds_.start();
            } else if (request->command.starts_with("echo "))
                reply(request->command.substr(5) + "\n");
        }
    }
    void sendRound() {
        for (int i = 0; i < 20 && left_ > 0; ++i, --left_, ++sent_) {
            std::string text;
            while (text.size() < 1350) text += "  sv_n" + std::to_string(names_++) + " 1\n";
            reply(text);
        }
        if (left_ == 0) rounds_.stop();
    }

    QUdpSocket socket_;
    QTimer rounds_;
    QHostAddress client_;
    quint16 clientPort_ = 0;
    int left_;
    int datagrams_;
    int sent_ = 0;
    int names_ = 0;
};

// 600 datagrams of about 70 names: the window keeps 20,000, asks nothing more of the server
// and answers the next command as soon as the flood is over.
TEST(CompletionBound, AServerThatFloodsNamesIsCutAtTheBound) {
    NameFloodServer server(600);
    FakeServices services;
    FakeResolver resolver;
    TfrmMain window(services, resolver);
    window.FormCreate();
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto hostPort = "127.0.0.1:" + std::to_string(server.port());
    window.cboServer->setEditText(QString::fromStdString("secret@" + hostPort));
    window.txtCommand->setFocus();
    QTest::keyClicks(window.txtCommand, "sv");
    ASSERT_TRUE(waitFor([&] { return server.flooded(); }, 20000));
    window.completion()->closePopup();
    window.txtCommand->clear();
    window.SendCommand("echo after");
    ASSERT_TRUE(waitFor([&] { return window.mmoOutput->lines().contains("after"); }, 5000));
    ASSERT_TRUE(waitFor([&] { return window.settled(); }));
    // A new beginning asks nothing of a server past the bound.
    QTest::keyClicks(window.txtCommand, "ab");
    QTest::qWait(50);
    EXPECT_EQ(server.commands, (std::vector<std::string>{"cmdlist", "cvarlist sv*", "echo after"}));
    window.txtCommand->setText("sv_n");
    window.txtCommand->setCursorPosition(4);
    const int kept = window.completion()->lookUp(hostPort);
    // What the bound left room for, besides the one command.
    EXPECT_EQ(kept, static_cast<int>(rcon::kMaxServerNames) - 1);
    EXPECT_TRUE(window.mmoOutput->lines() == QStringList{"after"});
}

}  // namespace
