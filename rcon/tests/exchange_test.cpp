#include "rcon/exchange.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "case_name.hpp"
#include "rcon/hashed.hpp"
#include "rcon/players.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"
#include "server_record_print.hpp"

namespace rcon {

// GoogleTest finds a PrintTo by the namespace of the printed type, so these overloads must stay in
// rcon. The failure's kind is printed as its number in the enum.
void PrintTo(const Failure& f, std::ostream* os) {
    *os << "Failure{" << static_cast<int>(f.kind) << ", count " << f.count << ", limit " << f.limit
        << ", line " << f.line << ", port '" << f.port << "', " << f.hostPort << ", run '" << f.run
        << "', file '" << f.file << "', " << f.error << "}";
}

// Readable failures: every outcome by its name and fields.
void PrintTo(const Outcome& outcome, std::ostream* os) {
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
        [&](const auto& o) {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, Send>) {
                *os << "Send{" << bytes(o.bytes.substr(0, 120)) << " to " << formatAddress(o.to)
                    << "}";
            } else if constexpr (std::is_same_v<O, Resolve>) {
                *os << "Resolve{" << o.host << "}";
            } else if constexpr (std::is_same_v<O, Output>) {
                *os << "Output{" << formatAddress(o.server) << ", " << o.lines.size()
                    << " lines, first '" << (o.lines.empty() ? "" : bytes(o.lines.front())) << "'"
                    << (o.overflow ? ", overflow" : "") << ", request " << o.request << "}";
            } else if constexpr (std::is_same_v<O, Answered>) {
                *os << "Answered{" << formatAddress(o.server) << ", request " << o.request << "}";
            } else if constexpr (std::is_same_v<O, ReplyEnded>) {
                *os << "ReplyEnded{" << formatAddress(o.server) << ", request " << o.request
                    << (o.cut ? ", cut" : "") << "}";
            } else if constexpr (std::is_same_v<O, NoReply>) {
                *os << "NoReply{" << formatAddress(o.server) << (o.refused ? ", refused" : "")
                    << (o.fte ? ", FTE's" : "") << ", request " << o.request << "}";
            } else if constexpr (std::is_same_v<O, Blocked>) {
                *os << "Blocked{" << formatAddress(o.server) << ", " << o.hostPort << ", request "
                    << o.request << "}";
            } else if constexpr (std::is_same_v<O, PasswordRefused>) {
                *os << "PasswordRefused{" << formatAddress(o.server) << "}";
            } else if constexpr (std::is_same_v<O, PlainConsentNeeded>) {
                *os << "PlainConsentNeeded{" << formatAddress(o.server) << ", " << o.hostPort
                    << (o.silent ? ", silent" : "") << "}";
            } else if constexpr (std::is_same_v<O, EntryChanged>) {
                *os << "EntryChanged{" << o.entry << "}";
            } else if constexpr (std::is_same_v<O, Rejected>) {
                *os << "Rejected{";
                PrintTo(o.failure, os);
                *os << "}";
            } else if constexpr (std::is_same_v<O, Failed>) {
                *os << "Failed{";
                PrintTo(o.failure, os);
                *os << ", run " << (o.run ? std::to_string(*o.run) : "none") << ", command "
                    << (o.command ? bytes(*o.command) : "none") << ", request " << o.request << "}";
            } else if constexpr (std::is_same_v<O, NeedLine>) {
                *os << "NeedLine{" << o.run << "}";
            } else if constexpr (std::is_same_v<O, RunFinished>) {
                *os << "RunFinished{" << o.run << ", end " << static_cast<int>(o.end) << ", "
                    << o.linesTaken << " lines}";
            } else if constexpr (std::is_same_v<O, Dropped>) {
                *os << "Dropped{" << o.count << "}";
            } else if constexpr (std::is_same_v<O, Names>) {
                *os << "Names{" << formatAddress(o.server) << ", " << o.hostPort << ", "
                    << o.commands.size() << " commands, " << o.variables.size() << " variables}";
            }
        },
        outcome);
}

// GoogleTest prints a variant by its alternative.
template <typename O>
requires(!std::is_same_v<O, Outcome> &&
         std::is_constructible_v<Outcome, O>) void PrintTo(const O& outcome, std::ostream* os) {
    // Wraps a bare alternative so that the visitor above prints it as well. The constraint leaves
    // out Outcome itself, which has its own overload.
    PrintTo(Outcome{outcome}, os);
}

}  // namespace rcon

namespace {

using namespace rcon;
using namespace std::string_literals;
using std::chrono::milliseconds;

// The wall-clock second that goes with 0 ms in every timeline. It is fixed because hashed requests
// are built from the second, and the expected bytes must be the same on each run.
constexpr std::int64_t kEpoch = 1700000000;
const Address kServer{0x7F000001, 27500};
const Address kOtherPort{0x7F000001, 27501};
const std::string kEntry = "secret@127.0.0.1:27500";
const std::string kHostPort = "127.0.0.1:27500";
// The s suffix is needed: it keeps the final 0x00 as part of the string, where a plain literal
// would end before it.
const std::string kRefusal = "\xFF\xFF\xFF\xFFnBad rcon_password.\n\0"s;

// Moves both clocks together. The wall clock has whole seconds only, so 999 ms still gives kEpoch
// and 1102 ms gives kEpoch + 1.
Now at(std::int64_t ms) {
    return Now{milliseconds(ms), kEpoch + ms / 1000};
}
// Wraps text as a server's print packet: four 0xFF bytes, the letter n, the text and a terminating
// 0x00.
std::string print(const std::string& text) {
    return "\xFF\xFF\xFF\xFFn" + text + '\0';
}
// The status answer arrives in the same wrapping as any printed reply, so the machine has to tell
// it apart by its content and by whether it asked for the status.
std::string statusAnswer(const std::string& version) {
    return print("\\*version\\" + version + "\\hostname\\test\n");
}
// The expected request is built with the same function the program uses, so the tables check when
// it is sent, with which password and in which form, not how it is encoded. `ms` must fall in the
// second of the send: status sent at 0 ms and again at 1102 ms gives different bytes, while 0 ms
// and 5 ms give the same.
Outcome hashed(const std::string& command, std::int64_t ms = 0, const std::string& pw = "secret") {
    return Send{buildHashedRequest(pw, command, kEpoch + ms / 1000), kServer};
}
// The plain form carries no time, so it is the same whenever it is sent.
Outcome plain(const std::string& command) {
    return Send{buildRequest("secret", command), kServer};
}
// The request number is left out, so withRequestsOf lets this output match that of any request.
Outcome shown(std::vector<std::string> lines, bool overflow = false) {
    return Output{kServer, std::move(lines), overflow};
}
// These shared outcomes name no request either, which lets the tables use them for whichever one
// is in flight.
const Outcome kQuery = Send{std::string(kStatusQuery), kServer};
const Outcome kAnswered = Answered{kServer};
const Outcome kEnded = ReplyEnded{kServer};
// The false means that the silence did not follow a refusal.
const Outcome kNoReply = NoReply{kServer, kHostPort, false};
const Outcome kVerdict = PasswordRefused{kServer};
// A refusal that is shown rather than acted on: its text is an ordinary output line without the
// line end.
const Outcome kBadPassword = shown({"Bad rcon_password."});
// A failure that belongs to a typed command: no run is named, and the command is given back with
// it.
Outcome invalidAddress(FailureKind kind, const std::string& command) {
    return Failed{{.kind = kind}, std::nullopt, command};
}

// What a step does besides handle(Event). A datagram is read now and the intake handled until it is
// empty.
struct Datagram {
    // Bytes as they came from the network, wrapping and terminating 0x00 included.
    std::string bytes;
    // Normally kServer; the rows about foreign senders give another port or another address.
    Address sender;
};
// A datagram is read now and left in the intake.
struct Unhandled {
    std::string bytes;
};
// The time has come: handleExpiry.
struct Tick {};
// Not an input: the machine wants to act at this instant (never, when empty).
struct Wakes {
    // Compared with expiry(), so it checks the pending deadline itself without letting any time
    // pass in the machine.
    std::optional<std::int64_t> at;
};
// The user edits the server entry.
struct Edit {
    std::string entry;
};
// What earlier runs left of kServer.
struct Recall {
    // Goes in through recall() and not as an event; it stands for what was stored before this
    // program started.
    ServerRecord record;
};
// Not an input: what the machine would keep for later runs.
struct Kept {
    // Compared as a whole, so an empty map states that there is nothing to keep.
    std::map<Address, ServerRecord> records;
};
using Input = std::variant<Event, Datagram, Unhandled, Tick, Wakes, Edit, Recall, Kept>;

// Gives a datagram step its usual sender, so a row names one only when the sender is what it
// tests.
Datagram from(std::string bytes, Address sender = kServer) {
    return {std::move(bytes), sender};
}

// `ms` counts from the start of the timeline, not from the step before, and several steps may
// share an instant. `out` must match completely and in order, so an empty list states that nothing
// happens. Wakes and Kept are the exception: play() compares their own value and does not look at
// `out`.
struct Step {
    std::int64_t ms;
    Input in;
    Outcomes out;
};

using Steps = std::vector<Step>;

Outcomes operator+(Outcomes first, const Outcomes& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Joins timelines without shifting them: the second part keeps its times, so it has to be written
// for the moment at which the first one ends.
Steps operator+(Steps first, const Steps& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// The request an outcome names, if it names one.
RequestId* requestOf(Outcome& outcome) {
    // The pointer leads into the outcome passed in and is good only as long as that outcome is.
    return std::visit(
        [](auto& o) -> RequestId* {
            // Tests for the member at compile time, so an alternative that gains a `request` field
            // is covered without a change here.
            if constexpr (requires { o.request; })
                return &o.request;
            else
                return nullptr;
        },
        outcome);
}

// An expected outcome that names no request (0) stands for any: tables name requests only
// where that is what they test.
Outcomes withRequestsOf(Outcomes expected, Outcomes actual) {
    // Only the overlapping part is filled in. The lengths stay as they are, so a missing or an
    // extra outcome still fails the comparison.
    for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
        auto* wanted = requestOf(expected[i]);
        auto* got = requestOf(actual[i]);
        // The number is copied only between outcomes of the same kind, and only over a 0. A row
        // that must tell two requests apart therefore gives them nonzero numbers: an expected 11
        // never matches an actual 12.
        if (wanted && got && *wanted == 0 && expected[i].index() == actual[i].index())
            *wanted = *got;
    }
    return expected;
}

// Handles all queued datagrams at one instant and joins their outcomes. Handling the first may
// send the next request, whose Send then stands in the middle of the list, before the output of
// the second datagram.
Outcomes drain(Exchange& exchange, Now now) {
    Outcomes all;
    while (exchange.hasQueued()) {
        auto more = exchange.deliverNext(now);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

// The step number in a message counts from 1. The checks do not stop the test, so one wrong step
// may make later ones fail as well; start with the first.
void play(Exchange& exchange, const Steps& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        const auto now = at(step.ms);
        // Wakes and Kept only ask the machine something, so they are checked and left before any
        // outcomes are compared.
        if (const auto* wakes = std::get_if<Wakes>(&step.in)) {
            const auto expected =
                wakes->at ? std::optional(milliseconds(*wakes->at)) : std::nullopt;
            EXPECT_EQ(exchange.expiry(), expected) << "step " << i + 1;
            continue;
        }
        // The records depend on the time of asking as well as on what was sent, because stored
        // times are derived from the current wall-clock second.
        if (const auto* kept = std::get_if<Kept>(&step.in)) {
            EXPECT_EQ(exchange.records(now), kept->records) << "step " << i + 1;
            continue;
        }
        // The visitor needs a handler for every alternative of Input. That is why Wakes and Kept
        // appear at its end although the checks above have already dealt with them.
        const auto outcomes =
            std::visit(Overloaded{
                           [&](const Event& event) { return exchange.handle(event, now); },
                           [&](const Datagram& d) {
                               // receive() only puts the datagram into the intake; the outcomes
                               // come from draining it. Whatever an earlier Unhandled step left
                               // there is handled first, in this same step.
                               exchange.receive(d.bytes, d.sender);
                               return drain(exchange, now);
                           },
                           [&](const Unhandled& d) {
                               // The datagram stays queued until a later step makes the machine
                               // look at its intake. This plays a program that has read its socket
                               // but not yet handled the result.
                               exchange.receive(d.bytes, kServer);
                               return Outcomes{};
                           },
                           [&](const Tick&) { return exchange.handleExpiry(now); },
                           [&](const Edit& edit) {
                               // Editing returns no outcomes: the new entry takes effect with the
                               // next command.
                               exchange.setEntry(edit.entry);
                               return Outcomes{};
                           },
                           [&](const Recall& recall) {
                               exchange.recall(kServer, recall.record, now);
                               return Outcomes{};
                           },
                           [](const Wakes&) { return Outcomes{}; },
                           [](const Kept&) { return Outcomes{}; },
                       },
                       step.in);
        // The actual outcomes are passed in as well, so that expected ones without a request
        // number can borrow it before the comparison.
        EXPECT_EQ(outcomes, withRequestsOf(step.out, outcomes))
            << "step " << i + 1 << " at " << step.ms << " ms";
    }
}

// The first request to a server goes alone: a few packets never need its version.
Steps greeted(const std::string& command, const Steps& then = {}) {
    // The steps in `then` keep their own times, counted from the same 0 ms at which this request
    // leaves.
    return Steps{{0, Typed{command}, {hashed(command)}}} + then;
}

// "echo first" .. "echo last", one a millisecond from `ms`, each answered at once.
Steps answeredAtOnce(int first, int last, std::int64_t ms) {
    // The last answer falls at `ms` + `last` - `first`: for 7 to 10 from 1107 the requests leave
    // at 1107 to 1110, and the next step can come at 1111.
    Steps steps;
    for (int i = first; i <= last; ++i, ++ms) {
        const auto command = "echo " + std::to_string(i);
        steps.push_back({ms, Typed{command}, {hashed(command, ms)}});
        // An empty print has no line to show, so the request is answered and its reply ended
        // without an Output.
        steps.push_back({ms, from(print("")), {kAnswered, kEnded}});
    }
    return steps;
}

struct Table {
    const char* name;
    Steps steps;
};

// GoogleTest prints the parameter of a failed test; without this it would try to print the steps
// instead of the row's name.
void PrintTo(const Table& table, std::ostream* os) {
    *os << table.name;
}

// The fixture for the default settings. Each theme below instantiates it again with its own prefix
// and table.
class Plays : public testing::TestWithParam<Table> {};

TEST_P(Plays, AsWritten) {
    // With the defaults the tables expect a reply time of 1000 ms, a resend 1100 ms after a
    // refusal and the end of a long reply after 100 ms of quiet. No late answer is waited for.
    Exchange exchange;
    exchange.setEntry(kEntry);
    play(exchange, GetParam().steps);
}

// ---- Requests, one at a time

const Table kRequests[] = {
    {"FirstRequestGoesWithTheVersionQuery",
     greeted("status",
             {
                 {2, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                 // The server is known now: no second query.
                 {3, Typed{"echo"}, {hashed("echo", 3)}},
             })},
    {"NextRequestWaitsForTheAnswer",
     greeted("status",
             {
                 {2, Typed{"echo a"}, {}},
                 {3, Typed{"echo b"}, {}},
                 {4, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded, hashed("echo a", 4)}},
                 {5, from(print("a\n")), {shown({"a"}), kAnswered, kEnded, hashed("echo b", 5)}},
                 {6, from(print("b\n")), {shown({"b"}), kAnswered, kEnded}},
                 {7, from(print("late\n")), {shown({"late"})}},
             })},
    {"SilentServerMovesOnAfterTheReplyTime",
     greeted("status",
             {
                 {2, Typed{"echo a"}, {}},
                 // Half the reply time without a word: its status answer would tell whether
                 // it is FTE's, which says nothing to what it won't take.
                 {500, Wakes{500}, {}},
                 {500, Tick{}, {kQuery}},
                 {1000, Wakes{1000}, {}},
                 {1000, Tick{}, {kNoReply, hashed("echo a", 1000)}},
                 {2000, Tick{}, {kNoReply}},
                 {2000, Wakes{}, {}},
             })},
    {"PasswordChangeGoesWithTheOldPasswordThenTheNew",
     {
         {0,
          Typed{"rcon_password fresh"},
          {EntryChanged{"fresh@127.0.0.1:27500"}, hashed("rcon_password fresh")}},
         {1, from(print("")), {kAnswered, kEnded}},
         {2, Typed{"status"}, {hashed("status", 2, "fresh")}},
     }},
};
// In the silent row status leaves at 0 ms and is given up at 1000; echo a leaves in that same
// step, so its own time runs out at 2000. In the password row the entry changes as the command is
// sent, yet that request still carries the old password, since the server knows no other until it
// has run the command; status at 2 ms is the first to use the new one.
INSTANTIATE_TEST_SUITE_P(Requests, Plays, testing::ValuesIn(kRequests), CaseName{});

// ---- An answer belongs to the request in flight

Steps readBeforeTheSend(const std::string& early, const Outcome& earlyShown) {
    // The early datagram is read at 3 ms, before echo leaves at 4, but handled only at 5 together
    // with the real answer. It has to come out as plain output: what counts is when a datagram was
    // read, not when it was handled.
    return greeted("status",
                   {
                       {2, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                       {3, Unhandled{early}, {}},
                       {4, Typed{"echo"}, {hashed("echo", 4)}},
                       {5, from(print("yes\n")), {earlyShown, shown({"yes"}), kAnswered, kEnded}},
                   });
}

const Table kInFlight[] = {
    {"ReplyReadBeforeTheSendIsOnlyOutput", readBeforeTheSend(print("late\n"), shown({"late"}))},
    {"RefusalReadBeforeTheSendIsOnlyOutput", readBeforeTheSend(kRefusal, kBadPassword)},
    {"OfTwoReadTogetherOnlyTheFirstAnswers",
     greeted("status",
             {
                 {2, Typed{"echo a"}, {}},
                 {3, Unhandled{print("x\n")}, {}},
                 {3,
                  from(print("y\n")),
                  {shown({"x"}), kAnswered, kEnded, hashed("echo a", 3), shown({"y"})}},
                 {4, from(print("a\n")), {shown({"a"}), kAnswered, kEnded}},
             })},
    {"ReplyReadBeforeTheDeadlineStillAnswers",
     greeted("status",
             {
                 {999, Unhandled{print("ok\n")}, {}},
                 {1000, Tick{}, {shown({"ok"}), kAnswered, kEnded}},
             })},
};
// When two are read together, x answers status and thereby lets echo a go; y was read before that
// send, so it cannot answer echo a and is only shown. In the deadline row the reply is read at 999
// ms and the tick comes at 1000: the intake must be handled before the request is given up, or a
// reply that came in time would be reported as silence.
INSTANTIATE_TEST_SUITE_P(AnswerBelongsToTheRequestInFlight, Plays, testing::ValuesIn(kInFlight),
                         CaseName{});

// ---- A refusal with nothing in flight is only a line

const Table kStrayRefusals[] = {
    {"AfterTheAnswer", greeted("status",
                               {
                                   {2, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                                   {3, from(kRefusal), {kBadPassword}},
                                   {4, Typed{"echo"}, {hashed("echo", 4)}},
                               })},
    {"AfterTheReplyTime", greeted("status",
                                  {
                                      {1000, Tick{}, {kQuery, kNoReply}},
                                      {1500, from(kRefusal), {kBadPassword}},
                                      {1501, Typed{"echo"}, {hashed("echo", 1501)}},
                                  })},
    {"OverflowingRefusalIsAnAnswer",
     greeted("status",
             {
                 {2,
                  from(print("Bad rcon_password.\n" + std::string(1000, '\n'))),
                  {[] {
                       std::vector<std::string> lines(kMaxReplyLines, "");
                       lines.front() = "Bad rcon_password.";
                       return shown(lines, true);
                   }(),
                   kAnswered}},
                 // A datagram that long may be followed by more of its reply.
                 {102, Tick{}, {kEnded}},
             })},
};
// In the first two rows the following echo still goes in the hashed form: a refusal that belongs
// to no request neither resends anything nor changes what is known about the password. The last
// row does have a request in flight, but a refusal's text with more behind it is a reply like any
// other. It ends at 102 ms, 100 ms of quiet after 2 ms.
INSTANTIATE_TEST_SUITE_P(RefusalWithNothingInFlight, Plays, testing::ValuesIn(kStrayRefusals),
                         CaseName{});

// ---- The resend wait

const Table kResendWait[] = {
    {"ReplyInTheWaitAnswers",
     greeted("status",
             {
                 {2, from(kRefusal), {}},
                 {2, Wakes{1102}, {}},
                 {32, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                 {1102, Wakes{}, {}},
                 {1200, Tick{}, {}},
             })},
    {"ReplyReadInTheWaitAnswersWhenTheTimeComes",
     greeted("status",
             {
                 {2, from(kRefusal), {}},
                 {32, Unhandled{print("ok\n")}, {}},
                 {1102, Tick{}, {shown({"ok"}), kAnswered, kEnded}},
             })},
    {"RefusalAgainInTheWaitIsOnlyOutput", greeted("status",
                                                  {
                                                      {2, from(kRefusal), {}},
                                                      {3, from(kRefusal), {kBadPassword}},
                                                      {1102, Tick{}, {hashed("status", 1102)}},
                                                  })},
    {"RefusedThenAcceptedOnTheResend", greeted("status",
                                               {
                                                   {2, from(kRefusal), {}},
                                                   {1102, Tick{}, {hashed("status", 1102)}},
                                                   {1103, from(print("")), {kAnswered, kEnded}},
                                               })},
};
// The first refusal shows nothing and moves the deadline from 1000 to 1102 ms. A reply within the
// wait answers the request and cancels the resend, which is why nothing is pending at 1102. A
// second refusal in the wait is shown but does not move the resend. The request sent at 1102 is
// built for the next second, so its bytes are not those that were refused.
INSTANTIATE_TEST_SUITE_P(ResendWait, Plays, testing::ValuesIn(kResendWait), CaseName{});

// ---- The plain form is a last resort

Steps refusedTwice() {
    // A server that has not yet answered refuses both the first request and its resend. The
    // machine then waits for the user with no deadline at all, so the steps that follow may come
    // at any time from 1103 ms on.
    return greeted("status", {
                                 {2, from(kRefusal), {}},
                                 {1102, Tick{}, {hashed("status", 1102)}},
                                 {1103, from(kRefusal), {PlainConsentNeeded{kServer, kHostPort}}},
                                 {1103, Wakes{}, {}},
                             });
}

const Table kPlainForm[] = {
    {"RefusedTwiceAsksAndYesSendsPlain",
     refusedTwice() +
         Steps{
             {5000, PlainConsent{kServer, true}, {plain("status")}},
             {5001, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
             // Plain from now on, for this server.
             {5002, Typed{"echo"}, {plain("echo")}},
         }},
    // A server that takes only the hashed form logs a refused plain request with its
    // password: one such record, never a second.
    {"PlainRefusedAtOnceIsTheVerdict",
     refusedTwice() +
         Steps{
             {5000, PlainConsent{kServer, true}, {plain("status")}},
             {5001, from(kRefusal), {kBadPassword, kVerdict}},
             {6200, Tick{}, {}},
         }},
    {"PlainAnsweredThenRefusedIsSentAgain",
     refusedTwice() +
         Steps{
             {5000, PlainConsent{kServer, true}, {plain("status")}},
             {5001, from(print("")), {kAnswered, kEnded}},
             {5002, Typed{"echo"}, {plain("echo")}},
             {5003, from(kRefusal), {}},
             {6103, Tick{}, {plain("echo")}},
             {6104, from(print("")), {kAnswered, kEnded}},
         }},
    {"ReplyReadWhileAskedMeansItRanAndTheAnswerIsMoot",
     refusedTwice() +
         Steps{
             {3000, Unhandled{print("ok\n")}, {}},
             {5000, PlainConsent{kServer, true}, {shown({"ok"}), kAnswered, kEnded}},
             {5001, Typed{"echo"}, {hashed("echo", 5001)}},
         }},
    {"RefusedTwiceAsksAndNoIsTheVerdict",
     refusedTwice() +
         Steps{
             {5000, PlainConsent{kServer, false}, {kBadPassword, kVerdict}},
             {5001, Typed{"echo"}, {}},
         }},
    {"AnsweredServerRefusedTwiceIsTheVerdict",
     greeted("status",
             {
                 {2, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                 {3, StartRun{1, "server.cfg"}, {NeedLine{1}}},
                 {3, Line{1, "echo"}, {hashed("echo", 3)}},
                 {4, from(kRefusal), {}},
                 {1104, Tick{}, {hashed("echo", 1104)}},
                 {1105,
                  from(kRefusal),
                  {kBadPassword, kVerdict, RunFinished{1, RunEnd::PasswordRefused, 1}}},
                 {1106, StartRun{2, "b.cfg"}, {RunFinished{2, RunEnd::PasswordRefused, 0}}},
                 {1107, Typed{"status"}, {}},
             })},
    {"AnsweredInTheResendWaitCountsAsAnswered",
     greeted("status",
             {
                 {2, from(kRefusal), {}},
                 {32, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                 {33, Typed{"echo"}, {hashed("echo", 33)}},
                 {34, from(kRefusal), {}},
                 {1134, Tick{}, {hashed("echo", 1134)}},
                 {1135, from(kRefusal), {kBadPassword, kVerdict}},
             })},
};
// Two refusals in a row lead to the question only while the server has never answered. Once it
// has, the hashed form is known to work, so they mean a wrong password and the verdict comes at
// once. After a verdict typed commands send nothing, and a new run ends immediately with no line
// taken. A reply still found in the intake when the user consents proves that the request ran; the
// plain request is then not sent, and later ones stay hashed.
INSTANTIATE_TEST_SUITE_P(PlainFormIsALastResort, Plays, testing::ValuesIn(kPlainForm), CaseName{});

// ---- The status answer, and FTE's pace until it comes

// "echo 1" .. "echo 10", answered: ten packets, too few for the server's version to matter.
const Steps kTenAnswered = answeredAtOnce(1, 10, 0);

// Then "echo 11" goes with the query: twelve packets, the most FTE's servers allow in 30 s.
Steps elevenAnswered(std::optional<std::string> version) {
    // The query counts as a packet and leaves before the request. Both fall at 10 ms, the first
    // instant after the ten answered ones.
    Steps steps = kTenAnswered + Steps{{10, Typed{"echo 11"}, {kQuery, hashed("echo 11", 10)}}};
    // The answer to the query gives no outcome; it only tells the machine what kind of server it
    // is. Without a version the query stays unanswered.
    if (version) steps.push_back({11, from(statusAnswer(*version)), {}});
    steps.push_back({11, from(print("")), {kAnswered, kEnded}});
    return steps;
}

// Twelve packets fill the window, and the first of them left at 0 ms, so a place comes free
// exactly at 30'000. The tick one millisecond before must do nothing.
const Steps kTwelfthWaits{
    {20, Typed{"echo 12"}, {}},
    {20, Wakes{30'000}, {}},
    {29'999, Tick{}, {}},
    {30'000, Tick{}, {hashed("echo 12", 30'000)}},
};

// Up to ten packets go without the query; the eleventh request brings it along. The rows then let
// the status answer come before the reply, after it and after the reply time. None of these may
// show it, answer the request with it or end the wait for the real reply.
const Table kStatusAnswer[] = {
    {"TenRequestsGoWithoutTheQuery", kTenAnswered},
    {"BeforeTheAnswerIsNotTheAnswer",
     kTenAnswered +
         Steps{
             {10, Typed{"status"}, {kQuery, hashed("status", 10)}},
             {11, from(statusAnswer("MVDSV 0.35")), {}},
             {12, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
         }},
    {"AfterTheAnswerIsNotOutput",
     kTenAnswered +
         Steps{
             {10, Typed{"status"}, {kQuery, hashed("status", 10)}},
             {11, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
             {12, from(statusAnswer("MVDSV 0.35")), {}},
         }},
    {"AfterTheReplyTimeIsNotOutput", kTenAnswered +
                                         Steps{
                                             {10, Typed{"status"}, {kQuery, hashed("status", 10)}},
                                             {1010, Tick{}, {kNoReply}},
                                             {1500, from(statusAnswer("MVDSV 0.35")), {}},
                                         }},
    {"NoneYetIsPacedAsFte", elevenAnswered(std::nullopt) + kTwelfthWaits},
    {"FteIsPaced", elevenAnswered("FTE SVN 6000") + kTwelfthWaits},
    {"MvdsvIsNotPaced",
     elevenAnswered("MVDSV 0.35") + Steps{{20, Typed{"echo 12"}, {hashed("echo 12", 20)}}}},
    {"MvdsvAnswerLateEndsTheWait",
     elevenAnswered(std::nullopt) +
         Steps{
             {20, Typed{"echo 12"}, {}},
             {25, from(statusAnswer("MVDSV 0.35")), {hashed("echo 12", 25)}},
         }},
};
// While the version is unknown the server is held to the strict pace, since too many packets would
// be wrong if it turned out to be FTE. An answer that names another server lifts this at once: at
// 25 ms it releases the request that would have waited until 30'000.
INSTANTIATE_TEST_SUITE_P(StatusAnswer, Plays, testing::ValuesIn(kStatusAnswer), CaseName{});

// ---- What earlier runs sent, and what is kept for later ones

// `count` packets to kServer by the wall clock, a millisecond apart, the first `agoMs` before
// the clock's second at 0 ms.
ServerRecord recorded(ServerKind kind, std::size_t count, std::int64_t agoMs) {
    // Packet times are wall-clock milliseconds, oldest first. With 11 packets and 5000 they run
    // from 5000 to 4990 ms before kEpoch; a negative `agoMs` puts them in the future.
    ServerRecord record{kind, {}};
    for (std::size_t i = 0; i < count; ++i)
        record.packets.push_back(kEpoch * 1000 - agoMs + static_cast<std::int64_t>(i));
    return record;
}

// A server an earlier run knew as FTE's.
Steps knownFte(const Steps& then) {
    return Steps{{0, Recall{recorded(ServerKind::Fte, 0, 0)}, {}}} + then;
}

const std::string kFteStatus = statusAnswer("FTE SVN 6000");

// A packet sent at `sentMs` as kept at `nowMs`: the wall clock is known to the second, so
// the packet is taken as late as it may have been.
std::int64_t keptTime(std::int64_t sentMs, std::int64_t nowMs) {
    // The current second may have up to 999 ms behind it, and that latest moment is assumed. A
    // packet sent at 0 ms and kept at 1500 is stored as (kEpoch + 1) * 1000 + 999 - 1500, which is
    // 499 ms after kEpoch. The error makes a packet count too long, never too short.
    return (kEpoch + nowMs / 1000) * 1000 + 999 - (nowMs - sentMs);
}

// The send times must be given oldest first, since the packets are compared in order. Only kServer
// is in the map, so a record for another address would fail the row.
std::map<Address, ServerRecord> keptOf(ServerKind kind, std::vector<std::int64_t> sentMs,
                                       std::int64_t nowMs) {
    ServerRecord record{kind, {}};
    for (const auto ms : sentMs) record.packets.push_back(keptTime(ms, nowMs));
    return {{kServer, record}};
}

// Eleven recalled packets leave one of twelve places. For a known FTE server echo 1 takes it, and
// echo 2 waits until the oldest, 5000 ms old at the start, is 30 s old at 25'000. For an unknown
// server the query takes that place, so even the first request has to wait.
const Table kEarlierRuns[] = {
    {"FteRecalledIsNotAskedAndItsPacketsCount",
     {
         {0, Recall{recorded(ServerKind::Fte, 11, 5000)}, {}},
         {0, Typed{"echo 1"}, {hashed("echo 1")}},
         {1, from(print("")), {kAnswered, kEnded}},
         {2, Typed{"echo 2"}, {}},
         {2, Wakes{25'000}, {}},
         {25'000, Tick{}, {hashed("echo 2", 25'000)}},
     }},
    {"UnknownIsAskedAndTheQueryCounts",
     {
         {0, Recall{recorded(ServerKind::Unknown, 11, 5000)}, {}},
         {0, Typed{"echo 1"}, {kQuery}},
         {1, from(statusAnswer("FTE SVN 6000")), {}},
         {1, Wakes{25'000}, {}},
         {25'000, Tick{}, {hashed("echo 1", 25'000)}},
     }},
    {"NotFteRecalledIsAskedAgainAndNotPaced",
     {
         {0, Recall{recorded(ServerKind::NotFte, 12, 5000)}, {}},
         {0, Typed{"echo 1"}, {kQuery, hashed("echo 1")}},
         {1, from(statusAnswer("MVDSV 0.35")), {}},
         {2, from(print("")), {kAnswered, kEnded}},
         {3, Typed{"echo 2"}, {hashed("echo 2", 3)}},
     }},
    {"NotFteRecalledWithFewPacketsIsNotAsked",
     {
         {0, Recall{recorded(ServerKind::NotFte, 2, 5000)}, {}},
         {0, Typed{"echo 1"}, {hashed("echo 1")}},
     }},
    {"NotFteRecalledThatAnswersFteIsPacedAgain",
     {
         {0, Recall{recorded(ServerKind::NotFte, 11, 5000)}, {}},
         {0, Typed{"echo 1"}, {kQuery, hashed("echo 1")}},
         {1, from(statusAnswer("FTE SVN 6000")), {}},
         {2, from(print("")), {kAnswered, kEnded}},
         // The latest twelve: ten recalled, the query and the request.
         {3, Typed{"echo 2"}, {}},
         {3, Wakes{25'001}, {}},
     }},
    {"PacketsOfTheWindowBeforeCountNot",
     {
         {0, Recall{recorded(ServerKind::Fte, 12, 30'011)}, {}},
         {0, Typed{"echo 1"}, {hashed("echo 1")}},
     }},
    {"PacketsFromTheFutureCountAsSentNow",
     {
         {0, Recall{recorded(ServerKind::Fte, 12, -3'600'000)}, {}},
         {0, Typed{"echo 1"}, {}},
         {0, Wakes{30'000}, {}},
     }},
    // At 500 ms the wall clock still says the second began at 0: a packet 29.8 s before that
    // may be 30.3 s old, and counts until it surely is not.
    {"AWallClockOfSecondsCountsAPacketLonger",
     {
         {500, Recall{recorded(ServerKind::Fte, 12, 29'800)}, {}},
         {500, Typed{"echo 1"}, {}},
         {500, Wakes{700}, {}},
         {700, Tick{}, {hashed("echo 1", 700)}},
     }},
    {"KeptAreThePacketsSentHereWithTheKind",
     {
         {0, Recall{recorded(ServerKind::Fte, 11, 5000)}, {}},
         {0, Kept{}, {}},
         {0, Typed{"echo 1"}, {hashed("echo 1")}},
         {1, from(print("")), {kAnswered, kEnded}},
         {2, Kept{keptOf(ServerKind::Fte, {0}, 2)}, {}},
     }},
    {"KeptHoldTheQueryAndTheKindItFound",
     {
         {0, Recall{recorded(ServerKind::Unknown, 10, 5000)}, {}},
         {0, Typed{"echo 1"}, {kQuery, hashed("echo 1")}},
         {1, Kept{keptOf(ServerKind::Unknown, {0, 0}, 1)}, {}},
         {1, from(statusAnswer("MVDSV 0.35")), {}},
         {1'500, Kept{keptOf(ServerKind::NotFte, {0, 0}, 1'500)}, {}},
     }},
    // Its status was never asked: what looks like an answer is the reply of the request.
    {"FteRecalledTakesNoReplyForItsStatus",
     {
         {0, Recall{recorded(ServerKind::Fte, 2, 5000)}, {}},
         {0, Typed{"echo \\*version\\x"}, {hashed("echo \\*version\\x")}},
         {1, from(print("\\*version\\x\n")), {shown({"\\*version\\x"}), kAnswered, kEnded}},
         {2, Kept{keptOf(ServerKind::Fte, {0}, 2)}, {}},
     }},
    {"KeptAreTheLatestTwelve",
     elevenAnswered("MVDSV 0.35") + answeredAtOnce(12, 14, 12) +
         Steps{{20,
                Kept{keptOf(ServerKind::NotFte, {3, 4, 5, 6, 7, 8, 9, 10, 10, 12, 13, 14}, 20)},
                {}}}},
};
// When a server recalled as another kind answers as FTE, thirteen packets are on record; the
// latest twelve begin with the second recalled one, 4999 ms old at 0 ms, which gives 25'001. Of
// twelve packets from 30'011 ms ago the newest is exactly 30 s old and no longer counts. What is
// kept leaves out the recalled packets and holds those sent here. In the last row fifteen were
// sent, so those at 0, 1 and 2 ms fall away.
INSTANTIATE_TEST_SUITE_P(EarlierRuns, Plays, testing::ValuesIn(kEarlierRuns), CaseName{});

// ---- Name lists for completion

// As long as the middle of a reply, so that the rest is waited for.
const std::string kCmdlistStart =
    print("List of commands:\nkick\nstatus\n" + std::string(kReplyMayContinue, '-') + "\n");
const std::string kCmdlistEnd = print("writeip\n------------\n3/3 commands\n");
const std::string kCvarlist = print("List of cvars:\ns sv_hostname my server\n  sv_rconlim 0\n");

Outcome names(std::vector<std::string> commands, std::vector<std::string> variables = {},
              const std::string& hostPort = kHostPort) {
    return Names{kServer, hostPort, std::move(commands), std::move(variables)};
}
const std::vector<std::string> kCommands{"kick", "status", "writeip"};
const std::vector<std::string> kVariables{"sv_hostname", "sv_rconlim"};

// Both lists asked of a known server and answered, cmdlist in two datagrams read together;
// each Names tells what is new.
Steps listsAnswered(std::int64_t ms) {
    return {
        {ms, AskNames{"sv"}, {hashed("cmdlist", ms)}},
        {ms + 1, Unhandled{kCmdlistStart}, {}},
        {ms + 1,
         from(kCmdlistEnd),
         {names({"kick", "status"}), names({"writeip"}), hashed("cvarlist sv*", ms + 1)}},
        {ms + 2, from(kCvarlist), {names({}, kVariables)}},
    };
}

const Steps kEchoAnswered = greeted("echo", {{1, from(print("")), {kAnswered, kEnded}}});

// "sv_nFIRST" .. in a list's lines, and as Names tells them.
std::vector<std::string> numberedNames(int first, int count) {
    std::vector<std::string> numbered;
    for (int i = first; i < first + count; ++i) numbered.push_back("sv_n" + std::to_string(i));
    return NameSet{}.add(numbered);
}
// One datagram of them that may continue.
std::string numberedList(int first, int count) {
    std::string text;
    for (const auto& name : numberedNames(first, count)) text += "  " + name + " 1\n";
    return print(text + std::string(kReplyMayContinue, '-') + "\n");
}
// A datagram holds at most kMaxReplyLines lines, the last of them the rule.
const int kPerDatagram = static_cast<int>(kMaxReplyLines) - 1;

// Datagrams of names from a server that never stops: the bound keeps what fits and drops
// the rest unread.
Steps namesFlood(std::int64_t ms) {
    Steps steps;
    int kept = 1;  // "writeip"
    for (int first = 0; kept < static_cast<int>(kMaxServerNames); first += kPerDatagram) {
        const int taken = std::min(kPerDatagram, static_cast<int>(kMaxServerNames) - kept);
        auto told = numberedNames(first, kPerDatagram);
        told.resize(static_cast<std::size_t>(taken));
        steps.push_back({ms, from(numberedList(first, kPerDatagram)), {names({}, told)}});
        kept += taken;
    }
    for (int more = 0; more < 3; ++more)
        steps.push_back({ms, from(numberedList(900000 + more * kPerDatagram, kPerDatagram)), {}});
    return steps;
}

const Table kNameLists[] = {
    {"AnsweredListsAreNamesNeverOutput",
     kEchoAnswered + listsAnswered(2) +
         Steps{
             // Asked once a prefix and server, and a longer prefix is covered: nothing goes.
             {3, AskNames{"sv"}, {}},
             {3, AskNames{"SV_R"}, {}},
             {4, Typed{"status"}, {hashed("status", 4)}},
         }},
    {"APrefixAPasswordVariableBeginsWithIsNeverAsked",
     kEchoAnswered +
         Steps{
             {2, AskNames{"r"}, {hashed("cmdlist", 2)}},
             {3, from(kCmdlistEnd), {names({"writeip"})}},
             {4, AskNames{"rc"}, {}},
             {4, AskNames{"RCON_"}, {}},
             {4, AskNames{"spec"}, {}},
             {4, AskNames{"p"}, {}},
             {4, AskNames{"password"}, {}},
             {4, AskNames{"k_a"}, {}},
             {4, AskNames{"*"}, {}},
             {4, AskNames{"?con"}, {}},
             {4, AskNames{""}, {}},
             {4, Wakes{}, {}},
             // One that none begins with is asked.
             {5, AskNames{"ra"}, {hashed("cvarlist ra*", 5)}},
         }},
    {"ListsWaitBehindTypedCommands",
     {
         {0, AskNames{"sv"}, {hashed("cmdlist")}},
         {0, Typed{"status"}, {}},
         {1, from(kCmdlistStart), {names({"kick", "status"})}},
         // The rest of the list may follow: the command waits for the server's quiet.
         {1, Wakes{1 + kReplyQuiet.count()}, {}},
         {101, Tick{}, {hashed("status", 101)}},
         {102,
          from(print("ok\n")),
          {shown({"ok"}), kAnswered, kEnded, hashed("cvarlist sv*", 102)}},
     }},
    {"ListsWaitBehindARun", kEchoAnswered +
                                Steps{
                                    {2, StartRun{1, "a.cfg"}, {NeedLine{1}}},
                                    {2, AskNames{}, {}},
                                    {2, Line{1, "echo a"}, {hashed("echo a", 2)}},
                                    {3, from(print("")), {kAnswered, kEnded, NeedLine{1}}},
                                    {3,
                                     RunEnded{1, std::nullopt},
                                     {RunFinished{1, RunEnd::Completed, 1}, hashed("cmdlist", 3)}},
                                }},
    {"RefusedListsEndWithoutAWordOrAQuestion",
     kEchoAnswered +
         Steps{
             {2, AskNames{"sv"}, {hashed("cmdlist", 2)}},
             {3, from(kRefusal), {}},
             {1103, Tick{}, {hashed("cmdlist", 1103)}},
             {1104, from(kRefusal), {hashed("cvarlist sv*", 1104)}},
             {1105, from(kRefusal), {}},
             {2205, Tick{}, {hashed("cvarlist sv*", 2205)}},
             {2206, from(kRefusal), {}},
             {2206, Wakes{}, {}},
             // A command of the user's meets the refusals as it would have.
             {2300, Typed{"status"}, {hashed("status", 2300)}},
             {2301, from(kRefusal), {}},
             {3401, Tick{}, {hashed("status", 3401)}},
             // It answered the hashed form before: the verdict.
             {3402, from(kRefusal), {kBadPassword, kVerdict}},
         }},
    {"AfterAYesListsGoAsEveryCommandGoes",
     refusedTwice() +
         Steps{
             {5000, PlainConsent{kServer, true}, {plain("status")}},
             {5001, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
             {5002, AskNames{"sv"}, {plain("cmdlist")}},
             {5003, from(kCmdlistEnd), {names({"writeip"}), plain("cvarlist sv*")}},
         }},
    {"SilentServerGivesNoNamesAndNoLine", kEchoAnswered +
                                              Steps{
                                                  {2, AskNames{"sv"}, {hashed("cmdlist", 2)}},
                                                  {1002, Tick{}, {hashed("cvarlist sv*", 1002)}},
                                                  {2002, Tick{}, {}},
                                                  {2002, Wakes{}, {}},
                                              }},
    {"AnotherEntryForTheSameServerIsToldItsNames",
     kEchoAnswered + listsAnswered(2) +
         Steps{
             {5, Edit{"secret@127.1:27500"}, {}},
             // Told once, though both lists are skipped.
             {5, AskNames{"sv_"}, {names(kCommands, kVariables, "127.1:27500")}},
         }},
    {"PastTheBoundNothingMoreIsAskedOrKept",
     kEchoAnswered +
         Steps{
             {2, AskNames{"sv"}, {hashed("cmdlist", 2)}},
             {3, from(kCmdlistEnd), {names({"writeip"}), hashed("cvarlist sv*", 3)}},
         } +
         namesFlood(4) +
         Steps{
             // The flood holds the next command only until its server is quiet.
             {5, Typed{"status"}, {}},
             {104, Tick{}, {hashed("status", 104)}},
             {105, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
             {106, AskNames{"pm"}, {}},
             {106, Wakes{}, {}},
         }},
    {"ListsCountTowardFtesLimit",
     elevenAnswered(std::nullopt) + Steps{{20, AskNames{"sv"}, {}}, {20, Wakes{30'000}, {}}}},
};
INSTANTIATE_TEST_SUITE_P(NameLists, Plays, testing::ValuesIn(kNameLists), CaseName{});

// ---- Who is on: the connectionless query for players

const Outcome kPlayersAsked = Send{std::string(kPlayersQuery), kServer};
const std::string kPlayersAnswer =
    print("\\*version\\FTE build 2026\\map\\dm4\n4 1 2 30 \"a\" \"\" 0 0 \"red\"\n");

Outcomes playersAnswered(RequestId id) {
    return {Output{kServer,
                   {"\\*version\\FTE build 2026\\map\\dm4", "4 1 2 30 \"a\" \"\" 0 0 \"red\""},
                   false,
                   id},
            Answered{kServer, id}, ReplyEnded{kServer, id}};
}

const Table kPlayers[] = {
    {"PlayersAnswerComesUnderItsIdWithoutAPassword",
     {
         {0, AskPlayers{7}, {kPlayersAsked}},
         {1, from(kPlayersAnswer), playersAnswered(7)},
     }},
    {"PlayersWaitBehindTypedCommandsAndGoBeforeARunsNextLine",
     greeted("echo", {{1, from(print("")), {kAnswered, kEnded}}}) +
         Steps{
             {2, Typed{"status", 5}, {hashed("status", 2)}},
             {2, StartRun{1, "a.cfg"}, {}},
             {2, AskPlayers{6}, {}},
             {3,
              from(print("ok\n")),
              {Output{kServer, {"ok"}, false, 5}, Answered{kServer, 5}, ReplyEnded{kServer, 5},
               kPlayersAsked}},
             {4, from(kPlayersAnswer), playersAnswered(6) + Outcomes{NeedLine{1}}},
         }},
    {"SilentPlayersQueryHasNoReply",
     {
         {0, AskPlayers{7}, {kPlayersAsked}},
         {1000, Tick{}, {NoReply{kServer, kHostPort, false, 7}}},
     }},
    // The answer says FTE: its block counts the queries, and the thirteenth packet waits.
    {"PlayersQueriesCountTowardFtesLimit", kTenAnswered +
                                               Steps{
                                                   {10, AskPlayers{1}, {kPlayersAsked}},
                                                   {11, from(kPlayersAnswer), playersAnswered(1)},
                                                   {12, AskPlayers{2}, {kPlayersAsked}},
                                                   {13, from(kPlayersAnswer), playersAnswered(2)},
                                                   {20, Typed{"echo 13"}, {}},
                                                   {20, Wakes{30'000}, {}},
                                               }},
};
INSTANTIATE_TEST_SUITE_P(Players, Plays, testing::ValuesIn(kPlayers), CaseName{});

// ---- The pace learned from a server's refusals

// The first request to a server that earlier runs left near FTE's limit goes with the query;
// MVDSV answers it, so no later request is paced as FTE's.
Steps greetedByMvdsv(const std::string& command, const Steps& then) {
    // Ten recalled packets, the query and the request make twelve, enough for the query to be
    // sent. Once the answer at 1 ms has ruled out the fixed pace, a wait in the rows below can
    // come only from what the refusals taught. `then` must go on from 1 ms with the answer to
    // `command`.
    return Steps{{0, Recall{recorded(ServerKind::Unknown, 10, 5000)}, {}},
                 {0, Typed{command}, {kQuery, hashed(command)}},
                 {1, from(statusAnswer("MVDSV 0.35")), {}}} +
           then;
}

// A refusal that is followed by acceptance on the resend cannot mean a wrong password, so it is
// taken as the server's rate limit. Five requests had been accepted when the sixth was refused,
// which makes five the pace. The resend at 1106 ms and echo 7 to 10 fill it again, so echo 11
// waits until 2156, when the first of them is 1050 ms old.
const Table kLearnedPace[] = {
    {"RefusalAcceptedOnTheResendSetsThePace",
     greetedByMvdsv("echo 1", {{1, from(print("")), {kAnswered, kEnded}}}) +
         answeredAtOnce(2, 5, 1) +
         Steps{
             // Five accepted within the window, the sixth refused: the rate limit.
             {5, Typed{"echo 6"}, {hashed("echo 6", 5)}},
             {6, from(kRefusal), {}},
             {1106, Tick{}, {hashed("echo 6", 1106)}},
             {1107, from(print("")), {kAnswered, kEnded}},
         } +
         answeredAtOnce(7, 10, 1107) +
         Steps{
             {1111, Typed{"echo 11"}, {}},
             // Five in the window from 1106: the first of them leaves it at 2156.
             {1111, Wakes{2156}, {}},
             {2155, Tick{}, {}},
             {2156, Tick{}, {hashed("echo 11", 2156)}},
             {2157, from(print("")), {kAnswered, kEnded}},
         } +
         // Past the probe interval a sixth in the window is tried, and accepted.
         answeredAtOnce(12, 17, 70'000) +
         Steps{
             {70'006, Typed{"echo 18"}, {}},
             // Six in the window now: it waits for the first of them, sent at 70000.
             {70'006, Wakes{71'050}, {}},
         }},
    {"NeverRefusedIsNeverPaced",
     greetedByMvdsv("echo 1", {{1, from(print("")), {kAnswered, kEnded}}}) +
         answeredAtOnce(2, 30, 1)},
};
// At 70'000 ms enough time has passed to try one more: six requests leave within 6 ms and are all
// accepted, so the pace becomes six, and echo 18 waits for the first of them until 71'050. The
// second row sends thirty requests within 30 ms and none waits, because without a refusal nothing
// has been learned.
INSTANTIATE_TEST_SUITE_P(LearnedPace, Plays, testing::ValuesIn(kLearnedPace), CaseName{});

// ---- Runs of a file's lines

const Failure kUnreadable{
    .kind = FailureKind::FileUnreadable, .file = "server.cfg", .error = "I/O error 5"};

// Lines a, b and c of server.cfg go unanswered.
Steps threeSilentLines() {
    return {
        {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},   {0, Line{1, "a"}, {hashed("a")}},
        {1000, Tick{}, {kQuery, kNoReply, NeedLine{1}}}, {1000, Line{1, "b"}, {hashed("b", 1000)}},
        {2000, Tick{}, {kNoReply, NeedLine{1}}},         {2000, Line{1, "c"}, {hashed("c", 2000)}},
        {3000, Tick{}, {kNoReply, NeedLine{1}}},
    };
}

const Table kRuns[] = {
    {"LinesAreAskedForOneAtATime",
     {
         {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
         {0, Line{1, "set a 1"}, {hashed("set a 1")}},
         {1, from(print("")), {kAnswered, kEnded, NeedLine{1}}},
         {2, Line{1, "set b 2"}, {hashed("set b 2", 2)}},
         {3, from(print("")), {kAnswered, kEnded, NeedLine{1}}},
         {4, RunEnded{1, std::nullopt}, {RunFinished{1, RunEnd::Completed, 2}}},
     }},
    {"TypedCommandsGoBeforeTheNextLine",
     {
         {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
         {0, Line{1, "set a 1"}, {hashed("set a 1")}},
         {1, Typed{"status"}, {}},
         {2, from(print("")), {kAnswered, kEnded, hashed("status", 2)}},
         {3, from(print("")), {kAnswered, kEnded, NeedLine{1}}},
         // Typed while the line is asked for: it goes first still.
         {4, Typed{"echo"}, {hashed("echo", 4)}},
         {5, Line{1, "set b 2"}, {}},
         {6, from(print("")), {kAnswered, kEnded, hashed("set b 2", 6)}},
     }},
    {"StopEndsEveryRun",
     {
         {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
         {0, StartRun{2, "more.cfg"}, {}},
         {0, Line{1, "set a 1"}, {hashed("set a 1")}},
         {1, StopRuns{}, {RunFinished{1, RunEnd::Stopped, 1}, RunFinished{2, RunEnd::Stopped, 0}}},
         {2, from(print("")), {kAnswered, kEnded}},
         {3, Line{1, "set b 2"}, {}},
     }},
    {"ThreeSilentLinesStopTheRunAtTheNext",
     threeSilentLines() +
         Steps{
             {3000,
              Line{1, "d"},
              {Failed{{.kind = FailureKind::RunSilent, .hostPort = kHostPort, .run = "server.cfg"},
                      1,
                      std::nullopt},
               RunFinished{1, RunEnd::Failed, 3}}},
         }},
    {"ThirdSilentLineLastCompletes",
     threeSilentLines() +
         Steps{{3000, RunEnded{1, std::nullopt}, {RunFinished{1, RunEnd::Completed, 3}}}}},
    {"AnswerResetsTheSilenceCount",
     {
         {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
         {0, Line{1, "a"}, {hashed("a")}},
         {1000, Tick{}, {kQuery, kNoReply, NeedLine{1}}},
         {1000, Line{1, "b"}, {hashed("b", 1000)}},
         {2000, Tick{}, {kNoReply, NeedLine{1}}},
         {2000, Line{1, "c"}, {hashed("c", 2000)}},
         {2001, from(print("")), {kAnswered, kEnded, NeedLine{1}}},
         {2001, Line{1, "d"}, {hashed("d", 2001)}},
         {3001, Tick{}, {kNoReply, NeedLine{1}}},
         {3001, Line{1, "e"}, {hashed("e", 3001)}},
         {4001, Tick{}, {kNoReply, NeedLine{1}}},
         {4001, Line{1, "f"}, {hashed("f", 4001)}},
     }},
    {"ReadErrorFailsTheRun",
     {
         {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
         {0,
          RunEnded{1, kUnreadable},
          {Failed{kUnreadable, 1, std::nullopt}, RunFinished{1, RunEnd::Failed, 0}}},
     }},
    {"PasswordChangeLeavingTheEntryUnusableStopsTheRun",
     {
         {0, StartRun{1, "my.cfg"}, {NeedLine{1}}},
         // The window's password ends at the first '@'.
         {0,
          Line{1, "rcon_password @"},
          {EntryChanged{"@@127.0.0.1:27500"}, hashed("rcon_password @")}},
         {1, from(print("")), {kAnswered, kEnded, NeedLine{1}}},
         {2,
          Line{1, "status"},
          {Failed{
               {.kind = FailureKind::EntryUnusable, .line = 1, .run = "my.cfg"}, 1, std::nullopt},
           RunFinished{1, RunEnd::Failed, 1}}},
     }},
    {"LineTooLongStopsTheRun",
     {
         {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
         {0,
          Line{1, std::string(300, 'x')},
          {Failed{{.kind = FailureKind::RequestTooLong, .count = 316, .limit = 255},
                  1,
                  std::string(300, 'x')},
           RunFinished{1, RunEnd::Failed, 1}}},
         {1, Typed{"status"}, {hashed("status", 1)}},
     }},
};
// Silence is judged when a fourth line arrives, so line d is never sent, while a file that ends
// after three silent lines completes. An answer sets the count back to zero. In the last row the
// request would have 4 bytes of 0xFF, "rcon ", "secret", a blank and 300 letters, 316 against a
// limit of 255; the run fails but the exchange goes on. A line that arrives for a stopped run is
// ignored.
INSTANTIATE_TEST_SUITE_P(Runs, Plays, testing::ValuesIn(kRuns), CaseName{});

// ---- Addresses, the socket, the intake

std::string blockedBytes() {
    // The bytes of the request sent at 0 ms, as a program hands them back when the system could
    // not take them.
    return std::get<Send>(hashed("status")).bytes;
}

const Table kDelivery[] = {
    {"HostNameIsLookedUpTwiceThenInvalid",
     {
         {0, Edit{"secret@qw.test:27500"}, {}},
         {0, Typed{"status"}, {Resolve{"qw.test"}}},
         {1, Resolved{}, {Resolve{"qw.test"}}},
         {2, Resolved{}, {invalidAddress(FailureKind::AddressNotFound, "status")}},
         {3, Typed{"echo"}, {Resolve{"qw.test"}}},
         {4, Resolved{0x7F000001}, {hashed("echo")}},
     }},
    {"NullAddressIsInvalid",
     {
         {0, Edit{"secret@qw.test:27500"}, {}},
         {0, Typed{"status"}, {Resolve{"qw.test"}}},
         {1, Resolved{0}, {invalidAddress(FailureKind::NullAddress, "status")}},
         {2, Edit{"secret@0.0.0.0:27500"}, {}},
         {2, Typed{"status"}, {invalidAddress(FailureKind::NullAddress, "status")}},
     }},
    {"FullSendBufferSendsTheSameBytesWhenThereIsRoom",
     greeted("status",
             {
                 {2, SendBlocked{blockedBytes()}, {}},
                 {2, Wakes{}, {}},
                 {1500, Writable{}, {hashed("status")}},
                 // Half the reply time for its silence, the rest for its answer.
                 {1500, Wakes{2000}, {}},
                 {2000, Tick{}, {kQuery}},
                 {2000, Wakes{2500}, {}},
             })},
    {"HoldKeepsNewRequestsBack",
     greeted("status",
             {
                 {2, Hold{}, {}},
                 {3, Typed{"echo"}, {}},
                 {4, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                 {5, Release{}, {hashed("echo", 5)}},
             })},
    {"OtherSendersAreDropped",
     greeted("status",
             {
                 {2, from(print("x\n"), kOtherPort), {}},
                 {3, from(kRefusal, Address{0x7F000002, 27500}), {}},
                 {4, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
             })},
};
// While the send is blocked there is no deadline, since the server has received nothing. At 1500
// ms the same bytes go out, still built for second 0, and the reply time starts again, to 2500.
// Hold stops new requests only: the one in flight is still answered, and echo leaves on Release. A
// sender must match in address and port, or even its refusal is dropped.
INSTANTIATE_TEST_SUITE_P(Delivery, Plays, testing::ValuesIn(kDelivery), CaseName{});

// ---- A bound on the whole command, as telvo-rcon's --timeout sets it

constexpr std::int64_t kBound = 1500;

// A fixture of its own, because these rows need other settings than the defaults and would give
// different times under Plays.
class BoundPlays : public testing::TestWithParam<Table> {};

TEST_P(BoundPlays, AsWritten) {
    // A long quiet gap, so that a few datagrams make a reply that outlasts the bound.
    ExchangeSettings settings;
    // The reply time equals the bound, so a single request that meets silence ends at the same
    // instant by either of them; the rows tell them apart by resends and pauses.
    settings.replyTimeout = milliseconds(kBound);
    // This one counts over the whole life of a command, resend and plain request included, where
    // the reply time starts again with each packet.
    settings.commandBound = milliseconds(kBound);
    settings.replyQuiet = milliseconds(1000);
    // After silence the next request waits as long again: given up at 1500 ms, the next may leave
    // at 3000.
    settings.lateReplyGrace = milliseconds(kBound);
    Exchange exchange(settings);
    exchange.setEntry(kEntry);
    play(exchange, GetParam().steps);
}

// A datagram as long as the middle of a reply: more of it may follow.
std::string full(const std::string& line) {
    // The dots alone are as many as kReplyMayContinue, so the datagram is sure to count as one
    // that may have a sequel, and the reply stays open until a short datagram, the quiet or the
    // bound ends it.
    return print(line + "\n" + std::string(kReplyMayContinue, '.') + "\n");
}
Outcome shownFull(const std::string& line) {
    // What full() looks like when shown: the given line and the dots as a line of their own.
    return shown({line, std::string(kReplyMayContinue, '.')});
}

// A refusal read in time but handled only once the command's bound is past leaves no time
// for a plain copy: the request goes unanswered, refused, and no question is asked.
TEST(BoundUsedUp, RefusalHandledPastItAsksNothing) {
    ExchangeSettings settings;
    settings.commandBound = milliseconds(kBound);
    Exchange exchange(settings);
    exchange.setEntry(kEntry);
    play(exchange, {
                       {0, Typed{"echo hi"}, {hashed("echo hi")}},
                       {1, from(kRefusal), {}},
                       {1101, Tick{}, {hashed("echo hi", 1101)}},
                       {1101, Unhandled{kRefusal}, {}},
                       {3601, Tick{}, {NoReply{kServer, kHostPort, true}}},
                       {3601, Wakes{}, {}},
                   });
}

const Table kBounded[] = {
    // Without the bound the resend would wait its own reply time, to 2602 ms.
    {"ResendAfterARefusalEndsWithinTheBound",
     {
         {0, Typed{"status"}, {hashed("status")}},
         {2, from(kRefusal), {}},
         {1102, Tick{}, {hashed("status", 1102)}},
         {1102, Wakes{kBound}, {}},
         {kBound, Tick{}, {kNoReply}},
         // The next request would wait for a late answer.
         {kBound, Wakes{2 * kBound}, {}},
     }},
    {"RefusalTooLateForTheResendIsNoReply",
     greeted("status",
             {
                 {500, from(kRefusal), {}},
                 {500, Wakes{kBound}, {}},
                 {kBound, Tick{}, {NoReply{kServer, kHostPort, true}}},
                 {1600, Tick{}, {}},
             })},
    {"SocketFullCountsFromTheFirstPacket",
     {
         {0, Typed{"status"}, {hashed("status")}},
         {0, SendBlocked{buildHashedRequest("secret", "status", kEpoch)}, {}},
         {0, Wakes{kBound}, {}},
         {600, Writable{}, {hashed("status", 600)}},
         {600, Wakes{600 + kBound / 3}, {}},
         {600 + kBound / 3, Tick{}, {kQuery}},
         {600 + kBound / 3, Wakes{kBound}, {}},
         {kBound, Tick{}, {kNoReply}},
     }},
    // The server's pace holds the request back after its status query: the wait is not the
    // server's slowness, and the bound goes on when the request leaves.
    {"WaitForThePaceDoesNotCount",
     {
         {0, Recall{recorded(ServerKind::Unknown, 11, 5000)}, {}},
         {0, Typed{"echo 1"}, {kQuery}},
         {1, from(statusAnswer("FTE SVN 6000")), {}},
         {25'000, Tick{}, {hashed("echo 1", 25'000)}},
         // FTE's silence is read at a third of the bound, counted from then.
         {25'000, Wakes{25'000 + kBound / 3}, {}},
         {25'000 + kBound / 3, Tick{}, {kQuery}},
         {25'001 + kBound / 3,
          from(statusAnswer("FTE SVN 6000")),
          {hashed("echo 1", 25'001 + kBound / 3)}},
         {25'001 + 2 * kBound / 3, Tick{}, {kQuery}},
         {25'002 + 2 * kBound / 3,
          from(statusAnswer("FTE SVN 6000")),
          {PlainConsentNeeded{kServer, kHostPort, true}}},
     }},
    // A command slower than the silence wait (a map change) answers before the status answer
    // can come, as FTE's server does one thing at a time: that is its answer, and it is sent
    // once. The status answer that follows is no one's reply.
    {"SlowAnswerToTheFirstCopyIsTakenAndNothingGoesAgain",
     knownFte({
         {0, Typed{"map e1m1"}, {hashed("map e1m1")}},
         {0, Wakes{kBound / 3}, {}},
         {kBound / 3, Tick{}, {kQuery}},
         {800, from(print("map loaded\n")), {shown({"map loaded"}), kAnswered, kEnded}},
         {801, Typed{"echo"}, {hashed("echo", 801)}},
         {802, from(kFteStatus), {}},
         {803, from(print("echo\n")), {shown({"echo"}), kAnswered, kEnded}},
         {803, Wakes{}, {}},
     })},
    // The rest of a cut reply is dropped, and the next request waits for it to go quiet: it
    // would be taken as the next one's answer.
    {"StreamingReplyIsCutAtTheBoundAndTheNextWaitsForItsEnd",
     greeted("status",
             {
                 {90, from(full("a")), {shownFull("a"), kAnswered}},
                 {90, Wakes{1090}, {}},
                 {1000, from(full("b")), {shownFull("b")}},
                 {1000, Wakes{kBound}, {}},
                 {kBound, Tick{}, {ReplyEnded{kServer, 0, true}}},
                 {1590, from(full("c")), {}},
                 {1600, Typed{"echo"}, {}},
                 {1600, Wakes{2590}, {}},
                 {2590, Tick{}, {hashed("echo", 2590)}},
                 {2591, from(print("yes\n")), {shown({"yes"}), kAnswered, kEnded}},
             })},
    // The user's time to answer the plain-form question is not the server's: the bound goes
    // on when the plain request leaves, with what was left of it.
    {"QuestionForThePlainFormDoesNotCount",
     {
         {0, Typed{"status"}, {hashed("status")}},
         {2, from(kRefusal), {}},
         {1102, Tick{}, {hashed("status", 1102)}},
         {1103, from(kRefusal), {PlainConsentNeeded{kServer, kHostPort}}},
         {1103, Wakes{}, {}},
         {5000, PlainConsent{kServer, true}, {plain("status")}},
         {5000, Wakes{5000 + kBound - 1103}, {}},
         {5001, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
     }},
    // A reply slower than the bound is dropped, and not taken as the next command's: the
    // next waits for it, as long as the bound again.
    {"SlowReplyPastTheBoundIsDroppedAndTheNextWaits",
     greeted("map e1m1",
             {
                 {1, Typed{"echo next"}, {}},
                 {kBound, Tick{}, {kQuery, kNoReply}},
                 {2500, from(print("map loaded\n")), {}},
                 {2500, Wakes{2 * kBound}, {}},
                 {2 * kBound, Tick{}, {hashed("echo next", 2 * kBound)}},
                 {3001, from(print("next\n")), {shown({"next"}), kAnswered, kEnded}},
             })},
};
// After a refusal at 500 ms the resend would fall at 1600, past the bound, so it is not sent and
// the NoReply is marked as refused. The streaming reply would be given quiet until 2000 ms but is
// cut at 1500; its datagram at 1590 is dropped and moves the next request to 2590. A single late
// reply at 2500 is dropped as well, yet the next request still waits until 3000.
INSTANTIATE_TEST_SUITE_P(CommandBound, BoundPlays, testing::ValuesIn(kBounded), CaseName{});

// ---- Every reply belongs to its request

class ReplyPlays : public testing::TestWithParam<Table> {};

// As the window runs it: a late answer is waited for, sends leave as they are emitted.
TEST_P(ReplyPlays, AsWritten) {
    ExchangeSettings settings;
    // The only setting changed. Under Plays a request that was given up lets the next one go at
    // once; here the next waits 2000 ms for an answer that is merely late.
    settings.lateReplyGrace = kLateReplyGrace;
    Exchange exchange(settings);
    exchange.setEntry(kEntry);
    play(exchange, GetParam().steps);
}

// Alone long enough to keep a reply open, so a row can put it in any datagram that is not to be
// the last.
const std::string kLong = std::string(kReplyMayContinue, '.');

const Table kReplies[] = {
    // cvarlist's reply comes in several datagrams: the next line leaves after the last.
    {"ReplyOfSeveralDatagramsThenTheNextLine",
     greeted("echo", {{1, from(print("")), {kAnswered, kEnded}}}) +
         Steps{
             {2, StartRun{1, "a.cfg"}, {NeedLine{1}}},
             {2, Line{1, "cvarlist", 11}, {hashed("cvarlist", 2)}},
             {3,
              from(print("a\n" + kLong)),
              {Output{kServer, {"a", kLong}, false, 11}, Answered{kServer, 11}, NeedLine{1}}},
             {3, Line{1, "echo L1", 12}, {}},
             {4, from(print("b\n" + kLong)), {Output{kServer, {"b", kLong}, false, 11}}},
             {5,
              from(print("c\n")),
              {Output{kServer, {"c"}, false, 11}, ReplyEnded{kServer, 11}, hashed("echo L1", 5)}},
             {6,
              from(print("L1\n")),
              {Output{kServer, {"L1"}, false, 12}, Answered{kServer, 12}, ReplyEnded{kServer, 12},
               NeedLine{1}}},
         }},
    // A reply whose last datagram is long ends when its server has been quiet.
    {"LongLastDatagramEndsAfterTheQuiet",
     greeted("cvarlist",
             {
                 {1, Typed{"echo", 5}, {}},
                 {2, from(print(kLong)), {shown({kLong}), kAnswered}},
                 {2, Wakes{2 + kReplyQuiet.count()}, {}},
                 {102, Tick{}, {kEnded, hashed("echo", 102)}},
             })},
    // A refusal read while a reply may still come is that reply's, not the next request's:
    // nothing is resent, nothing is refused.
    {"RefusalAfterAReplyOfSeveralDatagramsIsItsOutput",
     greeted("cvarlist",
             {
                 {1, Typed{"map e1m1", 21}, {}},
                 {2, from(print(kLong)), {shown({kLong}), kAnswered}},
                 {3, from(kRefusal), {kBadPassword, kEnded, hashed("map e1m1", 3)}},
                 {4, from(print("")), {Answered{kServer, 21}, ReplyEnded{kServer, 21}}},
                 {2000, Wakes{}, {}},
             })},
    // A slow answer (a map change) past the reply time is its own request's, and the next
    // request waits for it within the grace.
    {"SlowReplyPastTheReplyTimeIsItsOwn",
     greeted("map e1m1",
             {
                 {1, Typed{"echo next", 31}, {}},
                 {1000, Tick{}, {kQuery, kNoReply}},
                 {1000, Wakes{1000 + kLateReplyGrace.count()}, {}},
                 {2500,
                  from(print("map loaded\n")),
                  {shown({"map loaded"}), hashed("echo next", 2500)}},
                 {2501,
                  from(print("next\n")),
                  {Output{kServer, {"next"}, false, 31}, Answered{kServer, 31},
                   ReplyEnded{kServer, 31}}},
             })},
    {"NoLateAnswerWithinTheGraceLetsTheNextGo",
     greeted("status",
             {
                 {1, Typed{"echo next"}, {}},
                 {1000, Tick{}, {kQuery, kNoReply}},
                 {3000, Tick{}, {hashed("echo next", 3000)}},
             })},
    // Every outcome of a request names it.
    {"OutcomesNameTheirRequest",
     {
         {0, Typed{"status", 41}, {hashed("status")}},
         {1,
          from(print("ok\n")),
          {Output{kServer, {"ok"}, false, 41}, Answered{kServer, 41}, ReplyEnded{kServer, 41}}},
         {2, Typed{"echo", 42}, {hashed("echo", 2)}},
         {1002, Tick{}, {NoReply{kServer, kHostPort, false, 42}}},
         {3002, Edit{"secret@0.0.0.0:27500"}, {}},
         {3002,
          Typed{"echo", 43},
          {Failed{{.kind = FailureKind::NullAddress}, std::nullopt, "echo", 43}}},
     }},
};
// The late reply at 2500 ms is shown as that of map e1m1 and ends the wait, so echo next leaves
// then and not at 3000, where the grace would have run out. The refusal at 3 ms falls into a reply
// that is still open: it is short, so it also ends that reply, and the next request goes out
// untouched. In the last row the failed command has number 43, though nothing was sent for it.
INSTANTIATE_TEST_SUITE_P(EveryReplyBelongsToItsRequest, ReplyPlays, testing::ValuesIn(kReplies),
                         CaseName{});

// A program that hands its datagrams to the system in batches reads replies before a
// request has left: they are not its answer.
TEST(Exchange, OnlyWhatIsReadAfterTheRequestLeftAnswersIt) {
    ExchangeSettings settings;
    // With this set, a Send is only a wish until the program reports Sent; in the other tests a
    // request counts as gone when it is emitted.
    settings.sendsConfirmed = true;
    Exchange exchange(settings);
    exchange.setEntry(kEntry);
    // Both datagrams after echo arrive while it is the current request. The one before Sent is
    // only shown; the one after it answers request 2. Its text is a single line end, so one empty
    // line is shown, where an empty print would show none.
    play(exchange,
         {
             {0, Typed{"status", 1}, {hashed("status")}},
             {0, Sent{}, {}},
             {1, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
             {2, Typed{"echo", 2}, {hashed("echo", 2)}},
             // Read before the batch left: a stray, not echo's answer.
             {2, from(print("stray\n")), {Output{kServer, {"stray"}, false, 0}}},
             {2, Sent{}, {}},
             {3,
              from(print("\n")),
              {Output{kServer, {""}, false, 2}, Answered{kServer, 2}, ReplyEnded{kServer, 2}}},
         });
}

// The blank after the last word adds no word, so the result counts as exactly `count` words.
std::string words(int count) {
    std::string line;
    for (int i = 0; i < count; ++i) line += "w ";
    return line;
}

// All the commands here set a new password, because an accepted one would change the entry. An
// unchanged entry thus proves that the checks come before the change.
TEST(Exchange, RejectedCommandsChangeNothing) {
    // The long password gives 16 bytes before the command, 14 for "rcon_password " and 240
    // letters: 270 against 255. The last command has the name and 78 words, 79 in all, but only
    // 186 bytes, so it can fail for its words alone.
    const struct {
        std::string entry;
        std::string command;
        Failure failure;
    } cases[] = {
        {"secret@127.0.0.1:x", "rcon_password new", {.kind = FailureKind::PortText, .port = "x"}},
        {"secret@127.0.0.1:0", "rcon_password new", {.kind = FailureKind::PortRange, .port = "0"}},
        {kEntry,
         "rcon_password " + std::string(240, 'n'),
         {.kind = FailureKind::RequestTooLong, .count = 270, .limit = 255}},
        {kEntry,
         "rcon_password " + words(78),
         {.kind = FailureKind::TooManyWords, .count = 79, .limit = 78}},
    };
    for (const auto& c : cases) {
        Exchange exchange;
        exchange.setEntry(c.entry);
        EXPECT_EQ(exchange.handle(Typed{c.command}, at(0)), Outcomes{Rejected{c.failure}})
            << c.entry;
        EXPECT_EQ(exchange.entry(), c.entry);
        // Nothing may be left waiting: a rejected command that stayed queued would go out once the
        // entry was corrected.
        EXPECT_TRUE(exchange.idle());
    }
}

TEST(Exchange, UnusableEntrySendsNothingAndSaysNothing) {
    // In turn: nothing at all, no password, no port, and a ":" before the "@", which ends the host
    // too early. Unlike a bad port, which is rejected with a failure, these give no outcome.
    for (const auto* entry : {"", "127.0.0.1:1", "pw@127.0.0.1", "p:w@127.0.0.1:1"}) {
        Exchange exchange;
        exchange.setEntry(entry);
        EXPECT_EQ(exchange.handle(Typed{"status"}, at(0)), Outcomes{}) << entry;
        EXPECT_TRUE(exchange.idle());
    }
}

TEST(Exchange, FloodBeyondTheBoundDropsTheOldestAndSaysHowMany) {
    Exchange exchange;
    exchange.setEntry(kEntry);
    // A request is in flight before the flood, so the first datagram delivered is its answer and
    // the others are plain output.
    play(exchange, greeted("status"));
    // The wrapping makes this 6 bytes longer than 1 MiB, 1048582 in all.
    const auto big = print(std::string(1 << 20, 'x'));
    // The division drops the remainder, so `room` is the number of whole datagrams that fit.
    // Because of the 6 extra bytes a bound of 8 MiB, for example, would hold 7 of them, not 8.
    const auto room = kMaxQueuedDatagramBytes / big.size();
    // Five more than fit, so the five oldest have to make way for the newest.
    for (std::size_t i = 0; i < room + 5; ++i) exchange.receive(big, kServer);
    // Foreign datagrams never take room.
    for (int i = 0; i < 100; ++i) exchange.receive(big, kOtherPort);
    EXPECT_LE(exchange.queuedBytes(), kMaxQueuedDatagramBytes);
    Outcomes last;
    std::size_t delivered = 0;
    while (exchange.hasQueued()) {
        // Each delivery overwrites `last`, so after the loop it holds what the final datagram
        // brought, which is where the count of dropped ones is expected.
        last = exchange.deliverNext(at(2));
        ++delivered;
    }
    // Had the foreign datagrams been queued, they would have pushed out some of the server's or
    // raised this number.
    EXPECT_EQ(delivered, room);
    // This check must stop the test, since back() on an empty list is undefined.
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.back(), Outcome{Dropped{5}});
}

// ---- FTE's servers as they are

const std::string kBlockNotice = "\xFF\xFF\xFF\xFFnProbable ddos amplification attack\n";
const Outcome kFteNoReply = NoReply{kServer, kHostPort, false, 0, true};
const Outcome kSilentAsk = PlainConsentNeeded{kServer, kHostPort, true};

Outcome blockedFailure(const std::string& command, std::size_t minutes,
                       std::optional<RunId> run = std::nullopt) {
    return Failed{{.kind = FailureKind::ServerBlocked, .count = minutes, .hostPort = kHostPort},
                  run,
                  command};
}

// FTE's server known, "status" met with silence twice, each asked about with the status
// query: the plain-form question is open.
Steps askedAfterSilence(const Steps& then) {
    return knownFte(Steps{
                        {0, Typed{"status"}, {hashed("status")}},
                        {500, Tick{}, {kQuery}},
                        {501, from(kFteStatus), {hashed("status", 501)}},
                        {1001, Tick{}, {kQuery}},
                        {1002, from(kFteStatus), {kSilentAsk}},
                    } +
                    then);
}

const Table kFte[] = {
    {"BlockNoticeIsABlockNeverAnAnswer",
     greeted("status",
             {
                 {5, from(kBlockNotice), {Blocked{kServer, kHostPort, 0}}},
                 {5, Wakes{}, {}},
                 // Nothing more goes: the next command is not sent, for the day.
                 {6, Typed{"echo"}, {blockedFailure("echo", 24 * 60)}},
                 // Its minutes are told rounded up: it never lapses earlier than said.
                 {3'600'000, Typed{"echo"}, {blockedFailure("echo", 23 * 60 + 1)}},
             })},
    {"NoticeWithATerminatorToo",
     greeted("status", {{5, from(kBlockNotice + '\0'), {Blocked{kServer, kHostPort, 0}}}})},
    {"TextThatOnlyQuotesTheNoticeIsOutput",
     greeted("status",
             {{5,
               from(print("Probable ddos amplification attack from 10.0.0.1\n")),
               {shown({"Probable ddos amplification attack from 10.0.0.1"}), kAnswered, kEnded}}})},
    {"NoticeAfterTheAnswerStillBlocks",
     greeted("status",
             {
                 {5, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
                 {6, from(kBlockNotice), {Blocked{kServer, kHostPort, 0}}},
                 {7, Typed{"echo"}, {blockedFailure("echo", 24 * 60)}},
             })},
    {"NoticeStopsARun",
     {
         {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
         {0, Line{1, "a"}, {hashed("a")}},
         {3,
          from(kBlockNotice),
          {Blocked{kServer, kHostPort, 0}, RunFinished{1, RunEnd::Failed, 1}}},
     }},
    // FTE says nothing to a wrong password, nor to a form it ignores: two hashed requests
    // met with silence bring the question, which a refusal brings after two refusals. Each
    // silence asks for the status first: its answer says the command is not running still.
    {"SilenceFromFteAsksForThePlainForm",
     knownFte({
         {0, Typed{"status"}, {hashed("status")}},
         {0, Wakes{500}, {}},
         {500, Tick{}, {kQuery}},
         {501, from(kFteStatus), {hashed("status", 501)}},
         {1001, Tick{}, {kQuery}},
         {1002, from(kFteStatus), {kSilentAsk}},
         {1002, Wakes{}, {}},
         {5000, PlainConsent{kServer, true}, {plain("status")}},
         {5001, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
         // The plain form is this server's from now on.
         {5002, Typed{"echo"}, {plain("echo")}},
     })},
    {"NoToThePlainFormAfterSilenceIsNoReplyNotAVerdict",
     askedAfterSilence({
         {3000, PlainConsent{kServer, false}, {kFteNoReply}},
         // Not asked again: silence is then only a request without a reply.
         {3001, Typed{"echo"}, {hashed("echo", 3001)}},
         {4001, Tick{}, {kFteNoReply}},
     })},
    // An answer while the question is open is the hashed copy's, late: the command ran, and
    // no plain copy of the password goes after it.
    {"AnswerWhileTheQuestionAfterSilenceIsOpenRanOnce",
     askedAfterSilence({
         {1500, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
         {3000, PlainConsent{kServer, true}, {}},
         {3001, Typed{"echo"}, {hashed("echo", 3001)}},
     })},
    // A refusal of the second copy may have been the rate limit; the third met FTE's
    // silence. No to the question is then no verdict on the password either.
    {"NoAfterARefusalThenSilenceIsNoReplyNotAVerdict",
     knownFte({
         {0, Typed{"status"}, {hashed("status")}},
         {500, Tick{}, {kQuery}},
         {501, from(kFteStatus), {hashed("status", 501)}},
         {1001, Tick{}, {kQuery}},
         {1002, from(kRefusal), {}},
         {2102, Tick{}, {hashed("status", 2102)}},
         {2103, from(kFteStatus), {kSilentAsk}},
         {3000, PlainConsent{kServer, false}, {kFteNoReply}},
     })},
    {"AnswerToTheSecondCopyRanOnce",
     knownFte({
         {0, Typed{"status"}, {hashed("status")}},
         {500, Tick{}, {kQuery}},
         {501, from(kFteStatus), {hashed("status", 501)}},
         {502, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
         {503, Typed{"echo"}, {hashed("echo", 503)}},
         {1503, Tick{}, {kFteNoReply}},
     })},
    // The datagrams read with the status answer are handled before anything goes again: the
    // answer may be among them, in whatever order the network brought them.
    {"AnswerReadJustAfterTheStatusAnswerIsTheAnswer",
     knownFte({
         {0, Typed{"status"}, {hashed("status")}},
         {500, Tick{}, {kQuery}},
         {501, Unhandled{kFteStatus}, {}},
         {501, from(print("ok\n")), {shown({"ok"}), kAnswered, kEnded}},
         {501, Wakes{}, {}},
     })},
    // FTE answers an empty line with nothing whatever the password: its silence asks nothing.
    {"EmptyLineToFteIsOnlySilent", knownFte({
                                       {0, StartRun{1, "server.cfg"}, {NeedLine{1}}},
                                       {0, Line{1, " // note"}, {hashed(" // note")}},
                                       {1000, Tick{}, {kFteNoReply, NeedLine{1}}},
                                   })},
    // A server of no known kind is asked what it is when it says nothing: FTE's answer makes
    // the silence FTE's.
    {"SilentServerOfNoKnownKindIsAskedWhatItIs",
     {
         {0, Typed{"status"}, {hashed("status")}},
         {500, Tick{}, {kQuery}},
         {501, from(kFteStatus), {hashed("status", 501)}},
         {1001, Tick{}, {kQuery}},
         {1002, from(kFteStatus), {kSilentAsk}},
     }},
    {"SilentServerThatIsNotFtesIsOnlySilent",
     {
         {0, Typed{"status"}, {hashed("status")}},
         {500, Tick{}, {kQuery}},
         {501, from(statusAnswer("MVDSV 0.35")), {}},
         {1000, Tick{}, {kNoReply}},
     }},
};
INSTANTIATE_TEST_SUITE_P(FteAsItIs, Plays, testing::ValuesIn(kFte), CaseName{});

// Two programs at once, one count: together they keep to twelve packets in 30 s, and the one
// that finds the count full waits for its oldest packet to leave the window.
TEST(SharedPace, TwoMachinesTogetherKeepToTwelveIn30s) {
    PaceInMemory pace;
    pace.learned(kServer, ServerKind::Fte);
    ExchangeSettings settings;
    settings.sharedPace = &pace;
    Exchange first(settings);
    Exchange second(settings);
    first.setEntry(kEntry);
    second.setEntry(kEntry);
    std::size_t sent = 0;
    const auto countSends = [&](const Outcomes& outcomes) {
        for (const auto& outcome : outcomes) sent += std::holds_alternative<Send>(outcome);
    };
    for (int i = 0; i < 7; ++i) {
        for (auto* exchange : {&first, &second}) {
            const auto now = at(10 * i);
            countSends(exchange->handle(Typed{"echo " + std::to_string(i)}, now));
            exchange->receive(print(""), kServer);
            while (exchange->hasQueued()) countSends(exchange->deliverNext(now));
        }
    }
    EXPECT_EQ(sent, kFteRequestsPerWindow);
    EXPECT_TRUE(second.pacing());
    EXPECT_EQ(pace.records().at(kServer).packets.size(), kFteRequestsPerWindow);
    // The first packet went at 0; the count holds wall-clock times to the second's end.
    ASSERT_TRUE(second.expiry());
    EXPECT_GE(*second.expiry(), milliseconds(kFteWindow.count() - 1000));
    EXPECT_LE(*second.expiry(), milliseconds(kFteWindow.count() + 1000));
    countSends(second.handleExpiry(at(kFteWindow.count() + 1000)));
    EXPECT_EQ(sent, kFteRequestsPerWindow + 1);
}

// The block is kept where every run looks: the next program to start sends nothing there.
TEST(SharedPace, BlockToldByOneIsKeptByTheNext) {
    PaceInMemory pace;
    ExchangeSettings settings;
    settings.sharedPace = &pace;
    Exchange first(settings);
    first.setEntry(kEntry);
    play(first, greeted("status", {{5, from(kBlockNotice), {Blocked{kServer, kHostPort, 0}}}}));
    ASSERT_TRUE(pace.records().at(kServer).blockedUntil);
    Exchange next(settings);
    next.setEntry(kEntry);
    play(next, {{60'000, Typed{"echo"}, {blockedFailure("echo", 23 * 60 + 59)}}});
}

}  // namespace
