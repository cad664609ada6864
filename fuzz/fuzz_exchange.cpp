// The exchange machine sees whatever the network, the user and the file runs
// bring, in any order. This drives one machine with such a sequence and holds
// it to the rules that protect the user: one box at a time, the plain password
// only after a yes, a bounded intake, FTE's flood block never reached, and no
// exception out of it.
//
// Set TELVO_FUZZ_TRACE=1 to print every event and the actions it brought.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rcon/exchange.hpp"
#include "rcon/hashed.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"

namespace {

using rcon::Action;
using rcon::Actions;
using rcon::Address;
using rcon::Event;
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

void check(bool ok, const char* rule) {
    if (ok) return;
    std::fprintf(stderr, "fuzz_exchange: violated: %s\n", rule);
    __builtin_trap();
}

// Reads the input front to back, so that seeds can be written by hand and a
// minimised input still reads as its events; past the end every read is 0.
// The layout: one byte picks the entry, then every event is a clock byte
// (clockStep), a kind byte (Harness::step) and the bytes that kind reads.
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

// What a datagram says about the server's kind, as far as the harness made it.
enum class Kind { Fte, NotFte, Unknown };

struct Payload {
    std::string bytes;
    Kind kind = Kind::Unknown;
};

Payload payload(Reader& in) {
    switch (in.byte() % 9) {
        case 0:
            return {std::string(kRefusal), Kind::NotFte};
        case 1:
            return {statusAnswer("FTE SVN 6000", in.byte() % 4 != 1), Kind::Fte};
        case 2:
            return {statusAnswer("MVDSV 0.35", in.byte() % 4 != 1), Kind::NotFte};
        case 3:
            return {print("ok\n"), Kind::NotFte};
        case 4:
            return {print(""), Kind::NotFte};
        case 5: {
            // Over the line limit, sometimes starting as a refusal.
            const bool refusal = in.byte() & 1;
            const std::string feeds(rcon::kMaxReplyLines + 1 + in.byte(), '\n');
            return {print((refusal ? "Bad rcon_password.\n" : "") + feeds), Kind::NotFte};
        }
        case 6: {
            std::string text(kMaxDatagram - 6, 'x');
            for (std::size_t at = in.u16() % 512 + 1; at < text.size(); at += 997) text[at] = '\n';
            return {print(text), Kind::NotFte};
        }
        default:
            return {in.bytes(in.u16() % (kMaxDatagram + 1)), Kind::Unknown};
    }
}

std::string command(Reader& in) {
    static constexpr const char* kCommands[] = {
        "status", "echo hi", "serverinfo", "say \"two words\" more", "// nothing", "users",
    };
    switch (in.byte() % 7) {
        case 0:
            return kCommands[in.byte() % std::size(kCommands)];
        case 1:
            return "rcon_password " + in.bytes(in.byte() % 24);
        case 2:
            // Leaves the entry without a password.
            return "rcon_password";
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

class ScriptedLines : public rcon::LineSource {
  public:
    ScriptedLines(std::vector<std::string> lines, std::optional<std::size_t> failAt)
        : lines_(std::move(lines)), failAt_(failAt) {}
    bool next(std::string& line) override {
        if (failAt_ && taken_ == *failAt_) throw std::runtime_error("I/O error 5");
        if (taken_ == lines_.size()) return false;
        line = lines_[taken_++];
        return true;
    }

  private:
    std::vector<std::string> lines_;
    std::optional<std::size_t> failAt_;
    std::size_t taken_ = 0;
};

rcon::StartRun run(Reader& in) {
    std::vector<std::string> lines(in.byte() % 21);
    for (auto& line : lines) line = command(in);
    const auto fail = in.byte();
    std::optional<std::size_t> failAt;
    if (fail & 0x80) failAt = fail % (lines.size() + 1);
    return {std::make_shared<ScriptedLines>(std::move(lines), failAt), "server.cfg"};
}

milliseconds clockStep(Reader& in) {
    const auto step = in.byte();
    static constexpr std::int64_t kSteps[] = {0, 1, -1, 999, 1000, 1100, 2500, 30'000};
    const auto ms = kSteps[step % 8];
    return milliseconds(ms < 0 ? 10 * (step >> 3) : ms);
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

std::string describe(const Action& action) {
    return std::visit(
        [](const auto& a) -> std::string {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, rcon::Send>)
                return "Send{" + shown(a.bytes) + " to " + rcon::formatAddress(a.to) + "}";
            else if constexpr (std::is_same_v<A, rcon::Resolve>)
                return "Resolve{" + shown(a.host) + "}";
            else if constexpr (std::is_same_v<A, rcon::AppendLines>)
                return "AppendLines{" + std::to_string(a.lines.size()) + " lines}";
            else if constexpr (std::is_same_v<A, rcon::SetEntry>)
                return "SetEntry{" + shown(a.entry) + "}";
            else if constexpr (std::is_same_v<A, rcon::ShowMessage>)
                return "ShowMessage{" + shown(a.text) + "}";
            else if constexpr (std::is_same_v<A, rcon::ShowError>)
                return "ShowError{" + shown(a.text) + "}";
            else if constexpr (std::is_same_v<A, rcon::AskPlainText>)
                return "AskPlainText";
            else if constexpr (std::is_same_v<A, rcon::EndProgram>)
                return "EndProgram";
            else if constexpr (std::is_same_v<A, rcon::StartTimer>)
                return "StartTimer{" + std::to_string(a.after.count()) + " ms}";
            else if constexpr (std::is_same_v<A, rcon::StopTimer>)
                return "StopTimer";
            else if constexpr (std::is_same_v<A, rcon::WatchWritable>)
                return "WatchWritable";
            else if constexpr (std::is_same_v<A, rcon::Refused>)
                return "Refused";
            else
                return "NoReply{" + rcon::formatAddress(a.server) + "}";
        },
        action);
}

std::string describe(const Event& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, rcon::Typed>)
                return "Typed{" + shown(e.command) + "}";
            else if constexpr (std::is_same_v<E, rcon::StartRun>)
                return "StartRun";
            else if constexpr (std::is_same_v<E, rcon::StopRun>)
                return "StopRun";
            else if constexpr (std::is_same_v<E, rcon::Datagram>)
                return "Datagram{" + shown(e.bytes) + " from " + rcon::formatAddress(e.from) + "}";
            else if constexpr (std::is_same_v<E, rcon::TimerFired>)
                return "TimerFired";
            else if constexpr (std::is_same_v<E, rcon::Resolved>)
                return e.ip ? "Resolved{" + rcon::formatAddress({*e.ip, 0}) + "}"
                            : std::string("Resolved{}");
            else if constexpr (std::is_same_v<E, rcon::SendBlocked>)
                return "SendBlocked";
            else if constexpr (std::is_same_v<E, rcon::Writable>)
                return "Writable";
            else if constexpr (std::is_same_v<E, rcon::BoxClosed>)
                return e.yes ? "BoxClosed{yes}" : "BoxClosed{no}";
            else
                return std::string(e.error ? "Notice{error, " : "Notice{") + shown(e.text) + "}";
        },
        event);
}

// ---- The machine and what the harness knows of it

template <typename Call>
Actions guarded(const char* what, Call&& call) {
    try {
        return call();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz_exchange: %s threw: %s\n", what, error.what());
    } catch (...) {
        std::fprintf(stderr, "fuzz_exchange: %s threw something else\n", what);
    }
    std::abort();
}

class Harness {
  public:
    explicit Harness(std::string firstEntry) : trace_(std::getenv("TELVO_FUZZ_TRACE")) {
        exchange_.setEntry(std::move(firstEntry));
        note([&] { return "entry " + shown(exchange_.entry()); });
    }

    // False once the program would be gone.
    bool step(Reader& in) {
        now_.steady += clockStep(in);
        now_.unixSeconds = kEpoch + now_.steady.count() / 1000;
        switch (in.byte() % 15) {
            case 0:
                feed(rcon::Typed{command(in)});
                break;
            case 1:
                feed(run(in));
                break;
            case 2:
                feed(rcon::StopRun{});
                break;
            case 3:
                datagram(in);
                break;
            case 4:
                receive(in);
                break;
            case 5:
                deliverOne();
                break;
            case 6:
                deliver(kFloodDatagrams + 1);
                break;
            case 7:
                feed(rcon::TimerFired{});
                break;
            case 8:
                resolved(in);
                break;
            case 9:
                sendBlocked();
                break;
            case 10:
                feed(rcon::Writable{});
                break;
            case 11:
                boxClosed(in);
                break;
            case 12:
                notice(in);
                break;
            case 13:
                setEntry(in);
                break;
            default:
                flood();
                break;
        }
        return !ended_;
    }

  private:
    // Which of the events that some rules depend on was fed.
    struct Fed {
        bool typed = false;
        bool timer = false;
        bool closing = false;
    };

    struct Pacing {
        Kind kind = Kind::Unknown;
        std::deque<milliseconds> sends;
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
        if (pick < 4) return exchange_.lastDestination().value_or(kServer);
        if (pick == 4) return kServer;
        if (pick == 5) return kOtherPort;
        if (pick == 6) return kNamedServer;
        return Address{in.u32(), in.u16()};
    }

    void feed(Event event) {
        const Fed fed{std::holds_alternative<rcon::Typed>(event),
                      std::holds_alternative<rcon::TimerFired>(event),
                      std::holds_alternative<rcon::BoxClosed>(event)};
        note([&] { return describe(event); });
        auto out = guarded("handle", [&] { return exchange_.handle(std::move(event), now_); });
        walk(out, fed);
    }

    void datagram(Reader& in) {
        const auto from = sender(in);
        auto bytes = payload(in);
        tookAsProbeAnswer(from, bytes.kind);
        feed(rcon::Datagram{std::move(bytes.bytes), from});
    }

    // The first datagram the machine takes from a server it asked for its
    // version tells it whether FTE's pacing applies.
    void tookAsProbeAnswer(Address from, Kind kind) {
        if (!probing_ || *probing_ != from || exchange_.lastDestination() != from) return;
        pacing_[from].kind = kind;
        probing_.reset();
    }

    void receive(Reader& in) {
        const auto from = sender(in);
        const auto bytes = payload(in);
        note(
            [&] { return "receive " + shown(bytes.bytes) + " from " + rcon::formatAddress(from); });
        exchange_.receive(bytes.bytes, from);
        checkIntake();
    }

    void flood() {
        if (flooded_) return;
        flooded_ = true;
        const auto from = exchange_.lastDestination().value_or(kServer);
        const auto big = print(std::string(kMaxDatagram - 6, 'x'));
        note([&] {
            return "receive " + std::to_string(kFloodDatagrams) + " x " +
                   std::to_string(big.size()) + " bytes from " + rcon::formatAddress(from);
        });
        for (std::size_t i = 0; i < kFloodDatagrams; ++i) {
            exchange_.receive(big, from);
            checkIntake();
        }
    }

    // Also with nothing queued, which must bring nothing.
    void deliverOne() {
        if (exchange_.hasQueued()) {
            deliver(1);
            return;
        }
        note([] { return std::string("deliverNext (nothing queued)"); });
        const auto out = guarded("deliverNext", [&] { return exchange_.deliverNext(now_); });
        check(out.empty(), "an empty intake delivers nothing");
    }

    void deliver(std::size_t most) {
        for (std::size_t i = 0; i < most && exchange_.hasQueued() && !ended_; ++i) {
            // Which queued datagram the machine takes is its own business; its
            // answer may not count as the version.
            if (probing_) pacing_[*probing_].kind = Kind::Unknown;
            probing_.reset();
            note([] { return std::string("deliverNext"); });
            auto out = guarded("deliverNext", [&] { return exchange_.deliverNext(now_); });
            walk(out, Fed{});
            checkIntake();
        }
    }

    void resolved(Reader& in) {
        const auto pick = in.byte() % 5;
        std::optional<std::uint32_t> ip;
        if (pick == 1) ip = 0;
        if (pick == 2) ip = kServer.ip;
        if (pick == 3) ip = kNamedServer.ip;
        if (pick == 4) ip = in.u32();
        feed(rcon::Resolved{ip});
    }

    // A genuine block answers the send just made, which then never left.
    void sendBlocked() {
        probing_.reset();
        if (lastStepSent_) {
            auto& sends = pacing_[*lastStepSent_].sends;
            if (!sends.empty()) sends.pop_back();
        } else {
            pacingTrusted_ = false;
        }
        feed(rcon::SendBlocked{});
    }

    void boxClosed(Reader& in) {
        const auto flags = in.byte();
        // Now and then an answer with no box up, which must change nothing.
        if (!boxOpen_ && (flags & 0x0E) != 0) return;
        answer_ = (flags & 1) != 0;
        feed(rcon::BoxClosed{answer_});
    }

    void notice(Reader& in) {
        const auto flags = in.byte();
        feed(rcon::Notice{in.bytes(flags % 32), (flags & 0x80) != 0});
    }

    void setEntry(Reader& in) {
        auto text = entry(in);
        note([&] { return "setEntry " + shown(text); });
        exchange_.setEntry(std::move(text));
    }

    // ---- The rules

    void walk(const Actions& out, Fed fed) {
        if (fed.closing) closeBox(out);
        // A timer ends the wait for the version, whatever else it brings.
        if (fed.timer) probing_.reset();
        lastStepSent_.reset();
        std::optional<std::string> entrySet;
        for (const auto& action : out) {
            note([&] { return "    -> " + describe(action); });
            if (std::holds_alternative<rcon::Send>(action)) sent(std::get<rcon::Send>(action));
            if (std::holds_alternative<rcon::ShowMessage>(action) ||
                std::holds_alternative<rcon::ShowError>(action) ||
                std::holds_alternative<rcon::AskPlainText>(action))
                boxShown(std::holds_alternative<rcon::AskPlainText>(action));
            if (const auto* timer = std::get_if<rcon::StartTimer>(&action))
                check(timer->after > milliseconds(0) && timer->after <= kFteBlockWindow,
                      "a timer runs between 1 ms and 30 s");
            if (const auto* lines = std::get_if<rcon::AppendLines>(&action)) appended(*lines);
            if (const auto* set = std::get_if<rcon::SetEntry>(&action)) entrySet = set->entry;
            if (std::holds_alternative<rcon::Refused>(action))
                check(fed.typed, "only a typed command is refused");
            if (std::holds_alternative<rcon::EndProgram>(action)) {
                check(fed.closing, "the program ends only when a box is closed");
                check(&action == &out.back(), "nothing follows the end of the program");
                ended_ = true;
            }
        }
        if (entrySet) check(*entrySet == exchange_.entry(), "the entry shown is the entry used");
        if (boxOpen_) check(!exchange_.idle(), "a machine with a box up is not idle");
        if (lastSentTo_)
            check(exchange_.lastDestination() == lastSentTo_,
                  "the last destination is where the last datagram went");
        checkIntake();
    }

    void closeBox(const Actions& out) {
        if (!boxOpen_) {
            check(out.empty(), "an answer with no box up changes nothing");
            return;
        }
        boxOpen_ = false;
        if (openQuestion_ && answer_) plainAllowed_.insert(*openQuestion_);
        openQuestion_.reset();
    }

    void boxShown(bool question) {
        check(!boxOpen_, "never two boxes open");
        boxOpen_ = true;
        // The question is about the server the refused request went to.
        if (question) openQuestion_ = lastSentTo_.value_or(Address{});
    }

    void sent(const rcon::Send& send) {
        lastSentTo_ = send.to;
        lastStepSent_ = send.to;
        const std::string_view bytes = send.bytes;
        check(bytes.starts_with(kMarker), "every datagram is connectionless");
        if (bytes == rcon::kStatusQuery) {
            probing_ = send.to;
        } else {
            probing_.reset();
            request(bytes, send.to);
        }
        paced(send.to);
    }

    void request(std::string_view bytes, Address to) {
        const auto text = bytes.substr(kMarker.size());
        check(text.starts_with("rcon "), "a datagram is the status query or an rcon request");
        const auto hashed = rcon::parseHashedRequest(text);
        if (!hashed) {
            check(plainAllowed_.contains(to), "plain password only after a yes for that server");
            check(bytes.size() == rcon::kRequestSize, "a plain request is 256 bytes");
            return;
        }
        const auto stamp = rcon::stampTime(hashed->stamp);
        check(stamp && *stamp >= kEpoch && *stamp <= now_.unixSeconds,
              "a hashed request carries a time already passed");
    }

    void paced(Address to) {
        auto& pacing = pacing_[to];
        pacing.sends.push_back(now_.steady);
        if (pacing.sends.size() > kFteBlockPackets) pacing.sends.pop_front();
        if (pacing.kind != Kind::Fte || !pacingTrusted_ || pacing.sends.size() < kFteBlockPackets)
            return;
        check(pacing.sends.back() - pacing.sends.front() >= kFteBlockWindow,
              "an FTE server never gets 15 packets within 30 s");
    }

    void appended(const rcon::AppendLines& lines) {
        check(!lines.lines.empty(), "no empty line batches");
        check(lines.lines.size() <= rcon::kMaxReplyLines, "at most 1000 lines per datagram");
        for (const auto& line : lines.lines)
            check(line.find('\n') == std::string::npos, "a line holds no line feed");
    }

    void checkIntake() const {
        check(exchange_.queuedBytes() <= rcon::kMaxQueuedDatagramBytes, "the intake is bounded");
        check(exchange_.hasQueued() || exchange_.queuedBytes() == 0,
              "an empty intake holds no bytes");
    }

    rcon::Exchange exchange_;
    rcon::Now now_{milliseconds(0), kEpoch};
    const bool trace_;

    bool boxOpen_ = false;
    std::optional<Address> openQuestion_;
    // What the user answered with the BoxClosed just fed.
    bool answer_ = false;
    std::set<Address> plainAllowed_;
    bool ended_ = false;
    bool flooded_ = false;

    std::optional<Address> lastSentTo_;
    std::optional<Address> lastStepSent_;
    std::optional<Address> probing_;
    std::map<Address, Pacing> pacing_;
    bool pacingTrusted_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
    Harness harness(entry(in));
    for (std::size_t i = 0; i < kMaxEvents && !in.done(); ++i) {
        if (!harness.step(in)) break;
    }
    return 0;
}
