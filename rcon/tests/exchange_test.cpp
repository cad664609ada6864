#include "rcon/exchange.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "rcon/hashed.hpp"
#include "rcon/request.hpp"

namespace rcon {

// Readable failures: every action by its name and fields.
void PrintTo(const Action& action, std::ostream* os) {
    const auto bytes = [](const std::string& text) {
        std::string shown;
        for (const unsigned char c : text) {
            if (c >= 0x20 && c < 0x7F) {
                shown += static_cast<char>(c);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                shown += hex;
            }
        }
        return shown;
    };
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, Send>)
                *os << "Send{" << bytes(a.bytes) << " to " << formatAddress(a.to) << "}";
            else if constexpr (std::is_same_v<A, Resolve>)
                *os << "Resolve{" << a.host << "}";
            else if constexpr (std::is_same_v<A, AppendLines>)
                *os << "AppendLines{" << a.lines.size() << " lines, first '"
                    << (a.lines.empty() ? "" : bytes(a.lines.front())) << "'}";
            else if constexpr (std::is_same_v<A, SetEntry>)
                *os << "SetEntry{" << a.entry << "}";
            else if constexpr (std::is_same_v<A, ShowMessage>)
                *os << "ShowMessage{" << a.text << "}";
            else if constexpr (std::is_same_v<A, ShowError>)
                *os << "ShowError{" << a.text << "}";
            else if constexpr (std::is_same_v<A, AskPlainText>)
                *os << "AskPlainText{" << a.text.substr(0, 40) << "}";
            else if constexpr (std::is_same_v<A, EndProgram>)
                *os << "EndProgram{" << a.status << "}";
            else if constexpr (std::is_same_v<A, StartTimer>)
                *os << "StartTimer{" << a.after.count() << " ms}";
            else if constexpr (std::is_same_v<A, StopTimer>)
                *os << "StopTimer";
            else if constexpr (std::is_same_v<A, WatchWritable>)
                *os << "WatchWritable";
            else if constexpr (std::is_same_v<A, Refused>)
                *os << "Refused";
            else if constexpr (std::is_same_v<A, NoReply>)
                *os << "NoReply{" << formatAddress(a.server) << "}";
        },
        action);
}

}  // namespace rcon

namespace {

using namespace rcon;
using namespace std::string_literals;
using std::chrono::milliseconds;

constexpr std::int64_t kEpoch = 1700000000;
const Address kServer{0x7F000001, 27500};
const Address kOtherPort{0x7F000001, 27501};
const std::string kEntry = "secret@127.0.0.1:27500";
const std::string kHostPort = "127.0.0.1:27500";
const std::string kRefusal = "\xFF\xFF\xFF\xFFnBad rcon_password.\n\0"s;

Now at(std::int64_t ms) {
    return Now{milliseconds(ms), kEpoch + ms / 1000};
}
std::string print(const std::string& text) {
    return "\xFF\xFF\xFF\xFFn" + text + '\0';
}
std::string statusAnswer(const std::string& version) {
    return print("\\*version\\" + version + "\\hostname\\test\n");
}
Action hashed(const std::string& command, std::int64_t ms = 0, const std::string& pw = "secret") {
    return Send{buildHashedRequest(pw, command, kEpoch + ms / 1000), kServer};
}
Action plain(const std::string& command) {
    return Send{buildRequest("secret", command), kServer};
}
const Action kProbe = Send{std::string(kStatusQuery), kServer};
const Action kReplyTimer = StartTimer{kReplyTimeout};
const Action kResendTimer = StartTimer{kPastRateWindow};
Action lines(std::vector<std::string> shown) {
    return AppendLines{std::move(shown)};
}
Event from(const std::string& bytes, Address sender = kServer) {
    return Datagram{bytes, sender};
}
const Action kBadPasswordBox = ShowMessage{"Bad Rcon Password", Topic::BadPassword};

class Lines : public LineSource {
  public:
    explicit Lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    bool next(std::string& line) override {
        if (taken_ == lines_.size()) return false;
        if (lines_[taken_] == "<read error>") throw std::runtime_error("I/O error 5");
        line = lines_[taken_++];
        return true;
    }

  private:
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
};

Event run(std::vector<std::string> lines, std::string name = "server.cfg") {
    return StartRun{std::make_shared<Lines>(std::move(lines)), std::move(name)};
}

struct Step {
    std::int64_t ms;
    Event in;
    Actions out;
};

// The first request to the server: its version asked, then the request itself.
std::vector<Step> greeted(const std::string& command, const std::string& version = "MVDSV 0.35") {
    return {
        {0, Typed{command}, {kProbe, kReplyTimer}},
        {1, from(statusAnswer(version)), {hashed(command), kReplyTimer}},
    };
}

std::vector<Step> operator+(std::vector<Step> first, const std::vector<Step>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

void play(Exchange& exchange, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        EXPECT_EQ(exchange.handle(step.in, at(step.ms)), step.out) << "step " << i + 1;
    }
}

struct Table {
    const char* name;
    std::vector<Step> steps;
};

class Rules : public testing::TestWithParam<Table> {};

TEST_P(Rules, Hold) {
    Exchange exchange;
    exchange.setEntry(kEntry);
    play(exchange, GetParam().steps);
}

const auto kQuestion = AskPlainText{plainTextQuestion(kHostPort)};

const Table kTables[] = {
    {"FirstRequestIsHashedAfterTheVersionQuery",
     greeted("status") + std::vector<Step>{
                             {2, from(print("ok\n")), {StopTimer{}, lines({"ok"})}},
                             // The server is known now: no second query.
                             {3, Typed{"echo"}, {hashed("echo"), kReplyTimer}},
                         }},
    {"RefusedTwiceAsksAndYesSendsPlain",
     greeted("status") + std::vector<Step>{
                             {2, from(kRefusal), {kResendTimer}},
                             {1102, TimerFired{}, {hashed("status", 1102), kReplyTimer}},
                             {1103, from(kRefusal), {StopTimer{}, kQuestion}},
                             {5000, BoxClosed{true}, {plain("status"), kReplyTimer}},
                             {5001, from(print("ok\n")), {StopTimer{}, lines({"ok"})}},
                             // Plain from now on, for this server.
                             {5002, Typed{"echo"}, {plain("echo"), kReplyTimer}},
                         }},
    {"RefusedTwiceAndNoIsTheBadPasswordPath",
     greeted("status") + std::vector<Step>{
                             {2, from(kRefusal), {kResendTimer}},
                             {1102, TimerFired{}, {hashed("status", 1102), kReplyTimer}},
                             {1103, from(kRefusal), {StopTimer{}, kQuestion}},
                             {5000,
                              BoxClosed{false},
                              {lines({"Bad rcon_password."}), StopTimer{}, kBadPasswordBox}},
                             {5001, Typed{"echo"}, {}},
                             {6000, BoxClosed{}, {EndProgram{0}}},
                         }},
    {"AcceptedFormRefusedIsSentAgainThenBadPassword",
     greeted("status") + std::vector<Step>{
                             {2, from(print("ok\n")), {StopTimer{}, lines({"ok"})}},
                             {3, Typed{"echo"}, {hashed("echo"), kReplyTimer}},
                             {4, from(kRefusal), {kResendTimer}},
                             {1104, TimerFired{}, {hashed("echo", 1104), kReplyTimer}},
                             {1105,
                              from(kRefusal),
                              {lines({"Bad rcon_password."}), StopTimer{}, kBadPasswordBox}},
                             {1200, BoxClosed{}, {EndProgram{0}}},
                         }},
    {"RateLimitedThenAnsweredShowsOnlyTheAnswer",
     greeted("status") + std::vector<Step>{
                             {2, from(print("ok\n")), {StopTimer{}, lines({"ok"})}},
                             {3, Typed{"echo"}, {hashed("echo"), kReplyTimer}},
                             {4, from(kRefusal), {kResendTimer}},
                             {1104, TimerFired{}, {hashed("echo", 1104), kReplyTimer}},
                             {1105, from(print("")), {StopTimer{}}},
                         }},
    {"RefusalWithNothingInFlightIsTheBadPasswordPath",
     greeted("status") + std::vector<Step>{
                             {2, from(print("ok\n")), {StopTimer{}, lines({"ok"})}},
                             {3,
                              from(kRefusal),
                              {lines({"Bad rcon_password."}), StopTimer{}, kBadPasswordBox}},
                         }},
    {"RefusalAfterTheRequestTimedOutIsTheBadPasswordPath",
     greeted("status") + std::vector<Step>{
                             {1001, TimerFired{}, {NoReply{kServer}}},
                             {1500,
                              from(kRefusal),
                              {lines({"Bad rcon_password."}), StopTimer{}, kBadPasswordBox}},
                         }},
    {"OverflowIsNotARefusal",
     greeted("status") +
         std::vector<Step>{
             {2,
              from(print("Bad rcon_password.\n" + std::string(1000, '\n'))),
              {StopTimer{}, lines([] {
                   std::vector<std::string> shown(1000, "");
                   shown.front() = "Bad rcon_password.";
                   return shown;
               }()),
               ShowMessage{"Parse Overflow", Topic::ParseOverflow}}},
         }},
    {"OneRequestAtATime",
     greeted("status") + std::vector<Step>{
                             {2, Typed{"echo a"}, {}},
                             {3, Typed{"echo b"}, {}},
                             {4, from(print("ok\n")), {StopTimer{}, lines({"ok"}), hashed("echo a"), kReplyTimer}},
                             // Replies are not paired: the first datagram after a send answers it.
                             {5, from(print("more\n")), {StopTimer{}, lines({"more"}), hashed("echo b"), kReplyTimer}},
                             {6, from(print("a\n")), {StopTimer{}, lines({"a"})}},
                             {7, from(print("late\n")), {lines({"late"})}},
                         }},
    {"SilentServerMovesOnAfterTheTimeout",
     greeted("status") + std::vector<Step>{
                             {2, Typed{"echo a"}, {}},
                             {1001, TimerFired{}, {NoReply{kServer}, hashed("echo a", 1001), kReplyTimer}},
                             {2001, TimerFired{}, {NoReply{kServer}}},
                         }},
    {"NoVersionAnswerStillSends",
     {
         {0, Typed{"status"}, {kProbe, kReplyTimer}},
         {1000, TimerFired{}, {hashed("status", 1000), kReplyTimer}},
     }},
    {"OtherSendersAreDropped",
     greeted("status") + std::vector<Step>{
                             {2, from(print("x\n"), kOtherPort), {}},
                             {3, from(kRefusal, Address{0x7F000002, 27500}), {}},
                         }},
    {"TypedCommandGoesBeforeTheRunsNextLine",
     {
         {0, run({"set a 1", "set b 2"}), {kProbe, kReplyTimer}},
         {1, from(statusAnswer("MVDSV 0.35")), {hashed("set a 1"), kReplyTimer}},
         {2, Typed{"status"}, {}},
         {3, from(print("")), {StopTimer{}, hashed("status"), kReplyTimer}},
         {4, from(print("")), {StopTimer{}, hashed("set b 2"), kReplyTimer}},
         {5, from(print("")), {StopTimer{}}},
     }},
    {"EscapeStopsTheRun",
     {
         {0, run({"set a 1", "set b 2"}), {kProbe, kReplyTimer}},
         {1, from(statusAnswer("MVDSV 0.35")), {hashed("set a 1"), kReplyTimer}},
         {2, StopRun{}, {}},
         {3, from(print("")), {StopTimer{}}},
     }},
    {"ThreeUnansweredLinesStopTheRun",
     {
         {0, run({"a", "b", "c", "d"}), {kProbe, kReplyTimer}},
         {1000, TimerFired{}, {hashed("a", 1000), kReplyTimer}},
         {2000, TimerFired{}, {NoReply{kServer}, hashed("b", 2000), kReplyTimer}},
         {3000, TimerFired{}, {NoReply{kServer}, hashed("c", 3000), kReplyTimer}},
         {4000,
          TimerFired{},
          {NoReply{kServer}, ShowMessage{noReplyMessage(kHostPort, "server.cfg"), Topic::NoReply}}},
         {4001, BoxClosed{}, {}},
     }},
    {"AnswerResetsTheSilenceCount",
     {
         {0, run({"a", "b", "c", "d"}), {kProbe, kReplyTimer}},
         {1000, TimerFired{}, {hashed("a", 1000), kReplyTimer}},
         {2000, TimerFired{}, {NoReply{kServer}, hashed("b", 2000), kReplyTimer}},
         {2001, from(print("")), {StopTimer{}, hashed("c", 2001), kReplyTimer}},
         {3001, TimerFired{}, {NoReply{kServer}, hashed("d", 3001), kReplyTimer}},
         {4001, TimerFired{}, {NoReply{kServer}}},
     }},
    {"FteServerGetsTwelveRequestsIn30Seconds",
     [] {
         auto steps = greeted("echo 1", "FTE SVN 6000");
         // The version query and the first request are two of the twelve.
         for (int i = 2; i <= 11; ++i) {
             steps.push_back({i, Typed{"echo " + std::to_string(i)}, {}});
             steps.push_back({i, from(print("")),
                              {StopTimer{}, hashed("echo " + std::to_string(i)), kReplyTimer}});
         }
         steps.push_back({20, Typed{"echo 12"}, {}});
         steps.push_back({20, from(print("")), {StopTimer{}, StartTimer{milliseconds(29'980)}}});
         steps.push_back({30'000, TimerFired{}, {hashed("echo 12", 30'000), kReplyTimer}});
         return steps;
     }()},
    {"FullSendBufferWaitsForRoom",
     greeted("status") + std::vector<Step>{
                             {2, SendBlocked{}, {StopTimer{}, WatchWritable{}}},
                             {50, Writable{}, {hashed("status"), kReplyTimer}},
                         }},
};

INSTANTIATE_TEST_SUITE_P(Exchange, Rules, testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.name); });

class Machine : public testing::Test {
  protected:
    Machine() { exchange.setEntry(kEntry); }
    Actions handle(Event event, std::int64_t ms = 0) {
        return exchange.handle(std::move(event), at(ms));
    }
    void greet(const std::string& command = "status") { play(exchange, greeted(command)); }

    Exchange exchange;
};

TEST_F(Machine, HostNameIsLookedUpTwiceThenInvalid) {
    exchange.setEntry("secret@qw.test:27500");
    play(exchange,
         {
             {0, Typed{"status"}, {Resolve{"qw.test"}}},
             {1, Resolved{}, {Resolve{"qw.test"}}},
             {2, Resolved{}, {ShowMessage{"Invalid Server Address", Topic::InvalidServerAddress}}},
             {3, Typed{"echo"}, {}},
             {4, BoxClosed{}, {Resolve{"qw.test"}}},
             {5, Resolved{0x7F000001}, {kProbe, kReplyTimer}},
         });
    EXPECT_EQ(exchange.lastDestination(), kServer);
}

TEST_F(Machine, NullAddressIsInvalid) {
    exchange.setEntry("secret@qw.test:27500");
    play(exchange,
         {{0, Typed{"status"}, {Resolve{"qw.test"}}},
          {1, Resolved{0}, {ShowMessage{"Invalid Server Address", Topic::InvalidServerAddress}}}});
    exchange.setEntry("secret@0.0.0.0:27500");
    play(exchange, {{2, BoxClosed{}, {}},
                    {3,
                     Typed{"status"},
                     {ShowMessage{"Invalid Server Address", Topic::InvalidServerAddress}}}});
    EXPECT_FALSE(exchange.lastDestination());
}

std::string words(int count) {
    std::string line;
    for (int i = 0; i < count; ++i) line += "w ";
    return line;
}

TEST_F(Machine, RefusedCommandsChangeNothing) {
    const struct {
        std::string entry;
        std::string command;
        std::string error;
    } cases[] = {
        {"secret@127.0.0.1:x", "rcon_password new", "'x' is not a valid integer value"},
        {"secret@127.0.0.1:0", "rcon_password new", "'0' is not a valid port number"},
        {kEntry, "rcon_password " + std::string(240, 'n'),
         "Command too long: an rcon request holds at most 255 bytes, this one needs 270"},
        {kEntry, "rcon_password " + words(78),
         "Command has too many words: the server keeps at most 78, this one has 79"},
    };
    for (const auto& c : cases) {
        Exchange fresh;
        fresh.setEntry(c.entry);
        EXPECT_EQ(fresh.handle(Typed{c.command}, at(0)), (Actions{ShowError{c.error}, Refused{}}))
            << c.entry;
        EXPECT_EQ(fresh.entry(), c.entry);
        EXPECT_FALSE(fresh.lastDestination());
    }
}

TEST_F(Machine, UnusableEntrySendsNothingAndSaysNothing) {
    for (const auto* entry : {"", "127.0.0.1:1", "pw@127.0.0.1", "p:w@127.0.0.1:1"}) {
        exchange.setEntry(entry);
        EXPECT_EQ(handle(Typed{"status"}), Actions{}) << entry;
    }
}

TEST_F(Machine, PasswordChangeIsSentWithTheOldPasswordThenUsed) {
    play(exchange,
         {{0,
           Typed{"rcon_password fresh"},
           {SetEntry{"fresh@127.0.0.1:27500"}, kProbe, kReplyTimer}},
          {1, from(statusAnswer("MVDSV 0.35")), {hashed("rcon_password fresh"), kReplyTimer}},
          {2, from(print("")), {StopTimer{}}},
          {3, Typed{"status"}, {hashed("status", 0, "fresh"), kReplyTimer}}});
}

TEST_F(Machine, RunStopsWhenItsPasswordChangeLeavesTheEntryUnusable) {
    play(exchange,
         {{0,
           run({"rcon_password", "status", "echo"}, "my.cfg"),
           {SetEntry{"@127.0.0.1:27500"}, kProbe, kReplyTimer}},
          {1, from(statusAnswer("MVDSV 0.35")), {hashed("rcon_password"), kReplyTimer}},
          {2,
           from(print("")),
           {StopTimer{}, ShowMessage{entryUnusableMessage(1, "my.cfg"), Topic::EntryUnusable}}},
          {3, BoxClosed{}, {}}});
    EXPECT_TRUE(exchange.idle());
}

TEST_F(Machine, RunLineErrorsStopTheRun) {
    play(exchange, {{0,
                     run({std::string(300, 'x'), "status"}),
                     {ShowError{"Command too long: an rcon request holds at most 255 bytes, "
                                "this one needs 316"}}},
                    {1, BoxClosed{}, {}}});
    play(exchange,
         {{2, run({"<read error>", "status"}), {ShowError{"I/O error 5"}}}, {3, BoxClosed{}, {}}});
    EXPECT_TRUE(exchange.idle());
}

TEST_F(Machine, OneBoxAtATimeAndBadPasswordEndsAfterIt) {
    greet();
    const auto overflow = print(std::string(1001, '\n'));
    const Action overflowBox = ShowMessage{"Parse Overflow", Topic::ParseOverflow};
    const auto thousand = lines(std::vector<std::string>(1000, ""));
    play(exchange, {{2, from(overflow), {StopTimer{}, thousand, overflowBox}},
                    {3, from(overflow), {thousand}},
                    {4, from(kRefusal), {lines({"Bad rcon_password."}), StopTimer{}}},
                    {5, BoxClosed{}, {kBadPasswordBox}},
                    {6, BoxClosed{}, {EndProgram{0}}}});
}

TEST_F(Machine, NothingLeavesWhileABoxIsOpen) {
    greet();
    play(exchange, {{2, Notice{"About"}, {ShowMessage{"About"}}},
                    {3, Typed{"echo"}, {}},
                    {4, from(print("ok\n")), {StopTimer{}, lines({"ok"})}},
                    {5, BoxClosed{}, {hashed("echo"), kReplyTimer}}});
}

TEST_F(Machine, FloodBeyondTheBoundDropsTheOldestAndSaysHowMany) {
    greet();
    const auto big = print(std::string(1 << 20, 'x'));
    const auto room = kMaxQueuedDatagramBytes / big.size();
    const std::size_t count = room + 5;
    for (std::size_t i = 0; i < count; ++i) exchange.receive(big, kServer);
    // Foreign datagrams never take room.
    for (int i = 0; i < 100; ++i) exchange.receive(big, kOtherPort);
    EXPECT_LE(exchange.queuedBytes(), kMaxQueuedDatagramBytes);
    Actions last;
    std::size_t delivered = 0;
    while (exchange.hasQueued()) {
        last = exchange.deliverNext(at(2));
        ++delivered;
    }
    EXPECT_EQ(delivered, room);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), lines({droppedLine(5)}));
}

}  // namespace
