/*
 * Drives the main window against a fake server over loopback UDP and checks what is sent, what the
 * pane shows and which boxes come up. A typical test puts an entry into the server box, calls
 * SendCommand and then runs the event loop until the pane, the recorded services or the window's
 * settled state shows the result. The fake server keeps the requests it got, and the fake services
 * and resolver keep messages and lookups for the checks. Boxes extends the Exchange fixture to act
 * while a message box is open, and Bursts extends it to repeat one test with different datagram
 * counts and sizes.
 */
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "main/frmmain.hpp"
#include "rcon/exchange.hpp"
#include "rcon/hashed.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"
#include "support.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

const QHostAddress kLoopback(QHostAddress::LocalHost);

class Exchange : public testing::Test {
  protected:
    Exchange() : window(std::make_unique<TfrmMain>(services, resolver)) {}

    // SendCommand takes both password and destination from this text, so set the entry before
    // sending; a later change affects only later commands.
    void useEntry(const std::string& entry) {
        window->cboServer->setEditText(QString::fromLatin1(entry.c_str()));
    }
    std::string serverEntry(const std::string& password = "secret") const {
        return password + "@127.0.0.1:" + std::to_string(server.port());
    }
    // Sends from another socket to the window's own port.
    static void sendFrom(QUdpSocket& socket, quint16 windowPort, const std::string& bytes) {
        socket.writeDatagram(bytes.data(), static_cast<qint64>(bytes.size()), kLoopback,
                             windowPort);
    }
    QStringList shown() const { return window->mmoOutput->lines(); }
    // Returns as soon as the pane holds at least `count` lines. More may have come, so tests that
    // need an exact number compare the contents afterwards.
    bool showsLines(int count, int boundMs = 5000) {
        return waitFor([&] { return shown().size() >= count; }, boundMs);
    }
    std::vector<std::string> commandsReceived() const { return commandsOf(server.requests()); }

    // Member order matters: the window is built from services and resolver, and members are
    // destroyed in reverse, so the window has to stay last to go first.
    fakeqw::FakeServer server{"secret"};
    FakeServices services;
    FakeResolver resolver;
    std::unique_ptr<TfrmMain> window;
};

// A few commands never need the server's version: the request goes alone.
TEST_F(Exchange, FirstRequestGoesHashedAndAlone) {
    useEntry(serverEntry());
    window->SendCommand("status");
    ASSERT_TRUE(showsLines(1));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].size(), rcon::kRequestSize);
    // A request has a fixed size, so its text ends at the first NUL. The substring skips the four
    // leading marker bytes and stops just before that NUL.
    const auto hashed = rcon::parseHashedRequest(requests[0].substr(4, requests[0].find('\0') - 4));
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->command, "status");
    EXPECT_EQ(hashed->digest, rcon::rconDigest("secret", hashed->stamp, "status"));
    // The password itself never travels.
    EXPECT_EQ(requests[0].find("secret"), std::string::npos);
    EXPECT_TRUE(resolver.lookups.isEmpty());
}

TEST_F(Exchange, ReplyFromTheServerIsShown) {
    useEntry(serverEntry());
    window->SendCommand("echo hello there");
    ASSERT_TRUE(showsLines(1));
    EXPECT_EQ(shown(), QStringList{"hello there"});
}

// The reply is too long for one datagram and makes 301 lines, the last being the count. Checking
// the total and the last line catches both a lost piece and a swapped final one.
TEST_F(Exchange, MultiDatagramReplyShownWholeInOrder) {
    useEntry(serverEntry());
    window->SendCommand("cvarlist");
    ASSERT_TRUE(showsLines(301));
    const auto lines = shown();
    EXPECT_EQ(lines.size(), 301);
    EXPECT_EQ(lines.back(), "300 cvars");
}

TEST_F(Exchange, CommandsLeaveOneAtATimeInOrder) {
    useEntry(serverEntry());
    // The loop doesn't wait for replies, so the commands pile up in the window. The numbers must
    // still come back as 0 to 49, without gaps or swaps.
    for (int i = 0; i < 50; ++i) window->SendCommand("echo " + std::to_string(i));
    ASSERT_TRUE(showsLines(50));
    QStringList expected;
    for (int i = 0; i < 50; ++i) expected.append(QString::number(i));
    EXPECT_EQ(shown(), expected);
}

TEST_F(Exchange, DatagramsFromOtherSendersAreDropped) {
    QUdpSocket intruder;
    // Port 0 lets the system pick a free port, so this socket shares the server's address but not
    // its port.
    ASSERT_TRUE(intruder.bind(kLoopback, 0));
    const auto print = fakeqw::printDatagram("intruder\n");
    // Before any request every datagram is dropped.
    sendFrom(intruder, window->nmudp.localPort(), print);

    useEntry(serverEntry());
    window->SendCommand("echo first");
    ASSERT_TRUE(showsLines(1));
    // Right address, wrong port.
    sendFrom(intruder, window->nmudp.localPort(), print);
    window->SendCommand("echo second");
    ASSERT_TRUE(showsLines(2));
    // Absence can't be waited for, so the event loop runs a little longer to give a wrongly
    // accepted datagram time to reach the pane.
    QTest::qWait(50);
    EXPECT_EQ(shown(), (QStringList{"first", "second"}));
}

TEST_F(Exchange, ReplyOfAnEarlierServerIsDroppedAfterSwitching) {
    fakeqw::FakeServer other{"secret"};
    useEntry(serverEntry());
    window->SendCommand("echo before");
    ASSERT_TRUE(showsLines(1));
    useEntry("secret@127.0.0.1:" + std::to_string(other.port()));
    window->SendCommand("echo after");
    ASSERT_TRUE(showsLines(2));
    server.sendTo(window->nmudp.localPort(), fakeqw::printDatagram("late\n"));
    QTest::qWait(50);
    EXPECT_EQ(shown(), (QStringList{"before", "after"}));
}

TEST_F(Exchange, LocalhostIsLookedUpThroughTheSystemResolver) {
    QtHostResolver systemResolver;
    TfrmMain real(services, systemResolver);
    real.cboServer->setEditText(
        QString::fromStdString("secret@localhost:" + std::to_string(server.port())));
    real.SendCommand("echo via name");
    ASSERT_TRUE(waitFor([&] { return !real.mmoOutput->lines().isEmpty(); }));
    EXPECT_EQ(real.mmoOutput->lines(), QStringList{"via name"});
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(Exchange, NamesAreLookedUpEveryTimeAndNumbersNever) {
    // The IPv6 address comes first on purpose: the commands reach the server only if the window
    // passes over it and takes the IPv4 one.
    resolver.table.insert("qw.test", {QHostAddress("::1"), kLoopback});
    for (const auto& host : {"qw.test"s, "qw.test"s, "127.1"s, "127.0.0.1"s}) {
        useEntry("secret@" + host + ":" + std::to_string(server.port()));
        window->SendCommand("echo x");
        ASSERT_TRUE(waitFor([&] { return window->settled(); }));
    }
    EXPECT_EQ(commandsReceived().size(), 4u);
    EXPECT_EQ(resolver.lookups, (QStringList{"qw.test", "qw.test"}));
    EXPECT_TRUE(services.messages.isEmpty());
}

// The resolver's table is empty here, so the lookup finds nothing. One command then costs two
// lookups but gives a single message, and no destination is recorded.
TEST_F(Exchange, UnresolvableHostIsTriedTwiceThenInvalid) {
    useEntry("secret@nowhere.test:27500");
    window->SendCommand("status");
    ASSERT_TRUE(waitFor([&] { return !services.messages.isEmpty(); }));
    EXPECT_EQ(resolver.lookups, (QStringList{"nowhere.test", "nowhere.test"}));
    EXPECT_EQ(services.messages, QStringList{"Invalid Server Address"});
    EXPECT_FALSE(window->exchange().lastDestination());
}

TEST_F(Exchange, NullAndBroadcastAddressesAreInvalid) {
    for (const auto& host : {"0.0.0.0"s, "0"s, "255.255.255.255"s}) {
        useEntry("secret@" + host + ":27500");
        window->SendCommand("status");
        ASSERT_TRUE(waitFor([&] { return window->settled(); }));
    }
    // Only the broadcast address, which inet_aton can't tell from a failure, is looked up.
    EXPECT_EQ(resolver.lookups, (QStringList{"255.255.255.255", "255.255.255.255"}));
    EXPECT_EQ(services.messages, QStringList(3, "Invalid Server Address"));
}

// Answers only once `gate` holds (or after a bound), polling on the event loop.
class GatedResolver : public HostResolver {
  public:
    explicit GatedResolver(std::function<bool()> gate) : gate_(std::move(gate)) {}
    void lookupHost(const QString&, Done done) override {
        // The timer has no parent and frees itself after answering. Its callback uses this
        // resolver, so the resolver must outlive a pending lookup.
        auto* poll = new QTimer;
        const QDeadlineTimer bound(5000);
        QObject::connect(poll, &QTimer::timeout, [this, poll, bound, done] {
            if (!gate_() && !bound.hasExpired()) return;
            // Stop before calling `done`: deleteLater only takes effect back in the event loop,
            // and a timer still running could answer a second time if `done` lets events through.
            poll->stop();
            poll->deleteLater();
            done({kLoopback});
        });
        poll->start(5);
    }

  private:
    std::function<bool()> gate_;
};

TEST_F(Exchange, RepliesAreShownWhileALookupIsPending) {
    // The gate needs the window and the window needs the resolver, so the gate captures this
    // pointer by reference and stays shut until it is set below.
    TfrmMain* sender = nullptr;
    GatedResolver gated([&] { return sender && sender->mmoOutput->lines().size() >= 2; });
    TfrmMain gatedWindow(services, gated);
    sender = &gatedWindow;
    const auto port = std::to_string(server.port());
    // A numeric address needs no lookup, so "early" passes the gated resolver by. It also makes
    // the server a known sender, which lets the unasked datagram in later.
    gatedWindow.cboServer->setEditText(QString::fromStdString("secret@127.0.0.1:" + port));
    gatedWindow.SendCommand("echo early");
    ASSERT_TRUE(waitFor([&] { return gatedWindow.mmoOutput->lines().size() == 1; }));
    gatedWindow.cboServer->setEditText(QString::fromStdString("secret@gated.test:" + port));
    gatedWindow.SendCommand("echo late");
    // The lookup answers only once this unasked datagram has been shown.
    server.sendTo(gatedWindow.nmudp.localPort(), fakeqw::printDatagram("meanwhile\n"));
    ASSERT_TRUE(waitFor([&] { return gatedWindow.mmoOutput->lines().size() >= 3; }));
    EXPECT_EQ(gatedWindow.mmoOutput->lines(), (QStringList{"early", "meanwhile", "late"}));
}

TEST_F(Exchange, UnusableEntrySendsNothingAndSaysNothing) {
    // In turn: nothing at all, no password, no port, and a colon inside the password. SendCommand
    // still returns true for them; false is kept for refusals such as a bad port or an overlong
    // command.
    for (const auto& entry : {""s, "127.0.0.1:1"s, "pw@127.0.0.1"s, "p:w@127.0.0.1:1"s}) {
        useEntry(entry);
        EXPECT_TRUE(window->SendCommand("status"));
    }
    EXPECT_FALSE(window->exchange().lastDestination());
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(Exchange, PasswordChangeSendsTheOldPasswordThenUsesTheNew) {
    useEntry(serverEntry());
    window->SendCommand("rcon_password fresh");
    // The entry already holds the new password when SendCommand returns, before any reply is
    // waited for. The next command therefore picks it up without further steps.
    EXPECT_EQ(window->cboServer->currentText().toStdString(), serverEntry("fresh"));
    window->SendCommand("echo ok");
    ASSERT_TRUE(waitFor([&] { return shown().contains("ok"); }));
    EXPECT_EQ(commandsReceived(), (std::vector<std::string>{"rcon_password fresh", "echo ok"}));
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(Exchange, RefusedPasswordChangeChangesNothing) {
    // 70000 is above 65535, the highest port number. The change is refused before the entry is
    // touched, so the box keeps its old text.
    useEntry("secret@127.0.0.1:70000");
    EXPECT_FALSE(window->SendCommand("rcon_password new"));
    EXPECT_EQ(window->cboServer->currentText(), "secret@127.0.0.1:70000");
    useEntry(serverEntry());
    // Here the entry is usable, so the refusal comes from the command itself: 14 characters of
    // "rcon_password " plus 240 make 254.
    EXPECT_FALSE(window->SendCommand("rcon_password " + std::string(240, 'n')));
    EXPECT_EQ(window->cboServer->currentText().toStdString(), serverEntry());
    ASSERT_TRUE(waitFor([&] { return services.errors.size() == 2; }));
    EXPECT_EQ(services.errors[0], "'70000' is not a valid port number.");
    EXPECT_FALSE(window->exchange().lastDestination());
}

TEST_F(Exchange, WrongPasswordIsAskedAboutThenTheBadPasswordPath) {
    useEntry(serverEntry("wrong"));
    window->SendCommand("status");
    ASSERT_TRUE(waitFor([&] { return !services.exits.isEmpty(); }));
    // The hashed form twice, past the server's rate window, then the question; No.
    EXPECT_EQ(commandsReceived(), (std::vector<std::string>{"status", "status"}));
    EXPECT_EQ(services.questions, QStringList{QString::fromStdString(plainTextQuestion(
                                      "127.0.0.1:" + std::to_string(server.port())))});
    // The command went out twice, yet the refusal is shown only once.
    EXPECT_EQ(shown(), QStringList{"Bad rcon_password."});
    EXPECT_EQ(services.messages, QStringList{"Bad Rcon Password"});
    EXPECT_EQ(services.exits, QList<int>{0});
}

TEST_F(Exchange, OverflowShowsTheFirstThousandLinesAndSkipsThePasswordTest) {
    useEntry(serverEntry());
    window->SendCommand("lines 1001");
    ASSERT_TRUE(waitFor([&] { return services.messages.contains("Parse Overflow"); }));
    const auto lines = shown();
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_EQ(lines.back(), "line 1000");
}

// The hex digits are the bytes the server sends back: ffffffff is the marker, 6e is the letter n
// that starts a print, and 41 42 is "AB". The first two replies have no text and must not leave
// blank lines.
TEST_F(Exchange, ShortAndMalformedRepliesShowOnlyTheirText) {
    useEntry(serverEntry());
    // Marker only; an empty print; text without a terminator; then a plain reply.
    for (const auto* raw : {"raw ffffffff", "raw ffffffff6e00", "raw ffffffff6e4142", "echo end"})
        window->SendCommand(raw);
    ASSERT_TRUE(waitFor([&] { return shown().contains("end"); }));
    EXPECT_EQ(shown(), (QStringList{"AB", "end"}));
}

class Boxes : public Exchange {
  protected:
    // Opens the overflow box, held open as a modal box would be, and runs `inside` in it.
    void overflowThen(std::function<void()> inside) {
        services.boxMs = 300;
        services.whileOpen = std::move(inside);
        useEntry(serverEntry());
        window->SendCommand("lines 1001");
        ASSERT_TRUE(waitFor([&] { return services.messages.contains("Parse Overflow"); }));
        // `inside` usually captures the test's locals by reference, so wait for the box to close
        // before returning to checks that read them.
        ASSERT_TRUE(waitFor([&] { return services.boxesOpen == 0; }));
    }
    void unasked(const std::string& datagram) {
        server.sendTo(window->nmudp.localPort(), datagram);
    }
    // Lets the window work from inside the box.
    static void spin(int ms) { QTest::qWait(ms); }
};

TEST_F(Boxes, TwoOverflowsLeaveOneBoxOpenAndTheLinesComeOn) {
    int linesInside = 0;
    overflowThen([&] {
        // A single datagram of 1001 newlines is 1001 empty lines. The cap applies per reply, so
        // 1000 of them join the 1000 already shown, making 2000, and the second overflow adds no
        // box.
        unasked(fakeqw::printDatagram(std::string(1001, '\n')));
        waitFor([&] { return shown().size() >= 2000; });
        linesInside = static_cast<int>(shown().size());
    });
    EXPECT_EQ(linesInside, 2000);
    EXPECT_EQ(services.mostBoxesOpen, 1);
    EXPECT_EQ(services.messages, QStringList{"Parse Overflow"});
}

// With one request at a time, a refusal that comes with nothing in flight is late or forged.
TEST_F(Boxes, RefusalWithNothingInFlightIsOnlyALine) {
    useEntry(serverEntry());
    window->SendCommand("echo before");
    ASSERT_TRUE(waitFor([&] { return shown().contains("before"); }));
    // The reply being shown isn't enough; the window must also have settled, or the refusal below
    // could be taken as the answer to a request still in flight.
    ASSERT_TRUE(waitFor([&] { return window->settled(); }));
    // The `s` suffix keeps the trailing NUL, which a plain literal converted to std::string would
    // lose.
    unasked("\xFF\xFF\xFF\xFFnBad rcon_password.\n\0"s);
    ASSERT_TRUE(waitFor([&] { return shown().contains("Bad rcon_password."); }));
    window->SendCommand("echo after");
    ASSERT_TRUE(waitFor([&] { return shown().contains("after"); }));
    EXPECT_TRUE(services.messages.isEmpty());
    EXPECT_TRUE(services.exits.isEmpty());
}

// The second field of statm is the number of resident pages, which the page size turns into bytes.
// It exists only on Linux; if it can't be read the result is 0.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(Boxes, FloodFromAnotherPortWhileABoxIsOpenTakesNoMemory) {
    // `queued` starts at 1 so that the check for 0 fails if the code inside the box never ran.
    std::size_t before = 0, after = 0, queued = 1;
    overflowThen([&] {
        before = residentBytes();
        QUdpSocket intruder;
        intruder.bind(kLoopback, 0);
        const auto print = fakeqw::printDatagram(std::string(1400, 'f'));
        for (int i = 0; i < 200'000; ++i) {
            sendFrom(intruder, window->nmudp.localPort(), print);
            if (i % 500 == 0) QCoreApplication::processEvents();
        }
        spin(50);
        queued = window->exchange().queuedBytes();
        after = residentBytes();
    });
    EXPECT_EQ(queued, 0u);
    // The flood carries over 280 million bytes (200,000 times 1400), so keeping even a quarter of
    // it would break the limit of 64 MiB.
    EXPECT_LT(after, before + (64u << 20));
    window->SendCommand("echo still here");
    ASSERT_TRUE(waitFor([&] { return shown().contains("still here"); }));
}

TEST_F(Exchange, FloodFromTheServerBeyondTheBoundSaysHowManyWereDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a receive buffer beyond the system's cap";
    useEntry(serverEntry());
    window->SendCommand("echo ready");
    ASSERT_TRUE(showsLines(1));
    // Big datagrams of short text: the queue counts bytes, the pane only gets "x".
    const auto big = fakeqw::printDatagram("x") + std::string(60'000, '\0');
    constexpr int kSent = 320;
    // Sent while the window's loop is not running, so they pile up unread.
    for (int i = 0; i < kSent; ++i) server.sendTo(window->nmudp.localPort(), big);
    // Whole datagrams that fit within the queue's byte bound; the division rounds down.
    const auto kept = static_cast<int>(rcon::kMaxQueuedDatagramBytes / big.size());
    const QRegularExpression droppedLine(R"(\[(\d+) datagrams dropped\])");
    ASSERT_TRUE(waitFor([&] { return droppedLine.match(shown().back()).hasMatch(); }, 30000));
    const auto dropped = droppedLine.match(shown().back()).captured(1).toInt();
    // Two lines aren't flood text: "ready" at the start and the dropped count at the end.
    const auto delivered = static_cast<int>(shown().size()) - 2;
    EXPECT_LE(delivered, kept);
    // The sum is checked only from above, and the count has a slack of five, because the system
    // itself may discard some datagrams before the window sees them.
    EXPECT_GE(dropped, kSent - kept - 5);
    EXPECT_LE(delivered + dropped, kSent);
}

}  // namespace

namespace {

struct BurstCase {
    const char* name;
    int count;
    int size;
};

class Bursts : public Exchange, public testing::WithParamInterface<BurstCase> {};

// What the pane must show for a command: the fake server's own datagrams, split.
QStringList expectedLines(const std::string& command) {
    // `answer` gets a local variable and not a literal, as the server's password is something a
    // command can change.
    std::string password = "secret";
    QStringList lines;
    for (const auto& datagram : fakeqw::answer(password, rcon::buildRequest("secret", command)))
        for (const auto line : rcon::replyToLines(datagram).lines)
            lines.append(QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size())));
    return lines;
}

TEST_P(Bursts, AreShownWholeAndInOrder) {
    const auto command =
        "burst " + std::to_string(GetParam().count) + " " + std::to_string(GetParam().size);
    const auto expected = expectedLines(command);
    useEntry(serverEntry());
    window->SendCommand(command);
    // The result is ignored on purpose: after a timeout the comparison below still runs and shows
    // which lines are missing. The block count only decides when to stop waiting.
    waitFor([&] { return window->mmoOutput->document()->blockCount() >= expected.size(); }, 60000);
    EXPECT_EQ(shown(), expected);
}

const BurstCase kBurstCases[] = {
    {"Datagrams1400", 2000, 1400},
    {"Datagrams8000", 200, 8000},
};

// The last argument names the cases, giving
// BackToBack/Bursts.AreShownWholeAndInOrder/Datagrams1400. GoogleTest wants such names unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(BackToBack, Bursts, testing::ValuesIn(kBurstCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
