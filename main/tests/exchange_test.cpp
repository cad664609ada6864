#include <QDeadlineTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "main/frmmain.hpp"
#include "rcon/port.hpp"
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

    fakeqw::FakeServer server{"secret"};
    FakeServices services;
    FakeResolver resolver;
    std::unique_ptr<TfrmMain> window;
};

TEST_F(Exchange, RequestArrivesAsExactly256Bytes) {
    useEntry(serverEntry());
    window->SendCommand("status");
    ASSERT_TRUE(server.waitForRequests(1, milliseconds(5000)));
    auto expected = "\xFF\xFF\xFF\xFFrcon secret status"s;
    expected.resize(256, '\0');
    EXPECT_EQ(server.requests().front(), expected);
    EXPECT_TRUE(resolver.lookups.isEmpty());
}

TEST_F(Exchange, ReplyFromTheServerIsShown) {
    useEntry(serverEntry());
    window->SendCommand("echo hello there");
    ASSERT_TRUE(waitFor([&] { return !window->mmoOutput->lines().isEmpty(); }));
    EXPECT_EQ(window->mmoOutput->lines(), QStringList{"hello there"});
}

TEST_F(Exchange, MultiDatagramReplyShownWholeInOrder) {
    useEntry(serverEntry());
    window->SendCommand("cvarlist");
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().size() >= 301; }));
    const auto lines = window->mmoOutput->lines();
    EXPECT_EQ(lines.size(), 301);
    EXPECT_EQ(lines.back(), "300 cvars");
}

TEST_F(Exchange, DatagramsFromOtherSendersAreDropped) {
    QUdpSocket intruder;
    ASSERT_TRUE(intruder.bind(kLoopback, 0));
    const auto print = fakeqw::printDatagram("intruder\n");
    // Before any request every datagram is dropped.
    sendFrom(intruder, window->nmudp.localPort(), print);

    useEntry(serverEntry());
    window->SendCommand("echo first");
    ASSERT_TRUE(waitFor([&] { return !window->mmoOutput->lines().isEmpty(); }));
    // Right address, wrong port.
    sendFrom(intruder, window->nmudp.localPort(), print);
    window->SendCommand("echo second");
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().size() >= 2; }));
    QTest::qWait(50);
    EXPECT_EQ(window->mmoOutput->lines(), (QStringList{"first", "second"}));
}

TEST_F(Exchange, ReplyOfAnEarlierServerIsDroppedAfterSwitching) {
    fakeqw::FakeServer other{"secret"};
    useEntry(serverEntry());
    window->SendCommand("echo before");
    ASSERT_TRUE(waitFor([&] { return !window->mmoOutput->lines().isEmpty(); }));
    useEntry("secret@127.0.0.1:" + std::to_string(other.port()));
    window->SendCommand("echo after");
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().size() >= 2; }));
    server.sendTo(window->nmudp.localPort(), fakeqw::printDatagram("late\n"));
    QTest::qWait(50);
    EXPECT_EQ(window->mmoOutput->lines(), (QStringList{"before", "after"}));
}

TEST_F(Exchange, LocalhostIsLookedUpThroughTheSystemResolver) {
    QtHostResolver systemResolver;
    TfrmMain real(services, systemResolver);
    real.cboServer->setEditText(
        QString::fromStdString("secret@localhost:" + std::to_string(server.port())));
    real.SendCommand("echo via name");
    ASSERT_TRUE(server.waitForRequests(1, milliseconds(5000)));
    EXPECT_TRUE(services.messages.isEmpty());
    ASSERT_TRUE(waitFor([&] { return !real.mmoOutput->lines().isEmpty(); }));
    EXPECT_EQ(real.mmoOutput->lines(), QStringList{"via name"});
}

TEST_F(Exchange, NamesAreLookedUpEveryTimeAndNumbersNever) {
    resolver.table.insert("qw.test", {QHostAddress("::1"), kLoopback});
    for (const auto& host : {"qw.test"s, "qw.test"s, "127.1"s, "127.0.0.1"s}) {
        useEntry("secret@" + host + ":" + std::to_string(server.port()));
        window->SendCommand("echo x");
    }
    ASSERT_TRUE(server.waitForRequests(4, milliseconds(5000)));
    EXPECT_EQ(resolver.lookups, (QStringList{"qw.test", "qw.test"}));
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(Exchange, UnresolvableHostIsTriedTwiceThenInvalid) {
    useEntry("secret@nowhere.test:27500");
    window->SendCommand("status");
    EXPECT_EQ(resolver.lookups, (QStringList{"nowhere.test", "nowhere.test"}));
    EXPECT_EQ(services.messages, QStringList{"Invalid Server Address"});
    EXPECT_FALSE(window->nmudp.lastDestination());
}

TEST_F(Exchange, NullAndBroadcastAddressesAreInvalid) {
    for (const auto& host : {"0.0.0.0"s, "0"s, "255.255.255.255"s}) {
        useEntry("secret@" + host + ":27500");
        window->SendCommand("status");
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
        auto* poll = new QTimer;
        const QDeadlineTimer bound(5000);
        QObject::connect(poll, &QTimer::timeout, [this, poll, bound, done] {
            if (!gate_() && !bound.hasExpired()) return;
            poll->stop();
            poll->deleteLater();
            done({kLoopback});
        });
        poll->start(5);
    }

  private:
    std::function<bool()> gate_;
};

TEST_F(Exchange, RepliesAreHandledWhileALookupIsPending) {
    TfrmMain* sender = nullptr;
    GatedResolver gated([&] { return sender && !sender->mmoOutput->lines().isEmpty(); });
    TfrmMain gatedWindow(services, gated);
    sender = &gatedWindow;
    const auto port = std::to_string(server.port());
    gatedWindow.cboServer->setEditText(QString::fromStdString("secret@127.0.0.1:" + port));
    gatedWindow.SendCommand("echo early");
    // The lookup answers only after the reply to the first command has been shown.
    gatedWindow.cboServer->setEditText(QString::fromStdString("secret@gated.test:" + port));
    gatedWindow.SendCommand("echo late");
    EXPECT_EQ(gatedWindow.mmoOutput->lines(), QStringList{"early"});
    ASSERT_TRUE(waitFor([&] { return gatedWindow.mmoOutput->lines().size() >= 2; }));
    EXPECT_EQ(gatedWindow.mmoOutput->lines(), (QStringList{"early", "late"}));
}

TEST_F(Exchange, UnusableEntrySendsNothingAndSaysNothing) {
    for (const auto& entry : {""s, "127.0.0.1:1"s, "pw@127.0.0.1"s, "p:w@127.0.0.1:1"s}) {
        useEntry(entry);
        window->SendCommand("status");
    }
    EXPECT_FALSE(window->nmudp.lastDestination());
    EXPECT_TRUE(services.messages.isEmpty());
}

TEST_F(Exchange, PasswordChangeSendsTheOldPasswordThenUsesTheNew) {
    useEntry(serverEntry());
    window->SendCommand("rcon_password fresh");
    EXPECT_EQ(window->cboServer->currentText().toStdString(), serverEntry("fresh"));
    window->SendCommand("echo ok");
    ASSERT_TRUE(server.waitForRequests(2, milliseconds(5000)));
    const auto requests = server.requests();
    EXPECT_TRUE(requests[0].starts_with("\xFF\xFF\xFF\xFFrcon secret rcon_password fresh\0"s));
    EXPECT_TRUE(requests[1].starts_with("\xFF\xFF\xFF\xFFrcon fresh echo ok\0"s));
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().contains("ok"); }));
}

TEST_F(Exchange, PortErrorsRaiseWithTheRewriteDone) {
    useEntry("secret@127.0.0.1:70000");
    EXPECT_THROW(window->SendCommand("rcon_password new"), rcon::ConvertError);
    EXPECT_EQ(window->cboServer->currentText(), "new@127.0.0.1:70000");
    EXPECT_FALSE(window->nmudp.lastDestination());
}

TEST_F(Exchange, BadPasswordShowsTheLineThenTheBoxThenExits) {
    useEntry(serverEntry("wrong"));
    window->SendCommand("status");
    ASSERT_TRUE(waitFor([&] { return !services.exits.isEmpty(); }));
    EXPECT_EQ(window->mmoOutput->lines(), QStringList{"Bad rcon_password."});
    EXPECT_EQ(services.messages, QStringList{"Bad Rcon Password"});
    EXPECT_EQ(services.exits, QList<int>{0});
}

TEST_F(Exchange, OverflowShowsTheFirstThousandLinesAndSkipsThePasswordTest) {
    useEntry(serverEntry());
    window->SendCommand("lines 1001");
    ASSERT_TRUE(waitFor([&] { return services.messages.contains("Parse Overflow"); }));
    const auto lines = window->mmoOutput->lines();
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_EQ(lines.back(), "line 1000");
}

TEST_F(Exchange, ShortAndMalformedRepliesShowOnlyTheirText) {
    useEntry(serverEntry());
    // Marker only; an empty print; text without a terminator; then a plain reply.
    for (const auto* raw : {"raw ffffffff", "raw ffffffff6e00", "raw ffffffff6e4142", "echo end"})
        window->SendCommand(raw);
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().contains("end"); }));
    EXPECT_EQ(window->mmoOutput->lines(), (QStringList{"AB", "end"}));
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
    waitFor([&] { return window->mmoOutput->document()->blockCount() >= expected.size(); }, 60000);
    EXPECT_EQ(window->mmoOutput->lines(), expected);
}

const BurstCase kBurstCases[] = {
    {"Datagrams1400", 2000, 1400},
    {"Datagrams8000", 200, 8000},
};

INSTANTIATE_TEST_SUITE_P(BackToBack, Bursts, testing::ValuesIn(kBurstCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exchange, FloodFromAnotherPortShowsNothing) {
    useEntry(serverEntry());
    window->SendCommand("echo before");
    ASSERT_TRUE(waitFor([&] { return !window->mmoOutput->lines().isEmpty(); }));
    QUdpSocket intruder;
    ASSERT_TRUE(intruder.bind(kLoopback, 0));
    const auto print = fakeqw::printDatagram("flood\n");
    for (int i = 0; i < 20000; ++i) sendFrom(intruder, window->nmudp.localPort(), print);
    window->SendCommand("echo after");
    ASSERT_TRUE(waitFor([&] { return window->mmoOutput->lines().size() >= 2; }, 30000));
    EXPECT_EQ(window->mmoOutput->lines(), (QStringList{"before", "after"}));
}

}  // namespace
