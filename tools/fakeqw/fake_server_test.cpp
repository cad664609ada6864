/*
 * Tests a fake game server that takes rcon and status datagrams, in three layers. The first calls
 * answer() on plain strings, where the password passed in by reference is the state that carries
 * over. The second drives a Responder with chosen settings and with arrival times made by at(), so
 * time limits are checked without waiting. The third runs a FakeServer on loopback UDP and talks
 * to it through Client. Order matters within a test wherever a changed password, a rate window or
 * a packet count carries over from one request to the next. Where no reply shows that a request
 * was handled, waitForRequests() comes before the counts are read.
 */
#include "tools/fakeqw/fake_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "rcon/hashed.hpp"

namespace {

using namespace std::string_literals;

// What a client puts on the wire: always 256 bytes, zero-padded.
std::string rconRequest(std::string_view password, std::string_view command) {
    std::string out = "\xff\xff\xff\xffrcon "s;
    out.append(password).append(" ").append(command);
    // Pads a short request and would also cut a long one. The marker and "rcon " take 9 bytes and
    // "secret" with its blank 7, which leaves 240 for the command.
    out.resize(256, '\0');
    return out;
}

// As the round trip test compares it, print("hello\n") is four 0xff bytes, 'n', the text and a
// closing NUL, 12 bytes in all.
std::string print(std::string_view text) {
    return fakeqw::printDatagram(text);
}

// One request and the exact datagrams it must produce, in order. An empty expected list means that
// the request gets no answer. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> expected;
};

// Keeps the test names readable instead of a hex dump of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class AnswerTest : public testing::TestWithParam<Case> {};

TEST_P(AnswerTest, GivesTheExpectedDatagrams) {
    // A named, modifiable string, because answer() may write a new password into it.
    std::string password = "secret";
    EXPECT_EQ(fakeqw::answer(password, GetParam().request), GetParam().expected);
}

// The literals that hold or end in a NUL need the s suffix: a plain literal turned into a
// std::string would stop at the first NUL. The hashed case is stamped from the real clock, since
// answer() is given no time to compare with.
INSTANTIATE_TEST_SUITE_P(
    Commands, AnswerTest,
    testing::Values(
        Case{"Echo", rconRequest("secret", "echo hello there"), {print("hello there\n")}},
        Case{"WrongPassword", rconRequest("nope", "echo hi"), {print("Bad rcon_password.\n")}},
        Case{"EmptyCommand", rconRequest("secret", ""), {"\xff\xff\xff\xffn\0"s}},
        Case{"NoBlankAfterPassword", "\xff\xff\xff\xffrcon secret"s, {print("")}},
        Case{"Unknown",
             rconRequest("secret", "frobnicate now"),
             {print("Unknown command \"frobnicate\"\n")}},
        Case{"Lines", rconRequest("secret", "lines 3"), {print("line 1\nline 2\nline 3\n")}},
        Case{"Raw", rconRequest("secret", "raw ffffffff6e41"), {"\xff\xff\xff\xffnA"s}},
        Case{"Hashed",
             rcon::buildHashedRequest("secret", "echo hashed", std::time(nullptr)),
             {print("hashed\n")}},
        Case{"NotRcon", "\xff\xff\xff\xffping\0"s, {}},
        Case{"NoMarker", "rcon secret echo hi"s, {}}, Case{"Short", "\xff\xff"s, {}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Four marker bytes, 'n' and the NUL make six. Checking the size by itself catches a lost closing
// NUL even if the expected literal in the table lost it too.
TEST(Answer, EmptyCommandIsSixBytes) {
    std::string password = "secret";
    const auto out = fakeqw::answer(password, rconRequest("secret", ""));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 6u);
}

// The three requests share one password variable, so their order is the test: the change is
// accepted under the old password, after which the old one is refused and the new one works.
TEST(Answer, RconPasswordTakesEffectForTheNextRequest) {
    std::string password = "secret";
    EXPECT_EQ(fakeqw::answer(password, rconRequest("secret", "rcon_password newpw")),
              std::vector{print("")});
    EXPECT_EQ(password, "newpw");
    EXPECT_EQ(fakeqw::answer(password, rconRequest("secret", "echo x")),
              std::vector{print("Bad rcon_password.\n")});
    EXPECT_EQ(fakeqw::answer(password, rconRequest("newpw", "echo x")), std::vector{print("x\n")});
}

// The blank inside the new password is kept, while the zero padding that follows it in the request
// must not become part of it.
TEST(Answer, RconPasswordTakesTheWholeRest) {
    std::string password = "secret";
    fakeqw::answer(password, rconRequest("secret", "rcon_password two words"));
    EXPECT_EQ(password, "two words");
}

TEST(Answer, CvarlistComesInSeveralWholeLineDatagrams) {
    std::string password = "secret";
    const auto out = fakeqw::answer(password, rconRequest("secret", "cvarlist"));
    ASSERT_GT(out.size(), 1u);
    std::size_t lines = 0;
    for (const auto& d : out) {
        // The chunk limit applies to the text, and the marker, 'n' and NUL come on top of it.
        EXPECT_LE(d.size(), fakeqw::kCvarlistChunk + fakeqw::kPrintOverhead);
        // Fatal, because the checks below index from the end and would read outside a shorter
        // string.
        ASSERT_GE(d.size(), fakeqw::kPrintOverhead);
        EXPECT_EQ(d.substr(0, 5), "\xff\xff\xff\xffn");
        EXPECT_EQ(d.back(), '\0');
        // The first NUL is the last byte, so the text itself holds none.
        EXPECT_EQ(d.find('\0'), d.size() - 1);
        // The byte before the NUL is a line feed, which shows that the list is split between lines
        // and not inside one.
        EXPECT_EQ(d[d.size() - 2], '\n');
        lines += static_cast<std::size_t>(std::count(d.begin(), d.end(), '\n'));
    }
    EXPECT_GE(lines, 290u);
}

TEST(Answer, BurstDatagramsHaveExactSizeAndNumberedLines) {
    // 64 and 65000 are the two ends of the accepted range; the next test has 63 and 65001 refused.
    for (const std::size_t size : {64u, 100u, 1400u, 65000u}) {
        std::string password = "secret";
        const auto out =
            fakeqw::answer(password, rconRequest("secret", "burst 3 " + std::to_string(size)));
        ASSERT_EQ(out.size(), 3u) << size;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].size(), size);
            // The size asked for covers the whole datagram, NUL included. For 64 bytes the NUL is
            // at index 63 and the last line feed at 62.
            EXPECT_EQ(out[i].find('\0'), size - 1);
            // Datagrams and lines are both numbered from 1, so the second datagram's text begins
            // with "b2.1 ", right after the five bytes of marker and 'n'.
            const std::string first = "b" + std::to_string(i + 1) + ".1 ";
            EXPECT_EQ(out[i].substr(5, first.size()), first);
            EXPECT_EQ(out[i][size - 2], '\n');
        }
    }
}

TEST(Answer, BurstOutOfRangeGetsUsage) {
    std::string password = "secret";
    // One size below the range, one above it, a count of zero and an argument that is no number.
    // Each must give a single datagram with the usage text instead of a burst.
    for (const char* cmd : {"burst 2 63", "burst 2 65001", "burst 0 100", "burst x"}) {
        const auto out = fakeqw::answer(password, rconRequest("secret", cmd));
        ASSERT_EQ(out.size(), 1u) << cmd;
        EXPECT_NE(out[0].find("usage"), std::string::npos) << cmd;
    }
}

TEST(Answer, LinesStopAtTheDatagramCap) {
    std::string password = "secret";
    const auto out = fakeqw::answer(password, rconRequest("secret", "lines 1000000"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_LE(out[0].size(), fakeqw::kMaxDatagram);
    EXPECT_GT(out[0].size(), fakeqw::kMaxDatagram - 20);
    EXPECT_EQ(out[0][out[0].size() - 2], '\n');
}

TEST(Answer, EmptyServerPasswordRefusesEverything) {
    std::string password;
    EXPECT_EQ(fakeqw::answer(password, rconRequest("", "echo x")),
              std::vector{print("Bad rcon_password.\n")});
}

// A plain client socket on 127.0.0.1 with bounded receives.
class Client {
  public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname() then reads back which
    // one. The number has to be known before anything is sent, because a test may ask the server
    // to send to this client unprompted.
    Client() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Client() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

    void send(std::uint16_t to, const std::string& bytes) {
        const sockaddr_in addr = loopback(to);
        // A fatal assertion leaves this helper but not the test that called it, so after a failed
        // send the test goes on and its next receive runs into the time limit.
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Every datagram in one system call, so that they reach the server together.
    void sendBurst(std::uint16_t to, const std::vector<std::string>& datagrams) {
        sockaddr_in addr = loopback(to);
        // Both vectors get their full size up front, because the message headers point into parts
        // and a later reallocation would leave those pointers dangling.
        std::vector<iovec> parts(datagrams.size());
        std::vector<mmsghdr> messages(datagrams.size());
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            // An iovec has no const form, hence the cast; sending only reads the bytes.
            parts[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
            messages[i].msg_hdr.msg_name = &addr;
            messages[i].msg_hdr.msg_namelen = sizeof addr;
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // The call returns how many messages were sent, which can be fewer than asked for, so the
        // count is compared and not just the sign.
        ASSERT_EQ(::sendmmsg(fd_, messages.data(), static_cast<unsigned>(messages.size()), 0),
                  static_cast<int>(messages.size()));
    }

    // False if nothing came within the bound.
    bool receive(std::string& out, int timeoutMs = 2000) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout gives 0 and an error -1, and both count as nothing received.
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        // Larger than the biggest UDP payload over IPv4, so a datagram is not cut short and its
        // size can be compared exactly.
        std::string buffer(65536, '\0');
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0) return false;
        out.assign(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }

  private:
    // Port and address go in network byte order. Port 0 is of use for binding only, where it asks
    // for a free port.
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(FakeServer, RoundTripOverLoopback) {
    fakeqw::FakeServer server("secret");
    ASSERT_NE(server.port(), 0);
    Client client;

    const std::string request = rconRequest("secret", "echo round trip");
    client.send(server.port(), request);
    std::string reply;
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(reply, print("round trip\n"));
    // Waits for the record itself before reading it, instead of taking the reply as proof that it
    // has been written.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(2)));
    EXPECT_EQ(server.requests(), std::vector{request});

    // Split output arrives as the same datagrams answer() builds, in order.
    std::string password = "secret";
    // answer() runs here on a password of its own and serves as the reference for what the server
    // must send.
    const auto expected = fakeqw::answer(password, rconRequest("secret", "cvarlist"));
    client.send(server.port(), rconRequest("secret", "cvarlist"));
    for (const auto& want : expected) {
        ASSERT_TRUE(client.receive(reply));
        EXPECT_EQ(reply, want);
    }

    // Not rcon: recorded, never answered.
    client.send(server.port(), "\xff\xff\xff\xffping"s);
    // The echo, the cvarlist and this ping make three. The count is the one sign that the ping
    // arrived, as it gets no reply.
    ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(2)));
    // A short bound, because the test waits it out in full whenever it passes.
    EXPECT_FALSE(client.receive(reply, 100));

    client.send(server.port(), rconRequest("secret", "rcon_password other"));
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(server.password(), "other");

    // Sent without a request, to the port the client's constructor read back.
    server.sendTo(client.port(), "\xff\xff\xff\xffnhello\n\0"s);
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(reply, print("hello\n"));
}

TEST(FakeServer, WaitForRequestsTimesOut) {
    fakeqw::FakeServer server("secret");
    EXPECT_FALSE(server.waitForRequests(1, std::chrono::milliseconds(20)));
}

// The rules alone, with both clocks in the test's hands.

using namespace std::chrono_literals;
using fakeqw::Counts;
using fakeqw::Crypt;
using fakeqw::Outcome;
using fakeqw::Responder;
using fakeqw::Settings;

// The wall clock time that hashed requests are checked against. It is separate from the steady
// clock, which drives the rate and flood limits.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint32_t kLoopback = 0x7f000001;
const std::string kStatusQuery = "\xff\xff\xff\xffstatus\n"s;

// Only the steady time moves with the argument; the wall time stays at kNow, so a request from
// hashed() does not grow stale even at(1h). The hour added keeps at(0ms) away from the clock's
// zero point, and the gap between two arrivals is the difference of their arguments.
fakeqw::Arrival at(std::chrono::milliseconds after, std::uint32_t sender = kLoopback) {
    return {kNow, std::chrono::steady_clock::time_point{} + 1h + after, sender};
}

std::string hashed(std::string_view command, std::int64_t when = kNow,
                   std::string_view password = "secret") {
    return rcon::buildHashedRequest(password, command, when);
}

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid.
const std::string& badPassword() {
    static const std::string datagram = print(fakeqw::kBadPassword);
    return datagram;
}

struct CryptCase {
    const char* name;
    Crypt crypt;
    bool hashedForm;
    Outcome outcome;
};

void PrintTo(const CryptCase& c, std::ostream* os) {
    *os << c.name;
}

class CryptTest : public testing::TestWithParam<CryptCase> {};

TEST_P(CryptTest, RunsOrRefusesTheForm) {
    const auto& c = GetParam();
    // A new Responder for each case with only the crypt mode set; the other settings keep their
    // defaults.
    Responder responder({.crypt = c.crypt});
    const auto request = c.hashedForm ? hashed("echo x") : rconRequest("secret", "echo x");
    const auto handled = responder.handle(request, at(0ms));
    EXPECT_EQ(handled.outcome, c.outcome);
    EXPECT_EQ(handled.replies,
              std::vector{c.outcome == Outcome::Run ? print("x\n") : badPassword()});
}

// The password is right in all six cases, so a refusal comes from the form alone. It is answered
// with the same text as a wrong password.
INSTANTIATE_TEST_SUITE_P(
    Forms, CryptTest,
    testing::Values(CryptCase{"PlainEither", Crypt::Either, false, Outcome::Run},
                    CryptCase{"HashedEither", Crypt::Either, true, Outcome::Run},
                    CryptCase{"PlainHashedOnly", Crypt::HashedOnly, false, Outcome::Refused},
                    CryptCase{"HashedHashedOnly", Crypt::HashedOnly, true, Outcome::Run},
                    CryptCase{"PlainPlainOnly", Crypt::PlainOnly, false, Outcome::Run},
                    CryptCase{"HashedPlainOnly", Crypt::PlainOnly, true, Outcome::Refused}),
    [](const testing::TestParamInfo<CryptCase>& info) { return std::string(info.param.name); });

// The smallest 64-bit time is included because subtracting it from kNow overflows a signed 64-bit
// value: a check that takes the plain difference could wrap and accept it.
TEST(Responder, RefusesAWrongPasswordATamperedCommandOrAWildTime) {
    std::string tampered = hashed("echo x");
    // The replacement has the same length, so the rest of the request keeps its place and the hash
    // was made for another command. If the command did not stand in clear text, find() would give
    // npos and replace() would throw.
    tampered.replace(tampered.find("echo x"), 6, "echo y");
    // The last one's time is as far from now as a time stamp can be.
    for (const auto& request :
         {rconRequest("nope", "echo x"), hashed("echo x", kNow, "nope"), tampered,
          hashed("echo x", std::numeric_limits<std::int64_t>::min())}) {
        Responder responder({});
        const auto handled = responder.handle(request, at(0ms));
        EXPECT_EQ(handled.outcome, Outcome::Refused);
        EXPECT_EQ(handled.replies, std::vector{badPassword()});
    }
}

TEST(Responder, HashedTimeStampMayBeAMinuteOff) {
    // The limit is inclusive on both sides: a stamp 60 seconds early or late runs, one of 61
    // seconds is refused.
    const std::vector<std::pair<std::int64_t, Outcome>> cases{
        {-61, Outcome::Refused}, {-60, Outcome::Run}, {60, Outcome::Run}, {61, Outcome::Refused}};
    for (const auto& [offset, outcome] : cases) {
        Responder responder({});
        EXPECT_EQ(responder.handle(hashed("echo x", kNow + offset), at(0ms)).outcome, outcome)
            << offset;
    }
}

TEST(Responder, RconPasswordChangesThePasswordInTheHashedForm) {
    // The new password must take effect for checking hashes: a request hashed with the old one is
    // refused at 1 ms, and one hashed with "fresh" runs at 2 ms.
    Responder responder({.crypt = Crypt::HashedOnly});
    EXPECT_EQ(responder.handle(hashed("rcon_password fresh"), at(0ms)).replies,
              std::vector{print("")});
    EXPECT_EQ(responder.password(), "fresh");
    EXPECT_EQ(responder.handle(hashed("echo x"), at(1ms)).outcome, Outcome::Refused);
    EXPECT_EQ(responder.handle(hashed("echo x", kNow, "fresh"), at(2ms)).replies,
              std::vector{print("x\n")});
}

// With two counts a request, number n runs while 2n is within the limit. A limit of 10 lets 5 of 7
// run; 3 lets one run, as the second reaches 4; 1 lets none run, as the first already reaches 2.
// Zero means no limit.
TEST(Responder, RconlimCountsEveryRequestTwice) {
    struct LimitCase {
        unsigned rconlim;
        std::size_t sent;
        std::size_t run;
    };
    for (const auto& c :
         {LimitCase{10, 7, 5}, LimitCase{3, 3, 1}, LimitCase{1, 2, 0}, LimitCase{0, 50, 50}}) {
        Responder responder({.rconlim = c.rconlim});
        std::size_t run = 0;
        // Requests are a millisecond apart, so even the fifty of the last case fall within one
        // window.
        for (std::size_t i = 0; i < c.sent; ++i) {
            const auto handled =
                responder.handle(rconRequest("secret", "echo x"), at(std::chrono::milliseconds(i)));
            if (handled.outcome == Outcome::Run) {
                ++run;
            } else {
                EXPECT_EQ(handled.replies, std::vector{badPassword()});
            }
        }
        EXPECT_EQ(run, c.run) << "rconlim " << c.rconlim;
    }
}

TEST(Responder, RconlimWindowStartsAfreshMoreThanASecondAfterItBegan) {
    // A limit of 3 leaves room for one request in a window, so each outcome shows whether a new
    // window has begun.
    Responder responder({.rconlim = 3});
    const auto outcome = [&](std::chrono::milliseconds when) {
        return responder.handle(rconRequest("secret", "echo x"), at(when)).outcome;
    };
    EXPECT_EQ(outcome(0ms), Outcome::Run);
    EXPECT_EQ(outcome(500ms), Outcome::Refused);
    // Exactly one second is still the old window; the new one begins at 1001 ms. The refusals at
    // 500 and 1000 ms do not push it back, since it is measured from its first request.
    EXPECT_EQ(outcome(1000ms), Outcome::Refused);
    EXPECT_EQ(outcome(1001ms), Outcome::Run);
    EXPECT_EQ(outcome(1500ms), Outcome::Refused);
}

TEST(Responder, RconlimIsUsedUpByWrongPasswordsToo) {
    Responder responder({.rconlim = 3});
    EXPECT_EQ(responder.handle(rconRequest("nope", "echo x"), at(0ms)).outcome, Outcome::Refused);
    // The password is right here, but the wrong one before it used two of the three counts and
    // this request brings them to four.
    EXPECT_EQ(responder.handle(rconRequest("secret", "echo x"), at(1ms)).outcome, Outcome::Refused);
}

TEST(Responder, FteBlocksASenderAtItsFifteenthPacketWithinThirtySeconds) {
    constexpr std::uint32_t kOther = 0x0a000001;
    Responder responder({.fte = true});
    for (int i = 0; i < 14; ++i) {
        // Status queries and rcon requests alternate, so the block at the fifteenth shows that
        // both kinds count. The conditional yields a temporary string, which the reference keeps
        // alive for the loop's body.
        const auto& request = i % 2 == 0 ? kStatusQuery : rconRequest("secret", "echo x");
        EXPECT_NE(responder.handle(request, at(std::chrono::milliseconds(i))).outcome,
                  Outcome::Ignored)
            << i;
    }
    const auto fifteenth = responder.handle(rconRequest("secret", "echo x"), at(14ms));
    EXPECT_EQ(fifteenth.outcome, Outcome::Ignored);
    // The notice goes out once, with the packet that brings on the block. Later packets get
    // nothing, whatever their kind, and the block still holds after an hour.
    EXPECT_EQ(fifteenth.replies, std::vector{fakeqw::floodNotice()});
    for (const auto& request : {rconRequest("secret", "echo x"), kStatusQuery}) {
        const auto later = responder.handle(request, at(1h));
        EXPECT_EQ(later.outcome, Outcome::Ignored);
        EXPECT_TRUE(later.replies.empty());
    }
    // Same moment, other sender: the count and the block belong to an address and not to the whole
    // server.
    EXPECT_EQ(responder.handle(rconRequest("secret", "echo x"), at(1h, kOther)).outcome,
              Outcome::Run);
}

TEST(Responder, FteForgetsPacketsThirtySecondsOld) {
    Responder responder({.fte = true});
    for (int i = 0; i < 14; ++i) responder.handle(kStatusQuery, at(std::chrono::milliseconds(i)));
    // At 30 s the packet from 0 ms is exactly thirty seconds old and is forgotten. Thirteen
    // remain, this one makes fourteen and is answered, and the next at the same moment is the
    // fifteenth.
    EXPECT_EQ(responder.handle(kStatusQuery, at(30s)).outcome, Outcome::Status);
    EXPECT_EQ(responder.handle(kStatusQuery, at(30s)).outcome, Outcome::Ignored);
}

TEST(Responder, FteSaysNothingToAWrongPassword) {
    Responder responder({.fte = true});
    const auto handled = responder.handle(rconRequest("nope", "echo x"), at(0ms));
    EXPECT_EQ(handled.outcome, Outcome::Refused);
    // Outside this mode a refusal carries the bad password text; here the outcome is still Refused
    // but nothing is sent.
    EXPECT_TRUE(handled.replies.empty());
}

// The serverinfo of a status answer: marker, 'n', "\key\value..." up to the first line feed.
std::map<std::string, std::string> serverinfo(std::string_view datagram) {
    std::string_view text = datagram.substr(5);
    text = text.substr(0, text.find('\n'));
    std::vector<std::string> fields;
    // Steps from one backslash to the next and takes what lies between. For "\map\dm6" at is 0 and
    // next is 4, which gives "map"; then next is npos, the rest "dm6" is taken and the loop ends.
    for (std::size_t at = 0; at != std::string_view::npos;) {
        const auto next = text.find('\\', at + 1);
        fields.emplace_back(
            text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
        at = next;
    }
    std::map<std::string, std::string> info;
    // Keys and values alternate. A last key without a value is left out, and a repeated key keeps
    // its last value.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) info[fields[i]] = fields[i + 1];
    return info;
}

struct VersionCase {
    const char* name;
    Settings settings;
    std::string version;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusTest : public testing::TestWithParam<VersionCase> {};

TEST_P(StatusTest, AnswersWithServerinfoAndPlayers) {
    Responder responder(GetParam().settings);
    const auto handled = responder.handle(kStatusQuery, at(0ms));
    EXPECT_EQ(handled.outcome, Outcome::Status);
    // Fatal, because the next line takes the first reply.
    ASSERT_EQ(handled.replies.size(), 1u);
    const auto& reply = handled.replies[0];
    EXPECT_EQ(reply.substr(0, 6), "\xff\xff\xff\xffn\\");
    EXPECT_EQ(reply.substr(reply.size() - 2), "\n\0"s);
    // A missing key reads as an empty string through the map's operator[], so it shows up as a
    // failed comparison and not as an exception.
    EXPECT_EQ(serverinfo(reply)["*version"], GetParam().version);
    EXPECT_EQ(serverinfo(reply)["map"], "dm6");
    // One line feed ends the serverinfo, which leaves five for the lines after it.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 6);
    EXPECT_NE(reply.find("\n17 31 14 24 \"Vamp1r3\" \"base\" 4 4\n"), std::string::npos);
}

// The last case has plain rcon refused and a limit too low for a single request, yet the status
// query is answered: neither setting applies to it. A chosen version string replaces the default
// one.
INSTANTIATE_TEST_SUITE_P(
    Modes, StatusTest,
    testing::Values(
        VersionCase{"Default", {}, "fakeqw 1.0"}, VersionCase{"Fte", {.fte = true}, "FTE fakeqw"},
        VersionCase{"Chosen", {.versionString = "MVDSV 0.35"}, "MVDSV 0.35"},
        VersionCase{"HashedOnlyLimited", {.crypt = Crypt::HashedOnly, .rconlim = 1}, "fakeqw 1.0"}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// The same rules over the wire.

TEST(FakeServer, RconlimTenRunsFiveOfSevenBackToBack) {
    fakeqw::FakeServer server({.rconlim = 10});
    Client client;
    std::vector<std::string> replies;
    for (int i = 1; i <= 7; ++i) {
        client.send(server.port(), rconRequest("secret", "echo " + std::to_string(i)));
        std::string reply;
        ASSERT_TRUE(client.receive(reply)) << i;
        replies.push_back(reply);
    }
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the commas.
    EXPECT_EQ(replies, (std::vector{print("1\n"), print("2\n"), print("3\n"), print("4\n"),
                                    print("5\n"), badPassword(), badPassword()}));
    // Counters not named here are zero, so the comparison also says that nothing was dropped,
    // ignored or answered as status.
    EXPECT_EQ(server.counts(), (Counts{.received = 7, .run = 5, .refused = 2}));
}

TEST(FakeServer, RconlimLetsRequestsThroughAgainInTheNextWindow) {
    fakeqw::FakeServer server({.rconlim = 3});
    Client client;
    // Uses EXPECT and not ASSERT, since a fatal assertion returns without a value and would not
    // compile in a lambda that returns a string.
    const auto ask = [&] {
        client.send(server.port(), rconRequest("secret", "echo again"));
        std::string reply;
        EXPECT_TRUE(client.receive(reply));
        return reply;
    };
    EXPECT_EQ(ask(), print("again\n"));
    EXPECT_EQ(ask(), badPassword());
    // A window lasts a second from its first request: ask until the next one has begun.
    const auto bound = std::chrono::steady_clock::now() + 5s;
    std::string reply = ask();
    // Each refused try is followed by a short pause, and the five-second bound ends the loop if no
    // new window comes. The comparison after it then fails.
    while (reply == badPassword() && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(50ms);
        reply = ask();
    }
    EXPECT_EQ(reply, print("again\n"));
}

TEST(FakeServer, BacklogAnswersTheFirstOfABurstAndDropsTheRest) {
    fakeqw::FakeServer server({.backlog = 3});
    Client client;
    std::vector<std::string> burst;
    for (int i = 1; i <= 10; ++i)
        burst.push_back(rconRequest("secret", "echo " + std::to_string(i)));
    // Sent as a single batch, because with separate sends the server could empty its queue in
    // between and drop fewer than seven.
    client.sendBurst(server.port(), burst);
    // Dropped requests count as received too, so waiting for ten works although only three are
    // answered.
    ASSERT_TRUE(server.waitForRequests(10, 2s));
    EXPECT_EQ(server.counts(), (Counts{.received = 10, .run = 3, .dropped = 7}));

    // Nothing comes between the first three answers and the next request's.
    client.send(server.port(), rconRequest("secret", "echo after"));
    for (const char* text : {"1\n", "2\n", "3\n", "after\n"}) {
        std::string reply;
        ASSERT_TRUE(client.receive(reply)) << text;
        EXPECT_EQ(reply, print(text));
    }
}

TEST(FakeServer, FteBlocksAnAddressAtItsFifteenthPacket) {
    fakeqw::FakeServer server({.fte = true});
    Client client;
    std::string reply;
    for (int i = 1; i <= 14; ++i) {
        client.send(server.port(), kStatusQuery);
        ASSERT_TRUE(client.receive(reply)) << i;
    }
    client.send(server.port(), rconRequest("secret", "echo 15"));
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(reply, fakeqw::floodNotice());

    client.send(server.port(), rconRequest("secret", "echo 16"));
    ASSERT_TRUE(server.waitForRequests(16, 2s));
    // The fifteenth counts as ignored although it was answered with the notice. With the silent
    // sixteenth that makes two, and fourteen status answers complete the sixteen.
    EXPECT_EQ(server.counts(), (Counts{.received = 16, .status = 14, .ignored = 2}));
    EXPECT_FALSE(client.receive(reply, 100));
}

TEST(FakeServer, FteAnswersAWrongPasswordWithNothing) {
    fakeqw::FakeServer server({.fte = true});
    Client client;
    client.send(server.port(), rconRequest("nope", "echo wrong"));
    client.send(server.port(), rconRequest("secret", "echo right"));
    std::string reply;
    // Both requests are sent before anything is read, so getting the second one's answer first
    // shows that the wrong password got none.
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(reply, print("right\n"));
    EXPECT_EQ(server.counts(), (Counts{.received = 2, .run = 1, .refused = 1}));
}

TEST(FakeServer, AnswersTheStatusQueryInEveryMode) {
    for (const auto& settings :
         {Settings{}, Settings{.crypt = Crypt::HashedOnly, .rconlim = 3, .backlog = 5},
          Settings{.fte = true}}) {
        fakeqw::FakeServer server(settings);
        Client client;
        client.send(server.port(), kStatusQuery);
        std::string reply;
        ASSERT_TRUE(client.receive(reply));
        EXPECT_EQ(serverinfo(reply)["*version"], settings.fte ? "FTE fakeqw" : "fakeqw 1.0");
        EXPECT_EQ(server.counts(), (Counts{.received = 1, .status = 1}));
    }
}

TEST(FakeServer, ServesSeveralPortsEachAServerOfItsOwn) {
    fakeqw::FakeServer server({.ports = 5});
    const auto& ports = server.ports();
    ASSERT_EQ(ports.size(), 5u);
    // A set drops duplicates, so a size of five means five different ports.
    EXPECT_EQ(std::set(ports.begin(), ports.end()).size(), 5u);
    EXPECT_EQ(server.port(), ports.front());

    Client client;
    const auto ask = [&](std::uint16_t port, std::string_view password, std::string command) {
        client.send(port, rconRequest(password, command));
        std::string reply;
        EXPECT_TRUE(client.receive(reply)) << port;
        return reply;
    };
    for (const auto port : ports) {
        EXPECT_EQ(ask(port, "secret", "echo " + std::to_string(port)),
                  print(std::to_string(port) + "\n"));
    }
    // The change is made on one port only. The next two requests show that its neighbour keeps the
    // old password, and password() still reports "secret".
    EXPECT_EQ(ask(ports[1], "secret", "rcon_password other"), print(""));
    EXPECT_EQ(ask(ports[2], "secret", "echo still"), print("still\n"));
    EXPECT_EQ(ask(ports[1], "other", "echo changed"), print("changed\n"));
    EXPECT_EQ(server.password(), "secret");
    // The counts add up over the ports: five echoes in the loop and the three requests after it.
    EXPECT_EQ(server.counts(), (Counts{.received = 8, .run = 8}));
}

// Several ports are served through io_uring where the kernel has it: requests to all of them
// at once each get their answer, and a reply's datagrams come whole and in order.
TEST(FakeServer, SeveralPortsAnswerTogetherWholeAndInOrder) {
    fakeqw::FakeServer server({.ports = 3});
    const auto& ports = server.ports();
    Client client;
    // Replies from different ports may arrive in any order, so they are compared as a multiset,
    // which would still show one that came twice.
    std::multiset<std::string> expected;
    for (const auto port : ports) {
        client.send(port, rconRequest("secret", "echo " + std::to_string(port)));
        expected.insert(print(std::to_string(port) + "\n"));
    }
    std::multiset<std::string> replies;
    std::string reply;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ASSERT_TRUE(client.receive(reply)) << i;
        replies.insert(reply);
    }
    EXPECT_EQ(replies, expected);

    // Two large datagrams, then many smaller ones. Ring::send links the sends of one reply so that
    // each starts after the one before it, and the numbering checked below would show a swap or a
    // gap. Which way of serving was used is not checked.
    for (const auto& [port, count, size] : {std::tuple{ports[2], 2, 65000}, {ports[1], 40, 1400}}) {
        client.send(port, rconRequest("secret", "burst " + std::to_string(count) + " " +
                                                    std::to_string(size)));
        for (int i = 1; i <= count; ++i) {
            ASSERT_TRUE(client.receive(reply)) << size << " " << i;
            EXPECT_EQ(reply.size(), static_cast<std::size_t>(size));
            // The prefix grows with the number: for i = 10 it is the five characters "b10.1" after
            // the marker and 'n'.
            EXPECT_EQ(reply.substr(5, 3 + std::to_string(i).size()),
                      "b" + std::to_string(i) + ".1");
        }
    }
}

TEST(FakeServer, ServesConsecutivePortsFromTheOneGiven) {
    // Another program may hold a port of the range: try a few ranges.
    std::unique_ptr<fakeqw::FakeServer> server;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
        // Gives a start from 40000 to 59999, so four ports fit below the top of the range. Process
        // 1234 begins at 48638 and tries 48735 next. The step of 97 keeps attempts from
        // overlapping, and the process id spreads runs that happen side by side.
        const auto first =
            static_cast<std::uint16_t>(40000 + (::getpid() * 7 + attempt * 97) % 20000);
        // A constructor that throws leaves the pointer empty, which is what keeps the loop going.
        // Other kinds of exception are not caught and fail the test at once.
        try {
            server = std::make_unique<fakeqw::FakeServer>(Settings{.port = first, .ports = 4});
        } catch (const std::system_error&) {
        }
    }
    ASSERT_TRUE(server);
    const auto& ports = server->ports();
    ASSERT_EQ(ports.size(), 4u);
    for (std::size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(ports[i], ports[0] + i);

    Client client;
    // Asks the last port, to show that the end of the range is served and not just listed.
    client.send(ports.back(), rconRequest("secret", "echo last"));
    std::string reply;
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(reply, print("last\n"));
}

TEST(FakeServer, RefusesPortsOutsideTheRange) {
    // Three ports from 65534 would end at 65536, one more than a port number can hold. The
    // exception is not a system_error, so the retry loop above would not mistake bad settings for
    // a port in use.
    EXPECT_THROW(fakeqw::FakeServer(Settings{.port = 65534, .ports = 3}), std::invalid_argument);
    EXPECT_THROW(fakeqw::FakeServer(Settings{.ports = 0}), std::invalid_argument);
}

}  // namespace
