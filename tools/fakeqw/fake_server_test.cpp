#include "tools/fakeqw/fake_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// What a client puts on the wire: always 256 bytes, zero-padded.
std::string rconRequest(std::string_view password, std::string_view command) {
    std::string out = "\xff\xff\xff\xffrcon "s;
    out.append(password).append(" ").append(command);
    out.resize(256, '\0');
    return out;
}

std::string print(std::string_view text) {
    return fakeqw::printDatagram(text);
}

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
    std::string password = "secret";
    EXPECT_EQ(fakeqw::answer(password, GetParam().request), GetParam().expected);
}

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
        Case{"NotRcon", "\xff\xff\xff\xffstatus\0"s, {}},
        Case{"NoMarker", "rcon secret echo hi"s, {}}, Case{"Short", "\xff\xff"s, {}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Answer, EmptyCommandIsSixBytes) {
    std::string password = "secret";
    const auto out = fakeqw::answer(password, rconRequest("secret", ""));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 6u);
}

TEST(Answer, RconPasswordTakesEffectForTheNextRequest) {
    std::string password = "secret";
    EXPECT_EQ(fakeqw::answer(password, rconRequest("secret", "rcon_password newpw")),
              std::vector{print("")});
    EXPECT_EQ(password, "newpw");
    EXPECT_EQ(fakeqw::answer(password, rconRequest("secret", "echo x")),
              std::vector{print("Bad rcon_password.\n")});
    EXPECT_EQ(fakeqw::answer(password, rconRequest("newpw", "echo x")), std::vector{print("x\n")});
}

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
        EXPECT_LE(d.size(), fakeqw::kCvarlistChunk + fakeqw::kPrintOverhead);
        ASSERT_GE(d.size(), fakeqw::kPrintOverhead);
        EXPECT_EQ(d.substr(0, 5), "\xff\xff\xff\xffn");
        EXPECT_EQ(d.back(), '\0');
        EXPECT_EQ(d.find('\0'), d.size() - 1);
        EXPECT_EQ(d[d.size() - 2], '\n');
        lines += static_cast<std::size_t>(std::count(d.begin(), d.end(), '\n'));
    }
    EXPECT_GE(lines, 290u);
}

TEST(Answer, BurstDatagramsHaveExactSizeAndNumberedLines) {
    for (const std::size_t size : {64u, 100u, 1400u, 65000u}) {
        std::string password = "secret";
        const auto out =
            fakeqw::answer(password, rconRequest("secret", "burst 3 " + std::to_string(size)));
        ASSERT_EQ(out.size(), 3u) << size;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].size(), size);
            EXPECT_EQ(out[i].find('\0'), size - 1);
            const std::string first = "b" + std::to_string(i + 1) + ".1 ";
            EXPECT_EQ(out[i].substr(5, first.size()), first);
            EXPECT_EQ(out[i][size - 2], '\n');
        }
    }
}

TEST(Answer, BurstOutOfRangeGetsUsage) {
    std::string password = "secret";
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
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(bytes.size()));
    }

    // False if nothing came within the bound.
    bool receive(std::string& out, int timeoutMs = 2000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        std::string buffer(65536, '\0');
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0) return false;
        out.assign(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }

  private:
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
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(2)));
    EXPECT_EQ(server.requests(), std::vector{request});

    // Split output arrives as the same datagrams answer() builds, in order.
    std::string password = "secret";
    const auto expected = fakeqw::answer(password, rconRequest("secret", "cvarlist"));
    client.send(server.port(), rconRequest("secret", "cvarlist"));
    for (const auto& want : expected) {
        ASSERT_TRUE(client.receive(reply));
        EXPECT_EQ(reply, want);
    }

    // Not rcon: recorded, never answered.
    client.send(server.port(), "\xff\xff\xff\xffping"s);
    ASSERT_TRUE(server.waitForRequests(3, std::chrono::seconds(2)));
    EXPECT_FALSE(client.receive(reply, 100));

    client.send(server.port(), rconRequest("secret", "rcon_password other"));
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(server.password(), "other");

    server.sendTo(client.port(), "\xff\xff\xff\xffnhello\n\0"s);
    ASSERT_TRUE(client.receive(reply));
    EXPECT_EQ(reply, print("hello\n"));
}

TEST(FakeServer, WaitForRequestsTimesOut) {
    fakeqw::FakeServer server("secret");
    EXPECT_FALSE(server.waitForRequests(1, std::chrono::milliseconds(20)));
}

}  // namespace
