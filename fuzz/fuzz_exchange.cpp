// The exchange machine sees whatever the network, the user and the file runs
// bring, in any order. This drives one machine as a well-behaved caller would
// (every Resolve, NeedLine and PlainConsentNeeded answered in time, SendBlocked
// only for the send just made, handleExpiry once the clock passes expiry())
// and holds it to the rules that protect the user and the server:
//   - a command runs at most once: a request goes again only after its room
//     retry, or after a refusal with no other word from the server since it
//     first left;
//   - the plain password only after a yes for that server, and never (nor the
//     question) to a server that answered the hashed form;
//   - the verdict only on a refusal that came while a request was in flight
//     or awaiting its resend, or on a no;
//   - nothing new leaves while held, while the socket has no room, after the
//     verdict, or to a server whose reply may still come (an answered reply
//     before its ReplyEnded, a late answer within its grace, the rest of a cut
//     reply);
//   - every reply belongs to its request: Output, Answered, ReplyEnded, NoReply
//     and Failed name the request open or trailing then (none for a stray), the
//     ids the caller gave are echoed, and each Answered gets one ReplyEnded, at
//     once for a datagram shorter than kReplyMayContinue;
//   - only a datagram read after the request left answers it (with
//     sendsConfirmed: after a Sent that followed its send);
//   - a bounded intake, FTE's flood block never reached, expiry() never past
//     once handled, and no exception out of it.
// What a datagram tells is judged when the machine is handed it (deliverNext,
// or handleExpiry's own delivery): it cannot know of one still waiting.
//
// Input layout, read front to back so that seeds can be written by hand: one
// byte of settings (setupFrom; 0 is the defaults), one byte that picks the
// entry (16 and up: a length byte, modulo 64, and that many bytes of entry),
// then every event is a clock byte (clockStep), a kind byte (Harness::step:
// 0xFF asks for names, 0xFE is Sent, else modulo 18) and the bytes that kind
// reads. Past the end every read is 0. Once the input ends the clock runs on
// until no answered reply is left without its end.
//
// Set TELVO_FUZZ_TRACE=1 to print every event and the outcomes it brought.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rcon/entry.hpp"
#include "rcon/exchange.hpp"
#include "rcon/hashed.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"

namespace {

using rcon::Address;
using rcon::Event;
using rcon::Outcome;
using rcon::Outcomes;
using std::chrono::milliseconds;

constexpr std::int64_t kEpoch = 1700000000;
constexpr std::size_t kMaxEvents = 300;
constexpr std::size_t kMaxDatagram = 64 * 1024;
// Enough of the largest datagrams to pass the intake's bound.
constexpr std::size_t kFloodDatagrams = rcon::kMaxQueuedDatagramBytes / kMaxDatagram + 8;
// FTE blocks a sender at its fifteenth packet within this long.
constexpr std::size_t kFteBlockPackets = 15;
constexpr milliseconds kFteBlockWindow{30'000};

constexpr Address kServer{0x7F000001, 27500};
constexpr Address kOtherPort{0x7F000001, 27501};
constexpr Address kNamedServer{0x0A000002, 27500};
constexpr std::string_view kMarker{"\xFF\xFF\xFF\xFF", 4};
constexpr std::string_view kRefusal{"\xFF\xFF\xFF\xFFnBad rcon_password.\n\0", 25};
// How a status answer starts; raw bytes never do, so that which datagram
// tells a server's version stays the harness's to say.
constexpr std::string_view kStatusHead{"\xFF\xFF\xFF\xFFn\\", 6};

void check(bool ok, const char* rule) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_exchange: violated: %s\n", rule);
    __builtin_trap();
}

class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}
    bool done() const { return data_.empty(); }
    std::uint8_t byte() {
        if (data_.empty()) return 0;
        const auto value = static_cast<std::uint8_t>(data_.front());
        data_.remove_prefix(1);
        return value;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
    std::string bytes(std::size_t count) {
        const auto taken = data_.substr(0, count);
        data_.remove_prefix(taken.size());
        return std::string(taken);
    }

  private:
    std::string_view data_;
};

std::string print(std::string_view text) {
    return std::string(kMarker) + "n" + std::string(text) + '\0';
}

// Servers order their serverinfo keys as they like.
std::string statusAnswer(std::string_view version, bool versionFirst) {
    const std::string key = "\\*version\\" + std::string(version);
    return print(versionFirst ? key + "\\hostname\\fuzz\n" : "\\hostname\\fuzz" + key + "\n");
}

std::string words(std::size_t count) {
    std::string line;
    for (std::size_t i = 0; i < count; ++i) line += "w ";
    return line;
}

// The server kind a datagram names, as a status answer.
enum class Version { None, Fte, Other };

struct Payload {
    std::string bytes;
    Version version = Version::None;
    // FTE's notice that it blocks this address.
    bool notice = false;
};

// An empty datagram only when asked for: with none in the intake, the bytes
// left in it say how many datagrams the machine took.
Payload payload(Reader& in, bool mayBeEmpty) {
    switch (in.byte() % 10) {
        case 0:
            if (in.byte() % 8 == 7)
                return {"\xFF\xFF\xFF\xFFnProbable ddos amplification attack\n", Version::None,
                        true};
            return {std::string(kRefusal)};
        case 1:
            return {statusAnswer("FTE SVN 6000", in.byte() % 4 != 1), Version::Fte};
        case 2:
            return {statusAnswer("MVDSV 0.35", in.byte() % 4 != 1), Version::Other};
        case 3:
            return {print("ok\n")};
        case 4:
            return {print("")};
        case 5: {
            // Over the line limit, sometimes starting as a refusal.
            const bool refusal = in.byte() & 1;
            const std::string feeds(rcon::kMaxReplyLines + 1 + in.byte(), '\n');
            return {print((refusal ? "Bad rcon_password.\n" : "") + feeds)};
        }
        case 6: {
            std::string text(kMaxDatagram - 6, 'x');
            for (std::size_t at = in.u16() % 512 + 1; at < text.size(); at += 997) text[at] = '\n';
            return {print(text)};
        }
        case 7:
            // A refusal with more after it, as a server may print it.
            return {print("Bad rcon_password.\nfrom 10.0.0.1\n")};
        default: {
            auto bytes = in.bytes(in.u16() % (kMaxDatagram + 1));
            if (bytes.starts_with(kStatusHead)) bytes[kStatusHead.size() - 1] = '/';
            if (bytes.empty() && !mayBeEmpty) bytes = "\xFF";
            return {std::move(bytes)};
        }
    }
}

std::string anyCommand(Reader& in);

std::string_view upToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// The name lists are the machine's own requests: a command of the user's never is one,
// so that a request is known for a list by its command.
bool namesAList(std::string_view command) {
    if (command == rcon::kCommandListRequest) return true;
    // "cvarlist PREFIX*", and only for a prefix that may be asked.
    const std::string_view head = "cvarlist ";
    if (!command.starts_with(head) || !command.ends_with('*')) return false;
    const auto prefix = command.substr(head.size(), command.size() - head.size() - 1);
    check(rcon::variablePrefixAskable(prefix), "no list is asked that a password variable matches");
    return true;
}

std::string command(Reader& in) {
    auto text = anyCommand(in);
    // The server reads a command up to a NUL: what goes before one is what it names.
    if (const auto named = upToNul(text); namesAList(named)) text.insert(named.size(), "x");
    return text;
}

std::string anyCommand(Reader& in) {
    static constexpr const char* kCommands[] = {
        "status", "echo hi", "serverinfo", "say \"two words\" more", "// nothing", "users",
    };
    switch (in.byte() % 7) {
        case 0:
            return kCommands[in.byte() % std::size(kCommands)];
        case 1:
            return "rcon_password " + in.bytes(in.byte() % 24);
        case 2:
            // Leaves the entry without a password: the password ends at its first '@'.
            return "rcon_password @";
        case 3:
            return std::string(200 + in.byte(), 'x');
        case 4:
            return words(70 + in.byte() % 20);
        default:
            return in.bytes(in.u16() % 301);
    }
}

std::string entry(Reader& in) {
    static constexpr const char* kEntries[] = {
        "secret@127.0.0.1:27500",       "secret@qw.example:27500", "secret@127.0.0.1:27501",
        "pw@qw.example:27500",          "secret@0.0.0.0:27500",    "secret@127.0.0.1:x",
        "secret@255.255.255.255:27500", "@127.0.0.1:27500",
    };
    const auto pick = in.byte();
    if (pick < 2 * std::size(kEntries)) return kEntries[pick % std::size(kEntries)];
    return in.bytes(in.byte() % 64);
}

milliseconds clockStep(Reader& in) {
    const auto step = in.byte();
    static constexpr std::int64_t kSteps[] = {0, 1, -1, 999, 1000, 1100, 2500, 30'000};
    const auto ms = kSteps[step % 8];
    return milliseconds(ms < 0 ? 10 * (step >> 3) : ms);
}

// The caller's side of the settings, from one byte: bit 0 sendsConfirmed, bits 1-2 the late
// reply grace, bits 3-4 the reply quiet, bits 5-6 the command bound; bit 7 leaves every id
// to the machine, else the caller names three requests of four.
struct Setup {
    rcon::ExchangeSettings settings;
    bool machineNames = false;
};

Setup setupFrom(Reader& in) {
    const auto bits = in.byte();
    Setup setup;
    auto& settings = setup.settings;
    settings.sendsConfirmed = bits & 1;
    static constexpr std::int64_t kGraces[] = {0, rcon::kLateReplyGrace.count(), 500, 1};
    settings.lateReplyGrace = milliseconds(kGraces[bits >> 1 & 3]);
    static constexpr std::int64_t kQuiets[] = {rcon::kReplyQuiet.count(), 1000, 1, 2500};
    settings.replyQuiet = milliseconds(kQuiets[bits >> 3 & 3]);
    static constexpr std::int64_t kBounds[] = {0, 1500, 500, 3000};
    if (const auto bound = kBounds[bits >> 5 & 3]) settings.commandBound = milliseconds(bound);
    setup.machineNames = bits & 0x80;
    return setup;
}

// ---- Trace

std::string shown(std::string_view bytes) {
    std::string out;
    for (const unsigned char c : bytes.substr(0, 48)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (bytes.size() > 48) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

// The machine's own ids, from 1 << 63 on, read better counted from there.
std::string named(rcon::RequestId id) {
    if (id >= rcon::kMachineRequestIds) return "m" + std::to_string(id - rcon::kMachineRequestIds);
    return std::to_string(id);
}

std::string describe(const Outcome& outcome) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, rcon::Send>)
                return "Send{" + shown(o.bytes) + " to " + rcon::formatAddress(o.to) + "}";
            else if constexpr (std::is_same_v<O, rcon::Resolve>)
                return "Resolve{" + shown(o.host) + "}";
            else if constexpr (std::is_same_v<O, rcon::Output>)
                return "Output{" + rcon::formatAddress(o.server) + ", " +
                       std::to_string(o.lines.size()) + " lines" +
                       (o.overflow ? ", overflow" : "") + ", request " + named(o.request) + "}";
            else if constexpr (std::is_same_v<O, rcon::Answered>)
                return "Answered{" + rcon::formatAddress(o.server) + ", request " +
                       named(o.request) + "}";
            else if constexpr (std::is_same_v<O, rcon::ReplyEnded>)
                return "ReplyEnded{" + rcon::formatAddress(o.server) + ", request " +
                       named(o.request) + (o.cut ? ", cut}" : "}");
            else if constexpr (std::is_same_v<O, rcon::NoReply>)
                return "NoReply{" + rcon::formatAddress(o.server) + ", request " +
                       named(o.request) + (o.refused ? ", refused}" : "}");
            else if constexpr (std::is_same_v<O, rcon::Blocked>)
                return "Blocked{" + rcon::formatAddress(o.server) + ", request " +
                       named(o.request) + "}";
            else if constexpr (std::is_same_v<O, rcon::PasswordRefused>)
                return "PasswordRefused{" + rcon::formatAddress(o.server) + "}";
            else if constexpr (std::is_same_v<O, rcon::PlainConsentNeeded>)
                return "PlainConsentNeeded{" + rcon::formatAddress(o.server) +
                       (o.silent ? ", silent}" : "}");
            else if constexpr (std::is_same_v<O, rcon::EntryChanged>)
                return "EntryChanged{" + shown(o.entry) + "}";
            else if constexpr (std::is_same_v<O, rcon::Rejected>)
                return "Rejected{kind " + std::to_string(static_cast<int>(o.failure.kind)) + "}";
            else if constexpr (std::is_same_v<O, rcon::Failed>)
                return "Failed{kind " + std::to_string(static_cast<int>(o.failure.kind)) +
                       (o.run ? ", run " + std::to_string(*o.run) : "") + ", request " +
                       named(o.request) + "}";
            else if constexpr (std::is_same_v<O, rcon::NeedLine>)
                return "NeedLine{" + std::to_string(o.run) + "}";
            else if constexpr (std::is_same_v<O, rcon::RunFinished>)
                return "RunFinished{" + std::to_string(o.run) + ", " +
                       std::to_string(static_cast<int>(o.end)) + ", " +
                       std::to_string(o.linesTaken) + " lines}";
            else if constexpr (std::is_same_v<O, rcon::Dropped>)
                return "Dropped{" + std::to_string(o.count) + "}";
            else if constexpr (std::is_same_v<O, rcon::Names>)
                return "Names{" + rcon::formatAddress(o.server) + ", " + shown(o.hostPort) + ", " +
                       std::to_string(o.commands.size()) + " commands, " +
                       std::to_string(o.variables.size()) + " variables}";
            else
                static_assert(!sizeof(O), "an outcome the trace does not name");
        },
        outcome);
}

std::string describe(const Event& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, rcon::Typed>)
                return "Typed{" + shown(e.command) + ", id " + named(e.id) + "}";
            else if constexpr (std::is_same_v<E, rcon::StartRun>)
                return "StartRun{" + std::to_string(e.run) + "}";
            else if constexpr (std::is_same_v<E, rcon::Line>)
                return "Line{" + std::to_string(e.run) + ", " + shown(e.text) + ", id " +
                       named(e.id) + "}";
            else if constexpr (std::is_same_v<E, rcon::RunEnded>)
                return "RunEnded{" + std::to_string(e.run) + (e.error ? ", error}" : "}");
            else if constexpr (std::is_same_v<E, rcon::StopRuns>)
                return "StopRuns";
            else if constexpr (std::is_same_v<E, rcon::Resolved>)
                return e.ip ? "Resolved{" + rcon::formatAddress({*e.ip, 0}) + "}"
                            : std::string("Resolved{}");
            else if constexpr (std::is_same_v<E, rcon::SendBlocked>)
                return "SendBlocked{" + shown(e.bytes) + "}";
            else if constexpr (std::is_same_v<E, rcon::Writable>)
                return "Writable";
            else if constexpr (std::is_same_v<E, rcon::Sent>)
                return "Sent";
            else if constexpr (std::is_same_v<E, rcon::PlainConsent>)
                return "PlainConsent{" + rcon::formatAddress(e.server) +
                       (e.yes ? ", yes}" : ", no}");
            else if constexpr (std::is_same_v<E, rcon::Hold>)
                return "Hold";
            else if constexpr (std::is_same_v<E, rcon::AskNames>)
                return "AskNames";
            else if constexpr (std::is_same_v<E, rcon::AskPlayers>)
                return "AskPlayers{id " + named(e.id) + "}";
            else if constexpr (std::is_same_v<E, rcon::Release>)
                return "Release";
            else
                static_assert(!sizeof(E), "an event the trace does not name");
        },
        event);
}

// ---- The machine and what the harness knows of it

template <typename Call>
auto guarded(const char* what, Call&& call) {
    try {
        return call();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_exchange: %s threw: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "fuzz_exchange: %s threw something else\n", what);
    }
    std::abort();
}

bool isRefusal(std::string_view bytes) {
    return !rcon::replyToLines(bytes).overflow && rcon::isBadPasswordReply(bytes);
}

class Harness {
  public:
    Harness(const Setup& setup, std::string firstEntry)
        : settings_(setup.settings),
          machineNames_(setup.machineNames),
          exchange_(settings_),
          trace_(std::getenv("TELVO_FUZZ_TRACE")) {
        note([&] {
            return "settings: grace " + std::to_string(settings_.lateReplyGrace.count()) +
                   " ms, quiet " + std::to_string(settings_.replyQuiet.count()) + " ms, bound " +
                   (settings_.commandBound ? std::to_string(settings_.commandBound->count()) + " ms"
                                           : std::string("none")) +
                   (settings_.sendsConfirmed ? ", sends confirmed" : "") +
                   (machineNames_ ? ", the machine names every request" : "");
        });
        learnPassword(firstEntry);
        guarded("setEntry", [&] {
            exchange_.setEntry(std::move(firstEntry));
            return 0;
        });
        note([&] { return "entry " + shown(exchange_.entry()); });
    }

    void step(Reader& in) {
        now_.steady += clockStep(in);
        now_.unixSeconds = kEpoch + now_.steady.count() / 1000;
        expireIfDue();
        const auto choice = in.byte();
        if (choice == 0xFF) {
            // Beginnings that may be asked, that may not, and ones covered by another.
            static constexpr std::array<std::string_view, 8> kPrefixes = {
                "", "sv", "sv_g", "r", "rcon_", "pm", "k_a", "*"};
            feed(rcon::AskNames{std::string(kPrefixes[in.byte() % kPrefixes.size()])},
                 Cause::AskNames);
            return;
        }
        if (choice == 0xFE) {
            sent();
            return;
        }
        switch (choice % 18) {
            case 0:  // command()
                typed(command(in));
                break;
            case 1:  // lines in the file, then a byte whose top bit makes it fail
                startRun(in);
                break;
            case 2:  // command() when the line asked for is a line
                answerLine(in);
                break;
            case 3:
                feed(rcon::StopRuns{}, Cause::StopRuns);
                break;
            case 4:  // sender(), then payload()
                receive(in, false);
                break;
            case 5:
                deliver(1);
                break;
            case 6:
                deliver(kFloodDatagrams + 1);
                break;
            case 7:  // sender(), then payload(): read and handed over at once, so it may be empty
                if (receive(in, mirror_.empty())) deliver(1);
                break;
            case 8:  // which address
                resolved(in);
                break;
            case 9:  // right after a call that sent: its last Send not yet blocked
                sendBlocked();
                break;
            case 10:
                if (open_ && open_->blocked)
                    feed(rcon::Writable{}, Cause::Writable);
                else
                    feedExpectingNothing(rcon::Writable{});
                break;
            case 11:  // bit 0: yes; bits 1-3 all set: for another server
                consent(in);
                break;
            case 12:
                held_ = true;
                feed(rcon::Hold{}, Cause::Other);
                break;
            case 13:
                held_ = false;
                feed(rcon::Release{}, Cause::Other);
                break;
            case 14:  // as the first byte
                setEntry(in);
                break;
            case 15:
                flood();
                break;
            case 16:
                earlyExpiry();
                break;
            default:  // straight to the next instant the machine named
                if (const auto at = expiry()) {
                    now_.steady = std::max(now_.steady, *at);
                    now_.unixSeconds = kEpoch + now_.steady.count() / 1000;
                    expireIfDue();
                }
                break;
        }
    }

    // The input has ended: the clock runs on, as the caller's would, until the answered reply
    // has ended. Each round handles at least the datagram or the time that was due.
    void finish() {
        for (int round = 0; round < kFinishRounds && replyTrails(); ++round) {
            const auto at = expiry();
            check(at.has_value(), "a reply that may continue has a time to end by");
            now_.steady = std::max(now_.steady, *at);
            now_.unixSeconds = kEpoch + now_.steady.count() / 1000;
            expireIfDue();
        }
        check(!replyTrails(), "every answered reply ends");
    }

  private:
    // Enough for a full intake of long datagrams, each of which may put the end off.
    static constexpr int kFinishRounds = 1024;

    // The request the machine sent last, from its first Send to its end
    // (Answered, NoReply or PasswordRefused).
    struct Open {
        std::uint64_t serial = 0;
        Address server;
        // Learned from the first outcome that names it.
        std::optional<rcon::RequestId> id;
        std::string firstBytes;
        std::uint64_t sends = 0;  // every Send of it
        int left = 0;             // of those, the ones the socket took (and Sent confirmed)
        int pending = 0;          // taken, with sendsConfirmed not yet confirmed by Sent
        bool blocked = false;     // the latest found no room
        std::string blockedBytes;
        bool hashed = true;        // the form of the latest
        bool refused = false;      // a refusal read after the latest was delivered
        bool heardOther = false;   // something else read after it first left was delivered
        bool asking = false;       // PlainConsentNeeded, not yet answered
        bool silentAsk = false;    // ... after FTE's silence, not a refusal
        bool statusSince = false;  // a status answer was taken since the latest left
        bool list = false;         // a name list: it ends without a word
        std::optional<rcon::RequestId> machineRequest;  // the list's, as the machine holds it
        std::string command;
    };

    // A datagram in the intake, and what was under way when it was read.
    struct Datagram {
        std::size_t size = 0;
        Address from;
        bool refusal = false;
        Version version = Version::None;
        std::uint64_t serial = 0;  // the open request, once it had left
        std::uint64_t sendsAtRead = 0;
        bool inFlight = false;        // the open request was in flight or awaiting its resend
        bool hashedInFlight = false;  // ... or its consent, and went hashed last
        bool notice = false;          // FTE's block
        bool shown = true;            // it makes an Output (lines, or more than may be kept)
    };

    struct Delivered {
        Datagram datagram;
        bool handled = false;   // not dropped as from a former destination
        bool consumed = false;  // taken as the server's version
    };

    struct Server {
        bool queried = false;
        bool awaited = false;  // a status query left, and no answer was taken since
        Version version = Version::None;
        std::deque<milliseconds> packets;  // the latest that left, at most 15
        bool answeredHashed = false;
        bool plainAllowed = false;
        // FTE's notice came: nothing more may go there.
        bool blocked = false;
    };

    struct Run {
        std::size_t planned = 0;
        std::optional<std::size_t> failAt;
        std::size_t given = 0;
        bool finished = false;
    };

    struct Question {
        Address server;
        std::uint64_t serial = 0;
    };

    // What may still come from a server after its request ended, as the machine is to treat
    // it; nothing new leaves to that server meanwhile.
    struct Trail {
        enum class Kind {
            Reply,     // answered: the rest is shown under the request, until ReplyEnded
            Late,      // no reply: an answer within the grace is shown under the request
            Dropping,  // the rest of a cut reply, or a late answer with a bound: dropped
        };
        Kind kind = Kind::Reply;
        Address server;
        rcon::RequestId id = 0;
        // Late and Dropping: over once the machine's clock reaches this.
        milliseconds until{0};
        milliseconds dropEnds{0};
        // Reply: its latest datagram, and whether that one was short (its last).
        milliseconds lastAt{0};
        bool endedByShort = false;
    };

    enum class Cause { Typed, StopRuns, Writable, ConsentNo, Deliver, Expiry, AskNames, Other };

    struct Call {
        Cause cause = Cause::Other;
        std::vector<Delivered> delivered;
        bool emptiedIntake = false;
        // What trailed as the call began: the datagrams it handed over met that.
        std::optional<Trail> trail;
        bool overdue = false;
    };

    // Builds the line only when tracing: most runs never print.
    template <typename Line>
    void note(Line&& line) const {
        if (!trace_) return;
        const std::string text = line();
        std::fprintf(stderr, "%8lld ms  %s\n", static_cast<long long>(now_.steady.count()),
                     text.c_str());
    }

    Address sender(Reader& in) const {
        const auto pick = in.byte() % 8;
        if (pick < 4) return lastSentTo_.value_or(kServer);
        if (pick == 4) return kServer;
        if (pick == 5) return kOtherPort;
        if (pick == 6) return kNamedServer;
        return Address{in.u32(), in.u16()};
    }

    std::optional<milliseconds> expiry() const {
        return guarded("expiry", [&] { return exchange_.expiry(); });
    }

    void feed(Event event, Cause cause) {
        note([&] { return describe(event); });
        auto out = guarded("handle", [&] { return exchange_.handle(std::move(event), now_); });
        // Any event may hand over what waits in the intake.
        auto call = delivered();
        call.cause = cause;
        walk(out, std::move(call));
    }

    // An event that answers nothing the machine asked for.
    void feedExpectingNothing(Event event) {
        note([&] { return describe(event) + " (expects nothing)"; });
        const auto out =
            guarded("handle", [&] { return exchange_.handle(std::move(event), now_); });
        for (const auto& outcome : out) note([&] { return "    -> " + describe(outcome); });
        check(out.empty() && delivered().delivered.empty(),
              "an event with nothing to answer changes nothing");
        callSends_.clear();
    }

    void expireIfDue() {
        const auto due = [&] {
            const auto at = expiry();
            return at && *at <= now_.steady;
        };
        // handleExpiry first hands over what waits, for as long as something is due (past a
        // command bound, a whole reply). All but the last of those go here one at a time, as
        // a caller whose timer fired late would, so that each datagram's outcomes are its own.
        while (mirror_.size() > 1 && due()) deliverOne(true);
        if (!due()) return;
        note([] { return std::string("handleExpiry"); });
        auto out = guarded("handleExpiry", [&] { return exchange_.handleExpiry(now_); });
        auto call = delivered();
        call.cause = Cause::Expiry;
        walk(out, std::move(call));
    }

    void earlyExpiry() {
        note([] { return std::string("handleExpiry (early)"); });
        const auto out = guarded("handleExpiry", [&] { return exchange_.handleExpiry(now_); });
        for (const auto& outcome : out) note([&] { return "    -> " + describe(outcome); });
        check(out.empty() && delivered().delivered.empty(),
              "handleExpiry before expiry() brings nothing");
        callSends_.clear();
    }

    // ---- Commands and files

    // The id the caller gives a request: none (the machine names it) for one in four, or for
    // all with machineNames_. Each id the caller gives is new.
    rcon::RequestId idFor(const std::string& text) {
        if (machineNames_ || ++requestsGiven_ % 4 == 0) {
            unnamed_.push_back(text);
            return 0;
        }
        const auto id = ++lastGivenId_;
        given_[id] = text;
        return id;
    }

    void typed(std::string text) {
        // An entry the machine cannot use takes nothing, and names nothing.
        if (ended_ || !rcon::splitServerEntry(exchange_.entry()).usable) {
            feed(rcon::Typed{std::move(text), ++lastGivenId_}, Cause::Typed);
            return;
        }
        const auto id = idFor(text);
        typedId_ = id;
        feed(rcon::Typed{std::move(text), id}, Cause::Typed);
        typedId_.reset();
    }

    // The caller's sends so far have left the host.
    void sent() {
        if (open_) {
            open_->left += open_->pending;
            open_->pending = 0;
        }
        feedExpectingNothing(rcon::Sent{});
    }

    void startRun(Reader& in) {
        const auto id = ++lastRun_;
        auto& run = runs_[id];
        run.planned = in.byte() % 21;
        if (const auto fail = in.byte(); fail & 0x80) run.failAt = fail % (run.planned + 1);
        feed(rcon::StartRun{id, "server.cfg"}, Cause::Other);
    }

    void answerLine(Reader& in) {
        if (!lineAsked_) {
            feedExpectingNothing(rcon::Line{lastRun_ + 1000, "echo hi", ++lastGivenId_});
            return;
        }
        const auto id = *std::exchange(lineAsked_, std::nullopt);
        auto& run = runs_[id];
        if (run.failAt && run.given == *run.failAt) {
            feed(rcon::RunEnded{id, rcon::Failure{.kind = rcon::FailureKind::FileUnreadable,
                                                  .file = "a.cfg",
                                                  .error = "I/O error 5"}},
                 Cause::Other);
        } else if (run.given == run.planned) {
            feed(rcon::RunEnded{id, std::nullopt}, Cause::Other);
        } else {
            ++run.given;
            auto text = command(in);
            const auto requestId = idFor(text);
            feed(rcon::Line{id, std::move(text), requestId}, Cause::Other);
        }
    }

    // ---- The socket

    bool receive(Reader& in, bool mayBeEmpty) {
        const auto from = sender(in);
        const auto bytes = payload(in, mayBeEmpty);
        note(
            [&] { return "receive " + shown(bytes.bytes) + " from " + rcon::formatAddress(from); });
        // The machine takes datagrams only from where the last one went.
        const bool taken = lastSentTo_ == from;
        auto datagram = read(bytes.bytes.size(), from, isRefusal(bytes.bytes), bytes.version);
        datagram.notice = bytes.notice;
        const auto reply = rcon::replyToLines(bytes.bytes, settings_.maxReplyLines);
        datagram.shown = !reply.lines.empty() || reply.overflow;
        guarded("receive", [&] {
            exchange_.receive(bytes.bytes, from);
            return 0;
        });
        if (taken) intake(datagram);
        // The send just made is no longer what a block would answer.
        callSends_.clear();
        checkIntake();
        return taken;
    }

    Datagram read(std::size_t size, Address from, bool refusal, Version version) const {
        Datagram datagram{size, from, refusal, version};
        if (open_ && open_->server == from && open_->left > 0) {
            datagram.serial = open_->serial;
            datagram.sendsAtRead = open_->sends - static_cast<std::uint64_t>(open_->pending);
            datagram.inFlight = !open_->blocked && !open_->asking;
            datagram.hashedInFlight = open_->hashed;
        }
        return datagram;
    }

    // The intake as documented: the oldest go to make room.
    void intake(const Datagram& datagram) {
        while (!mirror_.empty() && mirrorBytes_ + datagram.size > rcon::kMaxQueuedDatagramBytes) {
            mirrorBytes_ -= mirror_.front().size;
            mirror_.pop_front();
            ++evicted_;
        }
        mirror_.push_back(datagram);
        mirrorBytes_ += datagram.size;
    }

    void flood() {
        if (flooded_) return;
        flooded_ = true;
        const auto from = lastSentTo_.value_or(kServer);
        const auto big = print(std::string(kMaxDatagram - 6, 'x'));
        note([&] {
            return "receive " + std::to_string(kFloodDatagrams) + " x " +
                   std::to_string(big.size()) + " bytes from " + rcon::formatAddress(from);
        });
        const auto datagram = read(big.size(), from, false, Version::None);
        for (std::size_t i = 0; i < kFloodDatagrams; ++i) {
            guarded("receive", [&] {
                exchange_.receive(big, from);
                return 0;
            });
            if (lastSentTo_ == from) intake(datagram);
            checkIntake();
        }
        callSends_.clear();
    }

    // Which datagrams the last call took, by the bytes left in the intake.
    Call delivered() {
        Call call;
        const auto left = exchange_.queuedBytes();
        const bool any = exchange_.hasQueued();
        while (!mirror_.empty() && (mirrorBytes_ > left || !any)) {
            const auto datagram = mirror_.front();
            mirror_.pop_front();
            mirrorBytes_ -= datagram.size;
            // Deliveries come before any Send of the call, so this is still
            // the destination they were checked against.
            call.delivered.push_back({datagram, lastSentTo_ == datagram.from, false});
        }
        check(mirrorBytes_ == left && mirror_.empty() == !any,
              "the intake holds what was read and neither taken nor dropped");
        call.emptiedIntake = !call.delivered.empty() && mirror_.empty();
        return call;
    }

    // Also with nothing queued, which must bring nothing.
    void deliver(std::size_t most) {
        if (mirror_.empty()) {
            note([] { return std::string("deliverNext (nothing queued)"); });
            const auto out = guarded("deliverNext", [&] { return exchange_.deliverNext(now_); });
            check(out.empty(), "an empty intake delivers nothing");
            callSends_.clear();
            return;
        }
        for (std::size_t i = 0; i < most && !mirror_.empty(); ++i) deliverOne(false);
    }

    // `overdue`: handed over while the time the machine named has passed, before handleExpiry.
    void deliverOne(bool overdue) {
        note([] { return std::string("deliverNext"); });
        auto out = guarded("deliverNext", [&] { return exchange_.deliverNext(now_); });
        auto call = delivered();
        check(call.delivered.size() == 1, "deliverNext hands over one datagram");
        call.cause = Cause::Deliver;
        call.overdue = overdue;
        walk(out, std::move(call));
    }

    // A genuine block answers a send just made, which then never left; the
    // latest first, as the order must not matter.
    void sendBlocked() {
        if (callSends_.empty()) return;
        auto sends = std::exchange(callSends_, {});
        const auto send = sends.back();
        sends.pop_back();
        auto& packets = servers_[send.to].packets;
        if (!packets.empty()) packets.pop_back();
        if (send.bytes != rcon::kStatusQuery && open_) {
            open_->blocked = true;
            open_->blockedBytes = send.bytes;
            --(open_->pending > 0 ? open_->pending : open_->left);
        }
        // A query that never left is asked again.
        if (auto& server = servers_[send.to]; send.bytes == rcon::kStatusQuery) {
            if (server.version == Version::None) server.queried = false;
            server.awaited = false;
        }
        feed(rcon::SendBlocked{send.bytes}, Cause::Other);
        // The call's earlier sends may have found no room as well.
        if (callSends_.empty()) callSends_ = std::move(sends);
    }

    void resolved(Reader& in) {
        const auto pick = in.byte() % 5;
        std::optional<std::uint32_t> ip;
        if (pick == 1) ip = 0;
        if (pick == 2) ip = kServer.ip;
        if (pick == 3) ip = kNamedServer.ip;
        if (pick == 4) ip = in.u32();
        if (!resolving_) {
            feedExpectingNothing(rcon::Resolved{ip});
            return;
        }
        resolving_ = false;
        feed(rcon::Resolved{ip}, Cause::Other);
    }

    void consent(Reader& in) {
        const auto flags = in.byte();
        const bool yes = flags & 1;
        // Now and then an answer for another server, which must change nothing.
        if (!question_ || (flags & 0x0E) == 0x0E) {
            auto server = question_ ? question_->server : lastSentTo_.value_or(kServer);
            ++server.port;
            feedExpectingNothing(rcon::PlainConsent{server, yes});
            return;
        }
        const auto question = *std::exchange(question_, std::nullopt);
        // A question its request outlived is answered all the same, to no effect.
        if (!open_ || open_->serial != question.serial || !open_->asking) {
            feedExpectingNothing(rcon::PlainConsent{question.server, yes});
            return;
        }
        open_->asking = false;
        if (yes) servers_[question.server].plainAllowed = true;
        feed(rcon::PlainConsent{question.server, yes}, yes ? Cause::Other : Cause::ConsentNo);
    }

    void setEntry(Reader& in) {
        auto text = entry(in);
        note([&] { return "setEntry " + shown(text); });
        learnPassword(text);
        guarded("setEntry", [&] {
            exchange_.setEntry(std::move(text));
            return 0;
        });
    }

    void learnPassword(std::string_view text) {
        const auto split = rcon::splitServerEntry(text);
        if (!split.usable) return;
        // Newest last: the request being checked most likely uses it.
        std::erase(passwords_, split.password);
        passwords_.push_back(split.password);
    }

    // ---- The rules

    void walk(const Outcomes& out, Call call) {
        callSends_.clear();
        call.trail = trail_;
        const Delivered* last = nullptr;
        for (auto& delivery : call.delivered) {
            if (!delivery.handled) continue;
            took(delivery);
            last = &delivery;
        }
        // The deliveries due come first; then a late answer's wait, or a drop, is over.
        if (call.cause == Cause::Expiry && trail_ && trail_->kind != Trail::Kind::Reply &&
            trail_->until <= now_.steady)
            trail_.reset();
        std::size_t dropped = 0;
        std::optional<std::string> entrySet;
        previous_ = nullptr;
        endsNext_ = false;
        switchedFrom_.reset();
        sentElsewhere_ = false;
        for (const auto& outcome : out) {
            note([&] { return "    -> " + describe(outcome); });
            if (std::exchange(endsNext_, false))
                check(std::holds_alternative<rcon::ReplyEnded>(outcome),
                      "a reply whose answer is short ends with it");
            std::visit([&](const auto& o) { on(o, call, last, dropped, entrySet); }, outcome);
            previous_ = &outcome;
        }
        check(!endsNext_, "a reply whose answer is short ends with it");
        checkTrail();
        if (call.emptiedIntake && evicted_ > 0) {
            check(dropped == evicted_, "the datagrams dropped are told once the intake empties");
            evicted_ = 0;
        } else {
            check(dropped == 0, "the datagrams dropped are told once the intake empties");
        }
        if (entrySet) check(*entrySet == exchange_.entry(), "the entry told is the entry used");
        // A list ends without a word; the machine's open request says it has.
        if (open_ && open_->list && !resolving_) {
            const auto request = exchange_.openRequest();
            if (!request || (open_->machineRequest && request != open_->machineRequest))
                endRequest();
            else
                open_->machineRequest = request;
        }
        if (open_ || resolving_ || lineAsked_)
            check(!exchange_.idle(), "a machine with something under way is not idle");
        check(exchange_.ended() == ended_, "the machine ends with the verdict");
        if (lastSentTo_)
            check(exchange_.lastDestination() == lastSentTo_,
                  "the last destination is where the last datagram went");
        const auto at = expiry();
        if (!call.overdue)
            check(!at || *at > now_.steady, "expiry() is never past once an event is handled");
        checkIntake();
    }

    // What the machine learns from a datagram it is handed.
    void took(Delivered& delivery) {
        const auto& datagram = delivery.datagram;
        auto& server = servers_[datagram.from];
        if (datagram.notice) {
            server.blocked = true;
            server.awaited = false;
            delivery.consumed = true;
            if (trail_ && trail_->server == datagram.from) trail_.reset();
            return;
        }
        // Every query's answer is taken, a silence's too, though the kind is known by then.
        if (datagram.version != Version::None && server.awaited) {
            server.version = datagram.version;
            server.awaited = false;
            delivery.consumed = true;
            if (open_ && open_->server == datagram.from) open_->statusSince = true;
            return;
        }
        if (!datagram.refusal && datagram.hashedInFlight) server.answeredHashed = true;
        if (trail_ && trail_->server == datagram.from) more(datagram);
        if (!open_ || datagram.serial != open_->serial) return;
        if (!datagram.refusal)
            open_->heardOther = true;
        else if (datagram.inFlight && datagram.sendsAtRead == open_->sends)
            open_->refused = true;
    }

    // A datagram from a server whose reply may still come is that reply's, as the machine is to
    // take it: a short one ends a reply or a late answer, a long one puts the end off.
    void more(const Datagram& datagram) {
        auto& trail = *trail_;
        const bool last = datagram.size < rcon::kReplyMayContinue;
        const auto quietEnd = now_.steady + settings_.replyQuiet;
        switch (trail.kind) {
            case Trail::Kind::Reply:
                trail.lastAt = now_.steady;
                trail.endedByShort = last;
                break;
            case Trail::Kind::Late:
                if (last)
                    trail_.reset();
                else
                    trail.until = std::max(trail.until, quietEnd);
                break;
            case Trail::Kind::Dropping:
                trail.until = std::min(std::max(trail.until, quietEnd), trail.dropEnds);
                // Past its end the drop is over, even while the flood goes on.
                if (trail.until <= now_.steady) trail_.reset();
                break;
        }
    }

    // What trails after the call: it holds back what it should, and the machine wakes for it.
    void checkTrail() {
        if (switchedFrom_)
            check(sentElsewhere_,
                  "a reply ends by its last datagram, after the quiet, at the bound, or when a "
                  "packet leaves for another server");
        if (!trail_) return;
        const auto at = expiry();
        if (trail_->kind == Trail::Kind::Reply) {
            check(!trail_->endedByShort, "a datagram shorter than 900 bytes ends its reply");
            check(!exchange_.idle(), "a machine whose reply may continue is not idle");
            check(at && *at <= trail_->lastAt + settings_.replyQuiet,
                  "a reply that may continue ends by the quiet after its latest datagram");
        } else {
            check(at && *at <= trail_->until,
                  "the machine wakes when a late answer's wait, or a drop, is over");
        }
    }

    bool replyTrails() const { return trail_ && trail_->kind == Trail::Kind::Reply; }

    // The datagram just handed over: a refusal that came while the open
    // request was in flight or awaiting its resend.
    bool refusedInFlight(const Delivered* last) const {
        return last && !last->consumed && last->datagram.refusal && last->datagram.inFlight &&
               open_ && last->datagram.serial == open_->serial;
    }

    void on(const rcon::Send& send, const Call& call, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        check(!ended_, "nothing leaves after the verdict");
        const std::string_view bytes = send.bytes;
        check(bytes.starts_with(kMarker), "every datagram is connectionless");
        check(!servers_[send.to].blocked, "nothing leaves to a server that blocks this address");
        // Nothing new goes to a server whose reply may still come; going elsewhere ends it.
        if (trail_) {
            check(trail_->server != send.to || trail_->kind != Trail::Kind::Reply,
                  "nothing new leaves to a server before its reply ended");
            check(trail_->server != send.to,
                  "nothing new leaves to a server within a late answer's grace or a cut reply's "
                  "drop");
            check(trail_->kind != Trail::Kind::Reply,
                  "a reply ends before a request to another server leaves");
            trail_.reset();
        }
        if (switchedFrom_ && send.to != *switchedFrom_) sentElsewhere_ = true;
        auto& server = servers_[send.to];
        if (bytes == rcon::kStatusQuery) {
            // Only a new request goes with the query: a list before it ended.
            if (open_ && open_->list) endRequest();
            check(!held_ || open_, "nothing new leaves while held");
            // Before a request, or to learn what the silence of the one in flight means.
            check(!open_ || (open_->server == send.to && !open_->heardOther && !open_->refused),
                  "the status query goes before a request, or during one met with silence");
            server.queried = true;
            server.awaited = true;
        } else {
            request(send, call);
        }
        lastSentTo_ = send.to;
        callSends_.push_back(send);
        paced(server);
    }

    void request(const rcon::Send& send, const Call& call) {
        const std::string_view bytes = send.bytes;
        const bool hashed = isHashed(bytes);
        const auto command = commandOf(bytes);
        // Anything but its resend says the list before it ended.
        if (open_ && open_->list) {
            // A command the model can't read (its password unknown) may look like the list's:
            // the machine's open request tells them apart.
            const bool sameRequest =
                !open_->machineRequest || exchange_.openRequest() == open_->machineRequest;
            const bool resend =
                sameRequest &&
                (open_->blocked
                     ? call.cause == Cause::Writable && bytes == open_->blockedBytes
                     : open_->refused && !open_->heardOther && command == open_->command);
            if (!resend) endRequest();
        }
        if (!hashed) {
            check(isPlain(bytes), "a datagram is the status query or an rcon request");
            check(servers_[send.to].plainAllowed,
                  "plain password only after a yes for that server");
            check(!servers_[send.to].answeredHashed,
                  "no plain request to a server that answered the hashed form");
        }
        if (!open_) {
            check(!held_, "nothing new leaves while held");
            open_ = Open{};
            open_->serial = ++lastSerial_;
            open_->server = send.to;
            open_->command = command;
            open_->firstBytes = send.bytes;
            open_->list = namesAList(command);
        } else if (open_->blocked) {
            check(open_->server == send.to, "a request goes to one server");
            check(call.cause == Cause::Writable && bytes == open_->blockedBytes,
                  "after no room the same bytes go again, on Writable only");
            if (open_->left > 0)
                check(!open_->heardOther,
                      "a request goes again only if nothing but refusals came since it left");
            open_->blocked = false;
        } else {
            check(open_->server == send.to, "a request goes to one server");
            check(
                open_->refused || (servers_[send.to].version == Version::Fte && open_->statusSince),
                "a request goes again only after a refusal of it, or FTE's silence and the "
                "status answer after it");
            check(!open_->heardOther,
                  "a request goes again only if nothing but refusals came since it left");
            open_->refused = false;
        }
        ++open_->sends;
        open_->statusSince = false;
        ++(settings_.sendsConfirmed ? open_->pending : open_->left);
        open_->hashed = hashed;
        open_->asking = false;
    }

    // Hashed with one of the passwords the entry ever held.
    bool isHashed(std::string_view bytes) const {
        const auto parsed = rcon::parseHashedRequest(bytes.substr(kMarker.size()));
        if (!parsed) return false;
        const bool known =
            std::any_of(passwords_.rbegin(), passwords_.rend(), [&](const std::string& password) {
                return rcon::rconDigest(password, parsed->stamp, parsed->command) == parsed->digest;
            });
        if (!known) return false;
        const auto stamp = rcon::stampTime(parsed->stamp);
        check(stamp && *stamp >= kEpoch && *stamp <= now_.unixSeconds,
              "a hashed request carries a time already passed");
        return true;
    }

    // The command a request carries, in either form.
    std::string commandOf(std::string_view bytes) const {
        // Both forms are padded with NULs to the request's size; a password may hold one.
        const auto text = bytes.substr(kMarker.size());
        if (const auto parsed = rcon::parseHashedRequest(upToNul(text))) return parsed->command;
        for (auto p = passwords_.rbegin(); p != passwords_.rend(); ++p) {
            const auto head = "rcon " + *p + " ";
            if (text.starts_with(head)) return std::string(upToNul(text.substr(head.size())));
        }
        return {};
    }

    // rcon::buildRequest's form, with one of the passwords the entry ever held.
    bool isPlain(std::string_view bytes) const {
        if (bytes.size() != rcon::kRequestSize) return false;
        const auto text = bytes.substr(kMarker.size());
        return std::any_of(passwords_.rbegin(), passwords_.rend(), [&](const std::string& p) {
            return text.starts_with("rcon " + p + " ");
        });
    }

    void paced(Server& server) {
        server.packets.push_back(now_.steady);
        if (server.packets.size() > kFteBlockPackets) server.packets.pop_front();
        if (server.version == Version::Other || server.packets.size() < kFteBlockPackets) return;
        check(server.packets.back() - server.packets.front() >= kFteBlockWindow,
              "never 15 packets within 30 s to a server that may be FTE's");
    }

    void on(const rcon::Resolve&, const Call&, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        check(!ended_, "nothing leaves after the verdict");
        check(!resolving_, "one lookup at a time");
        // A lookup is for a new request: a list before it ended.
        if (open_ && open_->list) endRequest();
        resolving_ = true;
    }

    void on(const rcon::Output& output, const Call& call, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        const bool fromDelivered = std::any_of(
            call.delivered.begin(), call.delivered.end(),
            [&](const Delivered& d) { return d.handled && d.datagram.from == output.server; });
        check(fromDelivered || call.cause == Cause::ConsentNo,
              "output only from a datagram handed over, or the refusal on a no");
        check(!output.lines.empty() || output.overflow, "no empty output");
        check(output.lines.size() <= rcon::kMaxReplyLines, "at most 1000 lines per datagram");
        for (const auto& line : output.lines)
            check(line.find('\n') == std::string::npos, "a line holds no line feed");
        // Whose lines these are: the reply that trailed as the datagrams came, the request
        // open to their server, or none.
        if (const auto& trail = call.trail; trail && trail->server == output.server) {
            check(trail->kind != Trail::Kind::Dropping,
                  "the rest of a cut reply, and a late answer with a bound, are dropped");
            check(output.request == trail->id,
                  "more of a reply, and a late answer, are shown under their request");
        } else if (open_ && open_->server == output.server && output.request != 0) {
            nameOpen(output.request);
        } else {
            check(output.request == 0, "a datagram that answers nothing asked names no request");
        }
    }

    void on(const rcon::Answered& answered, const Call&, const Delivered* last, std::size_t&,
            std::optional<std::string>&) {
        check(open_ && open_->server == answered.server, "only a request that left is answered");
        check(!open_->list, "a name list is never answered aloud");
        check(last && !last->consumed && !last->datagram.refusal &&
                  last->datagram.serial == open_->serial,
              "a request is answered by something other than a refusal, read after it left");
        nameOpen(answered.request);
        // An answer without lines shows nothing: an Output before it is another datagram's.
        if (const auto* lines = previous_ ? std::get_if<rcon::Output>(previous_) : nullptr;
            lines && last->datagram.shown)
            check(lines->request == answered.request, "the answer is shown under its request");
        check(!trail_, "one reply at a time");
        trail_ = Trail{Trail::Kind::Reply, answered.server, answered.request};
        trail_->lastAt = now_.steady;
        trail_->endedByShort = last->datagram.size < rcon::kReplyMayContinue;
        endsNext_ = trail_->endedByShort;
        endRequest();
    }

    void on(const rcon::ReplyEnded& ended, const Call& call, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        check(replyTrails() && trail_->server == ended.server && trail_->id == ended.request,
              "a reply ends once, after its request was answered");
        if (ended.cut) {
            check(settings_.commandBound.has_value(), "a reply is cut only at a command bound");
            check(call.cause == Cause::Expiry, "a reply is cut only once its time is up");
            // What more comes is dropped until the server is quiet, within the bound.
            const auto bound = *settings_.commandBound;
            trail_->kind = Trail::Kind::Dropping;
            trail_->dropEnds = now_.steady + bound;
            trail_->until = now_.steady + std::min(settings_.replyQuiet, bound);
            return;
        }
        const bool quiet =
            call.cause == Cause::Expiry && now_.steady >= trail_->lastAt + settings_.replyQuiet;
        if (!trail_->endedByShort && !quiet) switchedFrom_ = ended.server;
        trail_.reset();
    }

    void on(const rcon::NoReply& noReply, const Call& call, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        // With a bound the socket's lack of room counts too.
        const bool declined = open_ && open_->silentAsk && call.cause == Cause::ConsentNo;
        check(open_ && open_->server == noReply.server &&
                  (!open_->blocked || settings_.commandBound) && (!open_->asking || declined),
              "only a request in flight goes unanswered, or one whose silence the user let be");
        check(!open_->list, "a silent name list says nothing");
        // Or at a refusal handed over after the bound, which leaves no time for a plain copy.
        check(call.cause == Cause::Expiry || declined || (call.overdue && noReply.refused),
              "no reply only once its time is up");
        check(!noReply.refused || settings_.commandBound,
              "a refused request goes unanswered only at its bound");
        nameOpen(noReply.request);
        check(!trail_, "one reply at a time");
        if (settings_.lateReplyGrace > milliseconds{0}) {
            const auto kind = settings_.commandBound ? Trail::Kind::Dropping : Trail::Kind::Late;
            trail_ = Trail{kind, noReply.server, noReply.request};
            trail_->until = trail_->dropEnds = now_.steady + settings_.lateReplyGrace;
        }
        endRequest();
    }

    void on(const rcon::PasswordRefused& refused, const Call& call, const Delivered* last,
            std::size_t&, std::optional<std::string>&) {
        check(open_ && open_->server == refused.server, "only a request that left is refused");
        check(!open_->list, "a refused name list is never the verdict");
        check((call.cause == Cause::ConsentNo && !open_->silentAsk) || refusedInFlight(last),
              "the verdict only on a refusal in flight, or on a no after refusals");
        endRequest();
        ended_ = true;
    }

    void on(const rcon::PlainConsentNeeded& needed, const Call&, const Delivered* last,
            std::size_t&, std::optional<std::string>&) {
        check(!ended_, "nothing is asked after the verdict");
        check(open_ && open_->server == needed.server && !open_->asking && open_->hashed,
              "the question is about the hashed request in flight");
        check(!open_->list, "a name list never asks for the plain form");
        if (needed.silent)
            check(servers_[needed.server].version == Version::Fte && open_->statusSince &&
                      !open_->heardOther,
                  "the question after silence only from FTE's server, after its status answer");
        else
            check(refusedInFlight(last), "the question only on a refusal in flight");
        check(!servers_[needed.server].answeredHashed,
              "no question about a server that answered the hashed form");
        open_->asking = true;
        open_->silentAsk = needed.silent;
        question_ = Question{needed.server, open_->serial};
    }

    void on(const rcon::EntryChanged& changed, const Call&, const Delivered*, std::size_t&,
            std::optional<std::string>& entrySet) {
        entrySet = changed.entry;
        learnPassword(changed.entry);
    }

    void on(const rcon::Rejected&, const Call& call, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        check(call.cause == Cause::Typed, "only a typed command is rejected");
        // Left to the user, it never becomes a request.
        if (typedId_ && *typedId_ != 0)
            given_.erase(*typedId_);
        else if (typedId_ && !unnamed_.empty())
            unnamed_.pop_back();
    }

    void on(const rcon::Failed& failed, const Call&, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        if (failed.run) check(runs_.contains(*failed.run), "a failure names a run started");
        if (!failed.command) {
            check(failed.request == 0, "a run stopped before its next line names no request");
            return;
        }
        echoed(failed.request, [&](std::string_view text) { return text == *failed.command; });
    }

    // The open request is named so: the same name each time, and the one its command got.
    void nameOpen(rcon::RequestId id) {
        check(!open_->list, "a name list is never named aloud");
        if (open_->id) {
            check(id == *open_->id, "a request keeps its name");
            return;
        }
        open_->id = id;
        echoed(id, [&](std::string_view text) { return carries(open_->firstBytes, text); });
    }

    // `id` names the request of one command the caller gave (`matches` its text): the id the
    // caller gave it, or one of the machine's for a command given none. Each names one request.
    template <typename Matches>
    void echoed(rcon::RequestId id, Matches matches) {
        check(id != 0, "every request is named");
        if (id < rcon::kMachineRequestIds) {
            const auto given = given_.find(id);
            check(given != given_.end() && matches(given->second),
                  "a request carries the id the caller gave it, and only that one");
            given_.erase(given);
            return;
        }
        check(machineIds_.insert(id).second, "the machine names each request once");
        const auto unnamed = std::find_if(unnamed_.begin(), unnamed_.end(), matches);
        check(unnamed != unnamed_.end(),
              "the machine names only a request the caller left unnamed");
        unnamed_.erase(unnamed);
    }

    // A request (either form) carries this command: both forms end it at its first NUL.
    bool carries(std::string_view bytes, std::string_view command) const {
        const auto wanted = upToNul(command);
        const auto text = bytes.substr(kMarker.size());
        if (const auto parsed = rcon::parseHashedRequest(upToNul(text)))
            return parsed->command == wanted;
        return std::any_of(passwords_.begin(), passwords_.end(), [&](const std::string& p) {
            const auto head = "rcon " + p + " ";
            return text.starts_with(head) && upToNul(text.substr(head.size())) == wanted;
        });
    }

    void on(const rcon::NeedLine& need, const Call&, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        check(!ended_, "no line is asked for after the verdict");
        const auto run = runs_.find(need.run);
        check(run != runs_.end() && !run->second.finished, "a line is asked of a run under way");
        check(!lineAsked_, "one line asked for at a time");
        lineAsked_ = need.run;
    }

    void on(const rcon::RunFinished& finished, const Call& call, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        const auto run = runs_.find(finished.run);
        check(run != runs_.end() && !run->second.finished, "a run finishes once");
        check(finished.linesTaken <= run->second.given, "a run sends no more lines than it had");
        if (finished.end == rcon::RunEnd::Stopped)
            check(call.cause == Cause::StopRuns, "a run is stopped only by StopRuns");
        run->second.finished = true;
        if (lineAsked_ == finished.run) lineAsked_.reset();
    }

    void on(const rcon::Names& names, const Call&, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        check(!names.commands.empty() || !names.variables.empty(), "names hold some");
        const auto sorted = [](const std::vector<std::string>& list) {
            rcon::NameSet set;
            set.add(list);
            return set.sorted() == list;
        };
        check(sorted(names.commands) && sorted(names.variables),
              "names are sorted without regard to case, each once");
    }

    void on(const rcon::Blocked& blocked, const Call& call, const Delivered*, std::size_t&,
            std::optional<std::string>&) {
        const bool fromDelivered =
            std::any_of(call.delivered.begin(), call.delivered.end(), [&](const Delivered& d) {
                return d.datagram.notice && d.datagram.from == blocked.server;
            });
        check(fromDelivered, "a block only on FTE's notice");
        check(servers_[blocked.server].blocked, "the block is the notice's server's");
        if (open_ && open_->server == blocked.server) {
            // After a list, the request named is one held back for the pace: it never left.
            if (blocked.request != 0 && !open_->list) nameOpen(blocked.request);
            endRequest();
        }
    }

    void on(const rcon::Dropped& dropped, const Call&, const Delivered*, std::size_t& count,
            std::optional<std::string>&) {
        check(dropped.count > 0, "a drop tells how many");
        count += dropped.count;
    }

    // A question its request outlived stays for the caller to answer.
    void endRequest() { open_.reset(); }

    void checkIntake() const {
        check(exchange_.queuedBytes() <= rcon::kMaxQueuedDatagramBytes, "the intake is bounded");
        check(exchange_.hasQueued() || exchange_.queuedBytes() == 0,
              "an empty intake holds no bytes");
    }

    const rcon::ExchangeSettings settings_;
    const bool machineNames_;
    rcon::Exchange exchange_;
    rcon::Now now_{milliseconds(0), kEpoch};
    const bool trace_;

    // The ids the caller gave, with their commands, until a request or a failure names them;
    // the commands it gave none; the machine's ids seen.
    std::map<rcon::RequestId, std::string> given_;
    std::vector<std::string> unnamed_;
    std::set<rcon::RequestId> machineIds_;
    rcon::RequestId lastGivenId_ = 0;
    std::uint64_t requestsGiven_ = 0;
    // The typed command being handed over, whose Rejected takes its id back.
    std::optional<rcon::RequestId> typedId_;

    std::optional<Trail> trail_;
    // Within one walk: the outcome before, a ReplyEnded owed next, and a reply ended for a
    // request to another server, which must then leave or wait for its pace.
    const Outcome* previous_ = nullptr;
    bool endsNext_ = false;
    std::optional<Address> switchedFrom_;
    bool sentElsewhere_ = false;

    std::vector<std::string> passwords_;
    std::map<Address, Server> servers_;
    std::optional<Open> open_;
    std::uint64_t lastSerial_ = 0;
    std::optional<Address> lastSentTo_;
    // The Sends of the latest call not yet found blocked, until anything else happens.
    std::vector<rcon::Send> callSends_;
    bool resolving_ = false;
    std::optional<Question> question_;
    bool held_ = false;
    bool ended_ = false;

    std::map<rcon::RunId, Run> runs_;
    rcon::RunId lastRun_ = 0;
    std::optional<rcon::RunId> lineAsked_;

    std::deque<Datagram> mirror_;
    std::size_t mirrorBytes_ = 0;
    std::size_t evicted_ = 0;
    bool flooded_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto setup = setupFrom(in);
    Harness harness(setup, entry(in));
    for (std::size_t i = 0; i < kMaxEvents && !in.done(); ++i) harness.step(in);
    harness.finish();
    return 0;
}
