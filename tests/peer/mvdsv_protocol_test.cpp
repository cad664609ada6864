// The facts Telvo relies on, checked against the real server (Debian's mvdsv 0.35).

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rcon/hashed.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"
#include "tests/peer/mvdsv_server.hpp"
#include "tests/peer/udp_peer.hpp"

namespace {

using namespace std::chrono_literals;
using peer::MvdsvOptions;
using peer::MvdsvServer;
using peer::UdpPeer;

const std::string kMarker = "\xFF\xFF\xFF\xFF";
// The length keeps the final 0x00, which a constructor taking only the literal would drop: 4
// marker bytes, 'n', 19 bytes of text and the 0x00 make 25.
const std::string kRefusal("\xFF\xFF\xFF\xFFnBad rcon_password.\n\0", 25);

// For tests that send several requests in a row. With the default limit the later ones would get
// kRefusal too, which looks the same as a refused digest.
MvdsvOptions noRateLimit() {
    MvdsvOptions options;
    options.rconLimit = 0;
    return options;
}

// A print as the server sends it: marker, 'n', the text, 0x00.
std::string printReply(std::string_view text) {
    return kMarker + "n" + std::string(text) + '\0';
}

// Wall-clock time, not steady_clock, because the server compares the stamp in a hashed request
// with its own clock.
std::int64_t unixNow() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
}

// The server logs a request as its text after the marker, up to the first 0x00.
std::string loggedText(std::string_view request) {
    // The request must hold at least the four marker bytes. Without a 0x00, find gives npos and
    // substr takes all the rest.
    request.remove_prefix(kMarker.size());
    return std::string(request.substr(0, request.find('\0')));
}

// echo prints the words it runs with (rcon::executedTokens), each followed by a blank.
std::string echoed(std::string_view command) {
    const auto run = rcon::executedTokens(command);
    std::string printed;
    // Starts at 1 to leave out the command's own name: "echo a b" gives "a b \n", and an echo
    // without words gives "\n".
    for (std::size_t i = 1; i < run.size(); ++i) printed += run[i] + " ";
    return printed + "\n";
}

// The count includes "echo" itself, so numberedWords(3) is "echo 1 2".
std::string numberedWords(int count) {
    std::string command = "echo";
    for (int i = 1; i < count; ++i) command += " " + std::to_string(i);
    return command;
}

// Each test has its own server: the rate limit and the log belong to one server.
class Mvdsv : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs.
        if (!MvdsvServer::installed())
            GTEST_SKIP() << MvdsvServer::kBinary << " is missing (apt-get install mvdsv)";
    }

    void TearDown() override {
        // server_ is empty after a skip, or when the server could not start, so it is checked
        // before its log is read.
        if (HasFailure() && server_) std::cout << "--- mvdsv log\n" << server_->log();
    }

    // The server comes first because the client connects to the port it was given. The helpers
    // below dereference both members, so a test calls this before them.
    void startServer(MvdsvOptions options = {}) {
        server_.emplace(std::move(options));
        client_.emplace(server_->port());
    }

    // secondsOff moves the stamp away from the present: negative for the past, positive for the
    // future.
    std::string hashed(std::string_view command, std::int64_t secondsOff = 0) const {
        return rcon::buildHashedRequest(server_->password(), command, unixNow() + secondsOff);
    }

    // The first datagram of the answer; empty when none came.
    std::string ask(std::string_view request) {
        // A timeout becomes an empty string, which differs from every expected reply and so fails
        // the comparison instead of throwing. Further datagrams of a longer answer stay in the
        // socket and would be taken for the next reply.
        client_->send(request);
        return client_->receive().value_or("");
    }

    // The client as the server's log names it. The port ties a log line to this test's own socket.
    std::string from() const { return "127.0.0.1:" + std::to_string(client_->localPort()); }

    // Declared before client_, so the client's socket closes first and the server stops after it.
    std::optional<MvdsvServer> server_;
    std::optional<UdpPeer> client_;
};

TEST_F(Mvdsv, HashedRequestIsAcceptedAndTheLogHoldsNoPassword) {
    startServer();
    const auto request = hashed("status");
    const auto reply = ask(request);

    EXPECT_TRUE(reply.starts_with(kMarker + "nnet address")) << reply;
    EXPECT_NE(reply.find("127.0.0.1:" + std::to_string(server_->port())), std::string::npos);
    ASSERT_TRUE(server_->waitForLog("Rcon from " + from() + ":\n"));
    // Waiting for the request itself makes the next check count: before it is in the log, a
    // missing password would prove nothing.
    ASSERT_TRUE(server_->waitForLog(loggedText(request)));
    EXPECT_EQ(server_->log().find(server_->password()), std::string::npos);
}

TEST_F(Mvdsv, PlainRequestIsRefusedAndLogsItsPassword) {
    startServer();
    EXPECT_EQ(ask(rcon::buildRequest(server_->password(), "status")), kRefusal);
    // A refusal logs the request as it came, so the password of a plain one ends up there.
    EXPECT_TRUE(server_->waitForLog("Bad rcon from " + from() + ": rcon " + server_->password() +
                                    " status\n"));
}

TEST_F(Mvdsv, WrongPasswordIsRefused) {
    startServer();
    // The stamp is current, so only the password can be the reason for the refusal.
    EXPECT_EQ(ask(rcon::buildHashedRequest("not_the_password", "status", unixNow())), kRefusal);
}

TEST_F(Mvdsv, TimeStampsMoreThanSixtySecondsOffAreRefused) {
    startServer(noRateLimit());
    // The offsets stay 30 or more seconds away from the limit, so a second that passes between
    // stamping and checking cannot change a result.
    const struct {
        std::int64_t secondsOff;
        bool accepted;
    } cases[] = {{-120, false}, {120, false}, {-30, true}, {30, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondsOff);
        EXPECT_EQ(ask(hashed("echo stamp", c.secondsOff)),
                  c.accepted ? printReply("stamp \n") : kRefusal);
    }
}

TEST_F(Mvdsv, TokenizerMatchesOurs) {
    startServer(noRateLimit());
    // The expected texts fit words that are joined and read again without their quotes: `"a // b"
    // c` becomes `a // b c`, whose comment leaves only "a", and an empty quoted word disappears.
    // Slashes inside a word, as in a//b, start no comment.
    const struct {
        const char* name;
        std::string command;
        std::string printed;
        std::string logged;  // besides the reply, when the command prints to the log only
    } cases[] = {
        {"quoted blanks", R"(echo "a  b")", "a b \n", ""},
        {"empty quotes", R"(echo "" x)", "x \n", ""},
        {"slashes inside a word", "echo a//b", "a//b \n", ""},
        {"slashes inside quotes", R"(echo "a//b")", "a//b \n", ""},
        {"comment", "echo x // y", "x \n", ""},
        {"comment glued to its text", "echo x //y", "x \n", ""},
        {"comment in a quoted word", R"(echo "a // b" c)", "a \n", ""},
        {"quoted word starting with slashes", R"(echo "//x" y)", "\n", ""},
        {"tab", "echo a\tb", "a b \n", ""},
        {"carriage return", "echo a\rb", "a b \n", ""},
        {"several blanks", "echo   a    b", "a b \n", ""},
        {"blanks around", "   echo a   ", "a \n", ""},
        {"unclosed quote", R"(echo "unclosed  x)", "unclosed x \n", ""},
        {"quotes inside a word", R"(echo a"b c"d)", "a\"b c\"d \n", ""},
        {"quote after a word", R"(echo a "b c"d e)", "a b c d e \n", ""},
        {"long word", "echo " + std::string(900, 'w'), std::string(900, 'w') + " \n", ""},
        {"say with a comment", "say x // y", "", "console: x \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For a command that prints to the log only, the expected reply is a print with no text.
        EXPECT_EQ(ask(hashed(c.command)), printReply(c.printed));
        // Holds our own tokenizer to the same expected text as the server. Only echo prints its
        // words back, so other commands are left out; at(0) needs a command with at least one
        // word.
        if (rcon::serverTokens(c.command).at(0) == "echo") {
            EXPECT_EQ(echoed(c.command), c.printed);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(server_->waitForLog(c.logged));
        }
    }
}

// The server keeps the words of a request ("rcon" and the digest too) each with a 0x00 in
// 1,024 bytes, and at most 80 of them; it drops the rest, and then the digest fails.
TEST_F(Mvdsv, KeepsSeventyEightWordsOfNineHundredSixtyTwoBytes) {
    startServer(noRateLimit());
    // Of the 80 words, "rcon" and the digest take two, which leaves 78. For the bytes, each word
    // counts with its 0x00: "echo" takes 5 and 956 letters take 957, 962 in all, which leaves 62
    // of the 1,024 for "rcon" and the digest. One more word or letter is refused.
    const struct {
        const char* name;
        std::string command;
        bool accepted;
    } cases[] = {
        {"78 words", numberedWords(78), true},
        {"79 words", numberedWords(79), false},
        {"962 bytes", "echo " + std::string(956, 'w'), true},
        {"963 bytes", "echo " + std::string(957, 'w'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = ask(hashed(c.command));
        if (c.accepted) {
            // Comparing the whole echo shows that no word was cut off, not just that the digest
            // passed.
            EXPECT_EQ(reply, printReply(echoed(c.command)));
        } else {
            EXPECT_EQ(reply, kRefusal);
        }
    }
}

TEST_F(Mvdsv, WithoutCryptPlainIsAcceptedAndHashedRefused) {
    auto options = noRateLimit();
    // With 0 the two forms change places: the server takes the plain request and refuses the
    // hashed one. The rate limit is off too, so it cannot cause that refusal.
    options.cryptRcon = 0;
    startServer(options);
    const auto& password = server_->password();

    EXPECT_EQ(ask(rcon::buildRequest(password, "echo plain")), printReply("plain \n"));
    EXPECT_EQ(ask(hashed("echo hashed")), kRefusal);
    // The accepted plain request is logged with its password starred out.
    EXPECT_TRUE(server_->waitForLog("rcon " + std::string(password.size(), '*') + " echo plain"));
    // Read after the wait above, when the accepted request has had time to reach the log.
    EXPECT_EQ(server_->log().find(password), std::string::npos);
}

TEST_F(Mvdsv, RateLimitAnswersFivePerSecondThenRefuses) {
    startServer();
    // Two more than the server answers, so the refusals show as well.
    constexpr int kBurst = 7;
    constexpr int kAnswered = 5;  // sv_rconlim 10 counts each request twice
    // All requests go out before a reply is read, to keep them within one second of the server's
    // count. The numbers in the texts tell the replies apart.
    for (int i = 0; i < kBurst; ++i) client_->send(hashed("echo burst_" + std::to_string(i)));
    for (int i = 0; i < kBurst; ++i) {
        SCOPED_TRACE(i);
        // Reply i is matched with request i, so this also checks that the answers come in the
        // order of the requests.
        EXPECT_EQ(client_->receive().value_or(""),
                  i < kAnswered ? printReply("burst_" + std::to_string(i) + " \n") : kRefusal);
    }
    // The count starts again once the server's second has passed; nothing to poll for.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(ask(hashed("echo after")), printReply("after \n"));
}

TEST_F(Mvdsv, StatusQueryIsAnsweredWithServerInfo) {
    startServer();
    // A query without "rcon" and without a password, sent on the same port.
    const auto reply = ask(kMarker + "status\n");

    EXPECT_TRUE(reply.starts_with(kMarker + "n\\")) << reply;
    EXPECT_NE(reply.find("\\*version\\MVDSV 0.35\\"), std::string::npos) << reply;
    // The server info line, then one line per player: none here.
    EXPECT_TRUE(reply.ends_with(std::string("\n") + '\0'));
    // The first line break is also the last byte before the 0x00, so no second line follows the
    // server info.
    EXPECT_EQ(reply.find('\n'), reply.size() - 2);
}

TEST_F(Mvdsv, EveryRequestGetsAReply) {
    startServer(noRateLimit());
    // None of these runs into a timeout: a command that prints nothing is still answered with an
    // empty print, so silence can be told from success.
    const struct {
        const char* name;
        std::string command;
        std::string printed;
    } cases[] = {
        {"empty command", "", ""},
        {"blanks only", "   ", ""},
        {"comment only", "// note", ""},
        {"set prints nothing", "set telvo_peer 1", ""},
        {"unknown command", "telvo_no_such_command", "Unknown command \"telvo_no_such_command\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(hashed(c.command)), printReply(c.printed));
    }
    // The four marker bytes, 'n' and the 0x00.
    EXPECT_EQ(printReply("").size(), 6u);
}

TEST_F(Mvdsv, CvarlistComesInSeveralDatagramsOfWholeLines) {
    startServer(noRateLimit());
    client_->send(hashed("cvarlist"));
    std::vector<std::string> datagrams;
    // Bounds the loop even if the closing line is never recognised.
    constexpr std::size_t kAtMost = 20;
    while (datagrams.size() < kAtMost) {
        auto datagram = client_->receive();
        // Must be an ASSERT: the next line dereferences the datagram, which is empty after a
        // timeout.
        ASSERT_TRUE(datagram) << "no end of the list after " << datagrams.size() << " datagrams";
        datagrams.push_back(std::move(*datagram));
        // The list closes with a line that ends in " variables", and the 0x00 follows it in the
        // same datagram.
        if (datagrams.back().ends_with(std::string(" variables\n") + '\0')) break;
    }

    std::string sizes;
    for (const auto& datagram : datagrams) {
        sizes += (sizes.empty() ? "" : " ") + std::to_string(datagram.size());
        // Each datagram is a complete print with its own marker and 0x00, and ends at a line
        // break, so no line is split between two of them.
        EXPECT_TRUE(datagram.starts_with(kMarker + "n"));
        EXPECT_TRUE(datagram.ends_with(std::string("\n") + '\0'));
        EXPECT_FALSE(rcon::replyToLines(datagram).overflow);
    }
    // Puts the sizes into the test report; the line below shows them on the console too.
    RecordProperty("datagram_sizes", sizes);
    std::cout << "cvarlist datagram sizes: " << sizes << "\n";
    EXPECT_GE(datagrams.size(), 2u);
    EXPECT_TRUE(datagrams.front().starts_with(kMarker + "nList of cvars:\n"));
}

}  // namespace
