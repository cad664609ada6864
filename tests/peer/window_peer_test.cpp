// The window's whole exchange against a real mvdsv, as admins set it up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QAbstractItemView>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "main/frmmain.hpp"
#include "main/tests/support.hpp"
#include "tests/peer/mvdsv_server.hpp"
#include "tests/peer/udp_relay.hpp"

namespace {

// Sets the rate limit and leaves the other options at their defaults; the tests pass 0 for no
// limit.
peer::MvdsvOptions withRconLimit(int limit) {
    peer::MvdsvOptions options;
    options.rconLimit = limit;
    return options;
}

peer::MvdsvOptions withCryptRcon(int crypt) {
    peer::MvdsvOptions options;
    options.cryptRcon = crypt;
    return options;
}

// The completion popup is up and holds `name`.
bool popupOffers(TfrmMain& window, const QString& name) {
    // The rows are read from the popup's own model, so this sees what is offered now, not all the
    // names the window knows.
    const auto* popup = window.completion()->completer()->popup();
    if (!popup->isVisible()) return false;
    for (int row = 0; row < popup->model()->rowCount(); ++row)
        if (popup->model()->index(row, 0).data().toString() == name) return true;
    return false;
}

// Steps one character past each find, so overlapping finds count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Joins a real server and a real window, with fakes for the services and the resolver. A test
// calls start() before it touches server or window, as both are null until then.
class WindowOnMvdsv : public testing::Test {
  protected:
    void start(peer::MvdsvOptions options = {}) {
        if (!peer::MvdsvServer::installed()) GTEST_SKIP() << "mvdsv is not installed";
        server = std::make_unique<peer::MvdsvServer>(std::move(options));
        window = std::make_unique<TfrmMain>(services, resolver);
        // Comes last, as the entry is built from the server's password and port and is written
        // into the window.
        useEntry(server->password());
    }
    void useEntry(const std::string& password) {
        window->cboServer->setEditText(
            QString::fromStdString(password + "@127.0.0.1:" + std::to_string(server->port())));
    }
    // The file lies in dir, which lives as long as the fixture, so it is still there while the
    // window works through it.
    void sendFile(const std::string& name, const std::string& text) {
        const auto path = dir.filePath(QString::fromStdString(name));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
        // Closed first, so that buffered bytes are on disk when the window opens the path.
        file.close();
        window->sendConfigFile(path);
    }
    bool idle(int boundMs) {
        return waitFor([&] { return window->settled(); }, boundMs);
    }
    QStringList shown() const { return window->mmoOutput->lines(); }

    // These three are declared before the window and so outlive it: members are destroyed in
    // reverse order.
    QTemporaryDir dir;
    FakeServices services;
    FakeResolver resolver;
    // The window goes first, then the server is stopped, in every path.
    std::unique_ptr<peer::MvdsvServer> server;
    std::unique_ptr<TfrmMain> window;
};

// Returns the file's text and appends to expected what the window should show for it, one entry
// per line.
std::string echoLines(int lines, QStringList& expected) {
    std::string text;
    for (int i = 1; i <= lines; ++i) {
        text += "echo line " + std::to_string(i) + "\n";
        // echo ends what it prints with a blank.
        expected.append("line " + QString::number(i) + " ");
    }
    return text;
}

TEST_F(WindowOnMvdsv, DefaultsTakeTheCommandAndNeverSeeThePassword) {
    start();
    window->SendCommand("echo hello");
    ASSERT_TRUE(waitFor([&] { return shown().contains("hello "); }));
    // Waiting for the command in the log gives the next check its worth: in a log not yet written,
    // the password would be missing anyway.
    ASSERT_TRUE(server->waitForLog("echo hello"));
    EXPECT_EQ(server->log().find(server->password()), std::string::npos);
    EXPECT_TRUE(services.questions.isEmpty());
    EXPECT_TRUE(services.messages.isEmpty());
}

// No answer is queued in services, so the one question is met by the fake's default.
TEST_F(WindowOnMvdsv, WrongPasswordEndsByTheBadPasswordPath) {
    start();
    useEntry("not_the_password");
    window->SendCommand("status");
    // The exit is waited for first; the checks below then look at what was recorded by that time.
    ASSERT_TRUE(waitFor([&] { return !services.exits.isEmpty(); }, 10000));
    EXPECT_EQ(services.questions.size(), 1);
    EXPECT_EQ(shown(), QStringList{"Bad rcon_password."});
    EXPECT_EQ(services.messages, QStringList{"Bad Rcon Password"});
    EXPECT_EQ(services.exits, QList<int>{0});
    EXPECT_EQ(server->log().find("not_the_password"), std::string::npos);
}

TEST_F(WindowOnMvdsv, FortyLinesArriveWholeAndInOrderWithinTheRateLimit) {
    start();
    QStringList expected;
    sendFile("forty.cfg", echoLines(40, expected));
    ASSERT_TRUE(idle(30000));
    // Comparing the whole list catches a lost, doubled or misplaced line alike.
    EXPECT_EQ(shown(), expected);
    EXPECT_TRUE(services.messages.isEmpty());
    EXPECT_TRUE(services.questions.isEmpty());
}

TEST_F(WindowOnMvdsv, TwoThousandLinesArriveWholeWithNoRateLimit) {
    // Without the limit, 2000 lines have the same 30 seconds that 40 lines get under it.
    start(withRconLimit(0));
    QStringList expected;
    sendFile("big.cfg", echoLines(2000, expected));
    ASSERT_TRUE(idle(30000));
    EXPECT_EQ(shown(), expected);
}

TEST_F(WindowOnMvdsv, PlainServerAfterYesRunsTheCommandOnce) {
    start(withCryptRcon(0));
    // The one answer is the yes to the window's question.
    services.answers = {true};
    window->SendCommand("echo plain");
    ASSERT_TRUE(waitFor([&] { return shown().contains("plain "); }, 10000));
    // Output alone is not enough: waiting until the window settles gives a second run the time to
    // show up in the counts below.
    ASSERT_TRUE(idle(5000));
    EXPECT_EQ(services.questions.size(), 1);
    EXPECT_EQ(shown(), QStringList{"plain "});
    // Refused twice in the hashed form, run once in the plain one.
    const auto log = server->log();
    EXPECT_EQ(count(log, "Bad rcon from"), 2u);
    EXPECT_EQ(count(log, "* echo plain"), 1u);
}

}  // namespace

namespace {

// The names come from the server itself: typed as an admin types, offered in the popup.
TEST_F(WindowOnMvdsv, TypingSvRcOffersSvRconlim) {
    start();
    window->show();
    window->activateWindow();
    // Keyboard focus takes effect in an active window, so the typing must wait for this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    window->txtCommand->setFocus();
    QTest::keyClicks(window->txtCommand, "sv_rc");
    const auto offered = [&](const QString& name) { return popupOffers(*window, name); };
    ASSERT_TRUE(waitFor([&] { return offered("sv_rconlim"); }, 10000));
    // Each list went once, and nothing was shown of them.
    ASSERT_TRUE(server->waitForLog("cvarlist"));
    EXPECT_EQ(count(server->log(), "cmdlist"), 1u);
    EXPECT_EQ(count(server->log(), "cvarlist"), 1u);
    // The replies to the lists feed the completion and must not reach the output pane.
    EXPECT_TRUE(shown().isEmpty());
    EXPECT_TRUE(services.messages.isEmpty());
}

// mvdsv answers a list with every value, rcon_password's too. Typed as a newcomer types,
// every first letter and every beginning of a password variable: what the server sends back,
// read on the way by a relay, never holds the password, and "sv_" still offers sv_gravity.
TEST_F(WindowOnMvdsv, CompletionNeverBringsThePasswordBack) {
    start(withRconLimit(0));
    // Zero hold and gap: the relay is here for its record of the replies, not for delay.
    peer::UdpRelay relay(server->port(),
                         {std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    // Replaces the entry that start() wrote, so that the traffic passes through the relay.
    window->cboServer->setEditText(
        QString::fromStdString(server->password() + "@127.0.0.1:" + std::to_string(relay.port())));
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    std::vector<std::string> words;
    // Gives 26 one-letter words; with the seven below, 33 words are typed.
    for (char letter = 'a'; letter <= 'z'; ++letter) words.emplace_back(1, letter);
    for (const auto* secret : {"rcon_password", "password", "spectator_password", "vip_password",
                               "qtv_password", "set rcon_password", "toggle spectator_password"})
        words.emplace_back(secret);
    for (const auto& word : words) {
        window->txtCommand->clear();
        window->txtCommand->setFocus();
        // A key at a time, as the popup takes them once it is open.
        for (const char c : word) {
            // Looked up anew for each key, because the popup may open in the middle of a word and
            // take the keyboard.
            auto* target = QApplication::activePopupWidget()
                               ? QApplication::activePopupWidget()
                               : static_cast<QWidget*>(window->txtCommand);
            QTest::keyClicks(target, QString(QLatin1Char(c)));
        }
        // Settling before the next word lets the replies to this one reach the relay's record.
        ASSERT_TRUE(idle(20000)) << word;
        // A popup left open would be picked as the target of the next word's first key.
        window->completion()->closePopup();
    }
    // Shows that completion still works, so that the missing password is not simply the result of
    // missing lists.
    window->txtCommand->clear();
    window->txtCommand->setFocus();
    QTest::keyClicks(window->txtCommand, "sv_");
    const auto offered = [&](const QString& name) { return popupOffers(*window, name); };
    EXPECT_TRUE(waitFor([&] { return offered("sv_gravity"); }, 10000));
    ASSERT_TRUE(idle(20000));
    const auto datagrams = relay.fromServer();
    // With no datagrams recorded, the loop below would pass without checking anything.
    EXPECT_GT(datagrams.size(), 10u);
    for (const auto& datagram : datagrams)
        EXPECT_EQ(datagram.find(server->password()), std::string::npos) << datagram;
    EXPECT_TRUE(shown().isEmpty());
}

}  // namespace
