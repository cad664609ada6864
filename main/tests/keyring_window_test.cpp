// The window and a real Secret Service: run under tools/with_keyring.sh, one test a process.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "keyring/tests/secret_tool.hpp"
#include "main/frmmain.hpp"
#include "main/passwordbox.hpp"
#include "main/passwordgate.hpp"
#include "main/players.hpp"
#include "support.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using keyring::test::secretTool;

// Fixture for a shown, active window whose server box holds only host:port, so a command can go
// out only once the password comes from the keyring or from the password box. The window is
// declared last because it is built on services and resolver, and is therefore destroyed before
// them.
class KeyringWindow : public testing::Test {
  protected:
    KeyringWindow() : window(std::make_unique<TfrmMain>(services, resolver)) {
        window->FormCreate();
        window->show();
        window->activateWindow();
        // Key presses and shortcuts such as Ctrl+P need an active window, so this wait comes
        // before any typing. It is EXPECT because ASSERT returns from its function, which a
        // constructor does not allow.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        window->cboServer->setEditText(QString::fromStdString(hostPort()));
        window->txtCommand->setFocus();
    }

    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.port()); }
    std::string kept() const { return secretTool("lookup service telvo server " + hostPort()); }
    // Uses the same attributes, service and server, as kept() looks up. The window has to find the
    // entry by them too, or the tests that store a password first would see the password box
    // instead.
    void keep(const std::string& password) const {
        secretTool("store --label='Telvo " + hostPort() + "' service telvo server " + hostPort(),
                   password);
    }
    void send(const QString& command) {
        QTest::keyClicks(window->txtCommand, command);
        QTest::keyClick(window->txtCommand, Qt::Key_Return);
    }
    // Asked for before any box has come up as well: several tests check isVisible() on it to show
    // that nothing was asked.
    PasswordBox* box() const { return window->passwords()->passwordBox(); }
    // Whatever the window asked of the keyring so far is done.
    void keyringSettled() const {
        // The wait blocks this thread without running the Qt event loop, so the callback has to
        // run at once or on another thread. Capturing done by reference holds because the function
        // does not return before set_value().
        std::promise<void> done;
        window->passwords()->afterKeyring([&] { done.set_value(); });
        done.get_future().wait();
    }
    std::vector<std::string> commandsReceived() const { return commandsOf(server.requests()); }
    QStringList shown() const { return window->mmoOutput->lines(); }
    QString serverBoxText() const { return window->cboServer->currentText(); }

    fakeqw::FakeServer server{"secret"};
    FakeServices services;
    FakeResolver resolver;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(KeyringWindow, TakesTheKeyringsPasswordAndNeverShowsIt) {
    keep("secret");
    send("echo from the keyring");
    // The reply itself is the proof: the server box has no password in it, so the right one can
    // only have come from the keyring.
    ASSERT_TRUE(waitFor([&] { return shown() == QStringList{"from the keyring"}; }));
    EXPECT_EQ(serverBoxText().toStdString(), hostPort());
    EXPECT_FALSE(box()->isVisible());
    EXPECT_TRUE(services.messages.isEmpty());
    // Later commands need no second look.
    send("echo again");
    ASSERT_TRUE(waitFor([&] { return shown().size() == 2; }));
}

TEST_F(KeyringWindow, PlayersOpensForAnEntryWhosePasswordIsInTheKeyring) {
    keep("secret");
    QTest::keyClick(window.get(), Qt::Key_P, Qt::ControlModifier);
    // There is no wait here: the players window must exist as soon as the key is handled, even
    // though the password may still be on its way from the keyring.
    ASSERT_NE(window->playersWindow(), nullptr);
    EXPECT_EQ(window->playersWindow()->windowTitle(),
              QString::fromStdString("Players - " + hostPort()));
    // The status command needs the password, so its arrival shows that the keyring was read for
    // the players window.
    ASSERT_TRUE(waitFor([&] {
        const auto sent = commandsReceived();
        return std::find(sent.begin(), sent.end(), "status") != sent.end();
    }));
    EXPECT_FALSE(box()->isVisible());
}

// What the password box asks, typed as a user types it.
struct BoxCase {
    const char* name;
    const char* typed;
    bool remember;
    bool accepted;       // the server takes it
    // An empty string means no entry, as that is what kept() gives when the lookup finds nothing.
    const char* stored;  // what the keyring holds at the end
};

// The first two rows differ only in the tick, so the tick alone decides whether "secret" is
// stored. In the third, "wrong" is typed with the tick set, the server refuses it, and kept()
// still has to be empty.
const BoxCase kBoxCases[] = {
    {"RememberedOnceAnswered", "secret", true, true, "secret"},
    {"NotRememberedUnlessAsked", "secret", false, true, ""},
    {"NeverStoredAfterARefusal", "wrong", true, false, ""},
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the bytes of the struct.
void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface is used rather than TestWithParam, which would bring in testing::Test a
// second time beside the one from KeyringWindow.
class PasswordBoxes : public KeyringWindow, public testing::WithParamInterface<BoxCase> {};

TEST_P(PasswordBoxes, AskWhenTheKeyringHoldsNone) {
    const auto& c = GetParam();
    send("echo typed");
    ASSERT_TRUE(waitFor([&] { return box()->isVisible(); }));
    EXPECT_EQ(box()->label()->text().toStdString(), "Rcon password for " + hostPort() + ":");
    EXPECT_EQ(box()->passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(box()->rememberBox()->text(), "&Remember in the keyring");
    EXPECT_FALSE(box()->rememberBox()->isChecked());
    // The command is held back while the box is open; nothing goes to the server without a
    // password first.
    EXPECT_TRUE(commandsReceived().empty());
    QTest::keyClicks(box()->passwordEdit(), c.typed);
    // Space toggles the tick, and the check above found it clear, so one press sets it.
    if (c.remember) QTest::keyClick(box()->rememberBox(), Qt::Key_Space);
    EXPECT_EQ(box()->rememberBox()->isChecked(), c.remember);
    QTest::keyClick(box()->passwordEdit(), Qt::Key_Return);
    EXPECT_FALSE(box()->isVisible());
    if (c.accepted) {
        ASSERT_TRUE(waitFor([&] { return shown() == QStringList{"typed"}; }));
    } else {
        // A refusal shows no reply line, so the end is known by the exit being recorded; it gets a
        // longer limit than the default.
        ASSERT_TRUE(waitFor([&] { return !services.exits.isEmpty(); }, 10000));
        EXPECT_EQ(services.messages, QStringList{"Bad Rcon Password"});
    }
    // Storing follows the server's answer, so kept() could otherwise read the keyring too early:
    // the first case would fail, and the cases expecting nothing would pass without proving it.
    keyringSettled();
    EXPECT_EQ(kept(), c.stored);
    EXPECT_EQ(serverBoxText().toStdString(), hostPort());
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordBoxes, testing::ValuesIn(kBoxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyringWindow, CancelledBoxSendsNothing) {
    send("echo never");
    ASSERT_TRUE(waitFor([&] { return box()->isVisible(); }));
    // The right password is typed, so only Escape stands between the command and the server.
    QTest::keyClicks(box()->passwordEdit(), "secret");
    QTest::keyClick(box()->passwordEdit(), Qt::Key_Escape);
    EXPECT_FALSE(box()->isVisible());
    // An absence can't be waited for: this gives a command sent by mistake time to reach the
    // server before the check.
    QTest::qWait(100);
    EXPECT_TRUE(commandsReceived().empty());
    keyringSettled();
    EXPECT_EQ(kept(), "");
}

// A password changed from the window follows into the keyring, once the server takes it.
TEST_F(KeyringWindow, PasswordChangeKeepsTheBoxAndTheKeyringInStep) {
    keep("secret");
    send("rcon_password fresh");
    // Waits only until the change has reached the server, so the next command is typed after it
    // and not together with it.
    ASSERT_TRUE(waitFor([&] { return server.requests().size() >= 1; }));
    EXPECT_EQ(serverBoxText().toStdString(), hostPort());
    send("echo with the new one");
    // contains() rather than equality, since the password change may have put lines of its own in
    // the pane. The reply comes only if window and server agree on the password.
    ASSERT_TRUE(waitFor([&] { return shown().contains("with the new one"); }));
    keyringSettled();
    EXPECT_EQ(kept(), "fresh");
    EXPECT_EQ(serverBoxText().toStdString(), hostPort());
}

TEST_F(KeyringWindow, LockedKeyringSaysSoAndSendsNothing) {
    keep("secret");
    // Locked after the store, so the password is there but can't be read. The window must report
    // the lock and not fall back to the password box, as it does when there is no entry.
    keyring::test::lockKeyring();
    send("echo never");
    ASSERT_TRUE(waitFor([&] { return !services.messages.isEmpty(); }));
    EXPECT_EQ(services.messages,
              QStringList{"The desktop keyring (Secret Service) is locked: unlock it (with its own "
                          "program, or by logging in again). Write the password into the server "
                          "box as password@host:port to send without the keyring."});
    EXPECT_FALSE(box()->isVisible());
    EXPECT_TRUE(commandsReceived().empty());
}

// Set before the window's first keyring call: the bus is chosen once a process.
struct NoService {
    const char* name;
    const char* bus;  // nullptr: the wrapper's bus without a Secret Service
};

void PrintTo(const NoService& c, std::ostream* os) {
    *os << c.name;
}

// A class of its own because a parameterized fixture has one parameter type, and here that is
// NoService, not BoxCase.
class NoKeyring : public KeyringWindow, public testing::WithParamInterface<NoService> {};

TEST_P(NoKeyring, SaysSoSendsNothingAndEntriesWithPasswordsStillWork) {
    const char* bare = std::getenv("TELVO_TEST_BARE_BUS");
    // Stops the test here, since the case with a null bus would otherwise hand a null pointer to
    // setenv.
    ASSERT_NE(bare, nullptr) << "run under tools/with_keyring.sh";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", GetParam().bus ? GetParam().bus : bare, 1);
    send("echo never");
    ASSERT_TRUE(waitFor([&] { return !services.messages.isEmpty(); }));
    ASSERT_EQ(services.messages.size(), 1);
    // Only the start and the end are compared: the reason between them differs with the way the
    // bus fails.
    EXPECT_TRUE(
        services.messages[0].startsWith("The desktop keyring (Secret Service) can't be used: "))
        << services.messages[0].toStdString();
    EXPECT_TRUE(services.messages[0].endsWith(
        " Write the password into the server box as password@host:port to send without the "
        "keyring."));
    EXPECT_FALSE(box()->isVisible());
    EXPECT_TRUE(commandsReceived().empty());
    // A password in the entry makes the keyring unnecessary, so the same window can send although
    // its keyring call has just failed.
    window->cboServer->setEditText(QString::fromStdString("secret@" + hostPort()));
    send("echo sent");
    ASSERT_TRUE(waitFor([&] { return shown() == QStringList{"sent"}; }));
}

// With no prefix the tests are named NoKeyring.<test>/NoSessionBus and so on. The first bus
// address has no socket behind it, so connecting fails; the second connects but finds no Secret
// Service there.
INSTANTIATE_TEST_SUITE_P(, NoKeyring,
                         testing::Values(NoService{"NoSessionBus", "unix:path=/nonexistent/bus"},
                                         NoService{"NoSecretService", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
