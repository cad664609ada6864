/*
 * Checks how the window fills its server box from a "servers" file and how it sends a picked file,
 * line by line, as commands. The list tests put a file in place first and then build the window,
 * because the list is read while startWindow runs. The run tests queue a path as the file dialog's
 * answer, click the button, wait until the window settles, and then compare what a local server
 * received with the output pane and the recorded boxes. Working directory and XDG_CONFIG_HOME are
 * process-wide, so the shared base fixture redirects both to temporary folders and puts them back
 * afterwards.
 */
#include <QDir>
#include <QFile>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "main/frmmain.hpp"
#include "rcon/exchange.hpp"
#include "support.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

// Runs in a fresh working directory, where the window looks for "servers".
class InWorkDir : public testing::Test {
  protected:
    // The user's own list lives in a folder of the test's too.
    InWorkDir() : previous_(QDir::currentPath()), previousConfig_(qgetenv("XDG_CONFIG_HOME")) {
        // The old values were saved in the initialiser list, before these two lines overwrite
        // them.
        QDir::setCurrent(dir_.path());
        qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
    }
    ~InWorkDir() override {
        // Must happen here: the members are destroyed after this body, and QTemporaryDir then
        // deletes the folder that was the working directory.
        QDir::setCurrent(previous_);
        // A null value means the variable was not set at all, so it is removed again rather than
        // set to an empty string.
        if (previousConfig_.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", previousConfig_);
    }

    // Writes the bytes exactly as given: without QIODevice::Text no line ending is translated. An
    // existing file is replaced. The QFile closes when it goes out of scope, so the content is on
    // disk before the caller starts a window.
    QString write(const QString& name, const std::string& bytes) {
        QFile file(dir_.filePath(name));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return file.fileName();
    }
    // The window reports errors into this fixture's services, so it must be destroyed before the
    // fixture's members are. A local in a test or a member of a derived fixture satisfies that.
    std::unique_ptr<TfrmMain> startWindow() {
        auto window = std::make_unique<TfrmMain>(services, resolver);
        window->FormCreate();
        return window;
    }
    // Takes a reference, so items(*startWindow()) works: the temporary window lives until the
    // whole expression has been evaluated.
    static QStringList items(const TfrmMain& window) {
        QStringList all;
        for (int i = 0; i < window.cboServer->count(); ++i)
            all.append(window.cboServer->itemText(i));
        return all;
    }

    QTemporaryDir dir_;
    QTemporaryDir config_;
    QString previous_;
    QByteArray previousConfig_;
    FakeServices services;
    FakeResolver resolver;
};

using ServerList = InWorkDir;

// Nothing is trimmed or skipped: blanks around an entry stay, the empty line is an item and '#'
// starts no comment. The final line break ends the fourth item and does not begin a fifth.
TEST_F(ServerList, EveryLineIsAnItemAndTheFirstIsShown) {
    write("servers", "a@10.0.0.1:27500\n b@host:1 \n\n#c@h:2\n");
    const auto window = startWindow();
    EXPECT_EQ(items(*window), (QStringList{"a@10.0.0.1:27500", " b@host:1 ", "", "#c@h:2"}));
    EXPECT_EQ(window->cboServer->currentIndex(), 0);
    EXPECT_EQ(window->cboServer->currentText(), "a@10.0.0.1:27500");
    EXPECT_TRUE(services.errors.isEmpty());
}

// Walks through the search order with three windows: the list under XDG_CONFIG_HOME, then one in
// the working directory that wins over it, then the one under HOME once both others are out of the
// way.
TEST_F(ServerList, WithoutOneHereTheUsersOwnListIsRead) {
    ASSERT_TRUE(QDir(config_.path()).mkpath("telvo"));
    QFile own(config_.filePath("telvo/servers"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.write("own@h:1\n");
    // Closed by hand because this object lives on to the end of the test, and the bytes must be
    // flushed before the window reads them.
    own.close();
    EXPECT_EQ(items(*startWindow()), QStringList{"own@h:1"});
    // The working directory's list comes first.
    write("servers", "here@h:2\n");
    EXPECT_EQ(items(*startWindow()), QStringList{"here@h:2"});
    // Unset, the folder is ~/.config.
    QFile::remove("servers");
    qunsetenv("XDG_CONFIG_HOME");
    const auto home = qgetenv("HOME");
    qputenv("HOME", dir_.path().toLocal8Bit());
    ASSERT_TRUE(QDir(dir_.path()).mkpath(".config/telvo"));
    write(".config/telvo/servers", "home@h:3\n");
    EXPECT_EQ(items(*startWindow()), QStringList{"home@h:3"});
    // The fixture restores XDG_CONFIG_HOME and the working directory but not HOME.
    qputenv("HOME", home);
}

// The second file also lacks a final line break, so an unterminated last line must still count as
// the third item.
TEST_F(ServerList, CrLfAndLfGiveTheSameItems) {
    write("servers", "a@h:1\r\nb@h:2\r\nc@h:3\r\n");
    const auto crlf = items(*startWindow());
    write("servers", "a@h:1\nb@h:2\nc@h:3");
    EXPECT_EQ(items(*startWindow()), crlf);
    EXPECT_EQ(crlf.size(), 3);
}

TEST_F(ServerList, ItemEndsAtANulAndHighBytesStay) {
    // The s suffix makes a std::string that keeps what follows the NUL. "junk" is dropped up to
    // its line break, and the next line is read as usual, with the byte E9 taken as Latin-1.
    write("servers", "pw@h:1\0junk\nx\xE9@h:2\n"s);
    EXPECT_EQ(items(*startWindow()), (QStringList{"pw@h:1", QString::fromLatin1("x\xE9@h:2")}));
}

TEST_F(ServerList, NoFileEmptyFileOrADirectoryShowNothing) {
    for (const auto* kind : {"none", "empty", "directory"}) {
        QFile::remove("servers");
        // Comparing with a std::string compares the text; two plain literals would compare
        // addresses.
        if (kind == "empty"s) write("servers", "");
        if (kind == "directory"s) QDir().mkdir("servers");
        const auto window = startWindow();
        EXPECT_EQ(window->cboServer->count(), 0);
        EXPECT_TRUE(window->cboServer->currentText().isEmpty()) << kind;
        QDir().rmdir("servers");
    }
    EXPECT_TRUE(services.errors.isEmpty());
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(ServerList, ReadFailureShowsTheErrorAndTheWindowStillOpens) {
    // Reading /proc/self/mem from its start fails with EIO, even for root.
    ASSERT_EQ(::symlink("/proc/self/mem", "servers"), 0);
    const auto window = startWindow();
    // The error may be recorded after startWindow has returned, so it is polled for.
    ASSERT_TRUE(waitFor([&] { return !services.errors.isEmpty(); }));
    EXPECT_EQ(services.errors, QStringList{"I/O error 5."});
    EXPECT_EQ(window->cboServer->currentIndex(), -1);
    window->show();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ServerList, UnreadableFileShowsAccessDenied) {
    // Root bypasses permission bits, so the open would succeed and no error would come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write("servers", "a@h:1\n");
    QFile("servers").setPermissions({});
    // The returned window is destroyed at the end of this statement, so the error has to arrive
    // without it.
    startWindow();
    ASSERT_TRUE(waitFor([&] { return !services.errors.isEmpty(); }));
    EXPECT_EQ(services.errors, QStringList{"File access denied."});
}

// Adds a running fake server and a window whose entry points at it. The server is declared before
// the window, so it outlives it.
class ConfigFile : public InWorkDir {
  protected:
    ConfigFile() : window(startWindow()) {
        window->cboServer->setEditText(QString::fromStdString(entry()));
    }
    std::string entry(const std::string& password = "secret") const {
        return password + "@127.0.0.1:" + std::to_string(server.port());
    }
    void sendFile(const std::string& bytes) { pick(write("config.cfg", bytes)); }
    // The answer is queued before the click that opens the dialog. A click with nothing queued
    // counts as a cancelled dialog.
    void pick(const QString& path) {
        services.fileAnswers.push_back(path);
        window->cmdFile->click();
    }
    bool runEnds() {
        return waitFor([&] { return window->settled(); }, 15000);
    }
    std::vector<std::string> commandsReceived() const { return commandsOf(server.requests()); }

    fakeqw::FakeServer server{"secret"};
    std::unique_ptr<TfrmMain> window;
};

// The empty line goes out as an empty command but prints nothing, hence three commands and two
// lines in the pane.
TEST_F(ConfigFile, EveryLineIsSentInFileOrder) {
    sendFile("echo one\r\n\necho three\n");
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(commandsReceived(), (std::vector<std::string>{"echo one", "", "echo three"}));
    EXPECT_EQ(window->mmoOutput->lines(), (QStringList{"one", "three"}));
}

TEST_F(ConfigFile, ManyLinesArriveWholeAndInOrder) {
    std::string config;
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) {
        expected.push_back("echo " + std::to_string(i));
        config += expected.back() + "\n";
    }
    sendFile(config);
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(commandsReceived(), expected);
    EXPECT_EQ(window->mmoOutput->lines().size(), 500);
}

// The entry must be rewritten in mid-run: "b" is printed only if the third request already carries
// the new password.
TEST_F(ConfigFile, PasswordChangeAppliesToTheLinesAfterIt) {
    sendFile("echo a\nrcon_password fresh\necho b\n");
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(commandsReceived(),
              (std::vector<std::string>{"echo a", "rcon_password fresh", "echo b"}));
    EXPECT_EQ(window->cboServer->currentText().toStdString(), entry("fresh"));
    EXPECT_EQ(window->mmoOutput->lines(), (QStringList{"a", "b"}));
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(ConfigFile, PasswordChangeThatLeavesTheEntryUnusableStopsTheRun) {
    // The password ends at the entry's first '@'.
    sendFile("echo a\nrcon_password @\necho b\necho c\n");
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(commandsReceived(), (std::vector<std::string>{"echo a", "rcon_password @"}));
    EXPECT_EQ(services.messages, QStringList{"The server entry is no longer usable after line 2; "
                                             "the rest of config.cfg was not sent."});
}

// One error for two lines shows that the run ended at once; no destination means that nothing was
// sent.
TEST_F(ConfigFile, PortErrorStopsAtTheFirstLine) {
    window->cboServer->setEditText("secret@127.0.0.1:port");
    sendFile("echo a\necho b\n");
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(services.errors, QStringList{"'port' is not a valid integer value."});
    EXPECT_FALSE(window->exchange().lastDestination());
}

TEST_F(ConfigFile, UnusableEntrySendsNothingSilently) {
    window->cboServer->setEditText("@127.0.0.1:27500");
    sendFile("echo a\necho b\n");
    ASSERT_TRUE(runEnds());
    EXPECT_FALSE(window->exchange().lastDestination());
    EXPECT_TRUE(services.errors.isEmpty());
    EXPECT_TRUE(services.messages.isEmpty());
}

// Unlike a bad port, a failed lookup does not end the run: three lines give three boxes.
TEST_F(ConfigFile, UnresolvableHostIsReportedOncePerLine) {
    window->cboServer->setEditText("secret@nowhere.test:27500");
    sendFile("a\nb\nc\n");
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(services.messages, QStringList(3, "Invalid Server Address"));
}

TEST_F(ConfigFile, TooLongLinesStopTheRun) {
    // 300 bytes would fit in a UDP datagram, 70,000 would not; both must be refused before
    // sending. The same window serves both passes, so the final check sees "echo a" twice.
    for (const auto& tooLong : {std::string(300, 'x'), std::string(70'000, 'x')}) {
        services.errors.clear();
        sendFile("echo a\n" + tooLong + "\necho c\n");
        ASSERT_TRUE(runEnds());
        ASSERT_EQ(services.errors.size(), 1);
        EXPECT_TRUE(services.errors.front().startsWith("Command too long"));
    }
    EXPECT_EQ(commandsReceived(), (std::vector<std::string>{"echo a", "echo a"}));
}

TEST_F(ConfigFile, SilentServerStopsTheRunAfterThreeLines) {
    // A bound port that never answers.
    QUdpSocket silent;
    // Port 0 lets the system choose a free one. Because the socket is bound, datagrams queue up in
    // it unanswered until the test reads them after the run.
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    const auto hostPort = "127.0.0.1:" + std::to_string(silent.localPort());
    window->cboServer->setEditText(QString::fromStdString("secret@" + hostPort));
    sendFile("a\nb\nc\nd\ne\n");
    ASSERT_TRUE(runEnds());
    // The version query, then three lines.
    EXPECT_EQ(commandsOf([&] {
                  std::vector<std::string> got;
                  while (silent.hasPendingDatagrams()) {
                      const auto datagram = silent.receiveDatagram();
                      got.push_back(datagram.data().toStdString());
                  }
                  return got;
              }()),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(services.messages,
              QStringList{QString::fromStdString(rcon::noReplyMessage(hostPort, "config.cfg"))});
    // Each silence is said where the replies would have been.
    EXPECT_EQ(window->mmoOutput->lines(),
              QStringList(3, QString::fromStdString(noReplyLine(hostPort))));
}

TEST_F(ConfigFile, EscapeStopsTheRun) {
    std::string config;
    // Long enough that Escape arrives while lines are still waiting.
    for (int i = 0; i < 2000; ++i) config += "echo " + std::to_string(i) + "\n";
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    sendFile(config);
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().size() >= 10; }));
    // The title says how far the run got.
    EXPECT_TRUE(window->windowTitle().startsWith("Telvo - config.cfg "))
        << window->windowTitle().toStdString();
    EXPECT_TRUE(window->windowTitle().endsWith("/2000")) << window->windowTitle().toStdString();
    QTest::keyClick(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(runEnds());
    const auto sent = commandsReceived().size();
    EXPECT_LT(sent, 2000u);
    // Gives a line that slipped out after the stop time to arrive, so that the next check would
    // notice it.
    QTest::qWait(50);
    EXPECT_EQ(commandsReceived().size(), sent);
    // Said once, after what the server printed for the lines that went.
    ASSERT_TRUE(waitFor(
        [&] { return window->mmoOutput->lines().size() == static_cast<qsizetype>(sent) + 1; }));
    EXPECT_EQ(window->mmoOutput->lines().back(),
              QString::fromStdString(stoppedLine("config.cfg", sent, 2000)));
    EXPECT_EQ(window->windowTitle(), "Telvo");
}

TEST_F(ConfigFile, CancelAndEmptyFileSendNothing) {
    window->cmdFile->click();
    sendFile("");
    ASSERT_TRUE(runEnds());
    EXPECT_EQ(services.dialogsShown, 2);
    EXPECT_FALSE(window->exchange().lastDestination());
    EXPECT_TRUE(services.errors.isEmpty());
}

// Opening a pipe for reading can block until a writer appears, and /dev/zero never ends, so trying
// to read these would hang the window. The three picks follow each other without waiting, and the
// errors must keep their order.
TEST_F(ConfigFile, WhatIsNotARegularFileIsRefused) {
    QDir().mkdir("folder");
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    ASSERT_TRUE(QFile::link("/dev/zero", "zero"));
    const QString picks[] = {"folder", "pipe", "zero"};
    for (const auto& name : picks) pick(QDir::current().filePath(name));
    ASSERT_TRUE(waitFor([&] { return services.errors.size() == 3; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(services.errors[i],
                  "'" + QDir::current().filePath(picks[i]) + "' is not a regular file.");
    EXPECT_FALSE(window->exchange().lastDestination());
}

TEST_F(ConfigFile, MissingChoiceShowsTheIoError) {
    pick(QDir::current().filePath("gone.cfg"));
    ASSERT_TRUE(waitFor([&] { return !services.errors.isEmpty(); }));
    EXPECT_EQ(services.errors, QStringList{"File not found."});
}

}  // namespace
