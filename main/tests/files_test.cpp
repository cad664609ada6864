#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "main/frmmain.hpp"
#include "support.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

// Runs in a fresh working directory, where the window looks for "servers".
class InWorkDir : public testing::Test {
  protected:
    InWorkDir() : previous_(QDir::currentPath()) { QDir::setCurrent(dir_.path()); }
    ~InWorkDir() override { QDir::setCurrent(previous_); }

    QString write(const QString& name, const std::string& bytes) {
        QFile file(dir_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return file.fileName();
    }
    std::unique_ptr<TfrmMain> startWindow() {
        auto window = std::make_unique<TfrmMain>(services, resolver);
        window->FormCreate();
        return window;
    }
    static QStringList items(const TfrmMain& window) {
        QStringList all;
        for (int i = 0; i < window.cboServer->count(); ++i)
            all.append(window.cboServer->itemText(i));
        return all;
    }

    QTemporaryDir dir_;
    QString previous_;
    FakeServices services;
    FakeResolver resolver;
};

using ServerList = InWorkDir;

TEST_F(ServerList, EveryLineIsAnItemAndTheFirstIsShown) {
    write("servers", "a@10.0.0.1:27500\n b@host:1 \n\n#c@h:2\n");
    const auto window = startWindow();
    EXPECT_EQ(items(*window), (QStringList{"a@10.0.0.1:27500", " b@host:1 ", "", "#c@h:2"}));
    EXPECT_EQ(window->cboServer->currentIndex(), 0);
    EXPECT_EQ(window->cboServer->currentText(), "a@10.0.0.1:27500");
    EXPECT_TRUE(services.errors.isEmpty());
}

TEST_F(ServerList, CrLfAndLfGiveTheSameItems) {
    write("servers", "a@h:1\r\nb@h:2\r\nc@h:3\r\n");
    const auto crlf = items(*startWindow());
    write("servers", "a@h:1\nb@h:2\nc@h:3");
    EXPECT_EQ(items(*startWindow()), crlf);
    EXPECT_EQ(crlf.size(), 3);
}

TEST_F(ServerList, ItemEndsAtANulAndHighBytesStay) {
    write("servers", "pw@h:1\0junk\nx\xE9@h:2\n"s);
    EXPECT_EQ(items(*startWindow()), (QStringList{"pw@h:1", QString::fromLatin1("x\xE9@h:2")}));
}

TEST_F(ServerList, NoFileEmptyFileOrADirectoryShowNothing) {
    for (const auto* kind : {"none", "empty", "directory"}) {
        QFile::remove("servers");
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
    EXPECT_EQ(services.errors, QStringList{"I/O error 5."});
    EXPECT_EQ(window->cboServer->currentIndex(), -1);
    window->show();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(ServerList, UnreadableFileShowsAccessDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write("servers", "a@h:1\n");
    QFile("servers").setPermissions({});
    startWindow();
    EXPECT_EQ(services.errors, QStringList{"File access denied."});
}

class ConfigFile : public InWorkDir {
  protected:
    ConfigFile() : window(startWindow()) {
        window->cboServer->setEditText(QString::fromStdString(entry()));
    }
    std::string entry(const std::string& password = "secret") const {
        return password + "@127.0.0.1:" + std::to_string(server.port());
    }
    void sendFile(const std::string& bytes) {
        services.fileAnswers.push_back(write("config.cfg", bytes));
        window->cmdFile->click();
    }
    // The command of each request the server got, in order.
    std::vector<std::string> commandsReceived() const {
        std::vector<std::string> commands;
        for (const auto& request : server.requests())
            commands.push_back(fakeqw::parseRequest(request)->command);
        return commands;
    }

    fakeqw::FakeServer server{"secret"};
    std::unique_ptr<TfrmMain> window;
};

TEST_F(ConfigFile, EveryLineIsSentInFileOrder) {
    sendFile("echo one\r\n\necho three\n");
    ASSERT_TRUE(server.waitForRequests(3, milliseconds(5000)));
    EXPECT_EQ(commandsReceived(), (std::vector<std::string>{"echo one", "", "echo three"}));
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().size() >= 2; }));
    EXPECT_EQ(window->mmoOutput->lines(), (QStringList{"one", "three"}));
}

TEST_F(ConfigFile, PasswordChangeAppliesToTheLinesAfterIt) {
    sendFile("echo a\nrcon_password fresh\necho b\n");
    ASSERT_TRUE(server.waitForRequests(3, milliseconds(5000)));
    const auto requests = server.requests();
    EXPECT_EQ(fakeqw::parseRequest(requests[1])->password, "secret");
    EXPECT_EQ(fakeqw::parseRequest(requests[2])->password, "fresh");
    EXPECT_EQ(window->cboServer->currentText().toStdString(), entry("fresh"));
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().contains("b"); }));
}

TEST_F(ConfigFile, PortErrorStopsAtTheFirstLine) {
    window->cboServer->setEditText("secret@127.0.0.1:port");
    sendFile("echo a\necho b\n");
    EXPECT_EQ(services.errors, QStringList{"'port' is not a valid integer value."});
    EXPECT_FALSE(window->nmudp.lastDestination());
}

TEST_F(ConfigFile, UnusableEntrySendsNothingSilently) {
    window->cboServer->setEditText("127.0.0.1:27500");
    sendFile("echo a\necho b\n");
    EXPECT_FALSE(window->nmudp.lastDestination());
    EXPECT_TRUE(services.errors.isEmpty());
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(ConfigFile, UnresolvableHostIsReportedOncePerLine) {
    window->cboServer->setEditText("secret@nowhere.test:27500");
    sendFile("a\nb\nc\n");
    EXPECT_EQ(services.messages, QStringList(3, "Invalid Server Address"));
}

TEST_F(ConfigFile, TooLongLineStopsTheRun) {
    sendFile("echo a\n" + std::string(300, 'x') + "\necho c\n");
    ASSERT_EQ(services.errors.size(), 1);
    EXPECT_TRUE(services.errors.front().startsWith("Command too long"));
    ASSERT_TRUE(server.waitForRequests(1, milliseconds(5000)));
    QTest::qWait(50);
    EXPECT_EQ(commandsReceived(), std::vector<std::string>{"echo a"});
}

TEST_F(ConfigFile, CancelAndEmptyFileSendNothing) {
    window->cmdFile->click();
    sendFile("");
    EXPECT_EQ(services.dialogsShown, 2);
    EXPECT_FALSE(window->nmudp.lastDestination());
    EXPECT_TRUE(services.errors.isEmpty());
}

TEST_F(ConfigFile, UnreadableChoiceShowsTheIoError) {
    QDir().mkdir("folder");
    services.fileAnswers.push_back(QDir::current().filePath("folder"));
    window->cmdFile->click();
    EXPECT_EQ(services.errors, QStringList{"I/O error 21."});
}

}  // namespace
