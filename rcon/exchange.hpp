#pragma once

// The rcon exchange as a machine: events go in (a command, a datagram with its
// sender, a timer that fired, an answer), actions come out (send these bytes
// there, append these lines, ask this, start that timer). It holds every rule
// of the exchange and no I/O, so the window and the terminal program share it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rcon/entry.hpp"

namespace rcon {

using std::chrono::milliseconds;

// The next request leaves when the previous one is answered, or after this.
inline constexpr milliseconds kReplyTimeout{1000};
// A refusal may be the server's rate limit, whose window is just over a second.
inline constexpr milliseconds kPastRateWindow{1100};
// A file run stops after this many of its requests in a row go unanswered.
inline constexpr int kSilentRequestsToStopRun = 3;
// A server that says it is FTE blocks a sender for a day after 15 packets in 30 s.
inline constexpr std::size_t kFteRequestsPerWindow = 12;
inline constexpr milliseconds kFteWindow{30'000};
// Datagrams waiting to be handled; beyond this the oldest of a flood are dropped.
inline constexpr std::size_t kMaxQueuedDatagramBytes = 16u << 20;

// An IPv4 address (host byte order) and a UDP port.
struct Address {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    auto operator<=>(const Address&) const = default;
};

std::string formatAddress(Address address);  // "127.0.0.1:27500"

// The clocks, read by the caller for every event.
struct Now {
    milliseconds steady{0};        // for timers and windows
    std::int64_t unixSeconds = 0;  // for the hashed form's time stamp
};

// The lines of a file being sent, read as the run goes. May throw.
class LineSource {
  public:
    virtual ~LineSource() = default;
    // The next line, or false at the end.
    virtual bool next(std::string& line) = 0;
};

// ---- Events

// A command the user typed (or a program was given).
struct Typed {
    std::string command;
};
// Send every line of a file, in order, after what is queued.
struct StartRun {
    std::shared_ptr<LineSource> lines;
    std::string fileName;  // without its folder, for messages
};
// Escape: no further line of any file run is sent.
struct StopRun {};
struct Datagram {
    std::string bytes;
    Address from;
};
// The timer of the last StartTimer fired.
struct TimerFired {};
// The outcome of the last Resolve: the first IPv4 address found, if any.
struct Resolved {
    std::optional<std::uint32_t> ip;
};
// The last Send found the socket's send buffer full: nothing left.
struct SendBlocked {};
// The socket has room again, after WatchWritable.
struct Writable {};
// The box opened last was closed (a question box: answered).
struct BoxClosed {
    bool yes = false;
};
// A message of the caller's own (About, a file that can't be read), through
// the same one-box-at-a-time rule.
struct Notice {
    std::string text;
    bool error = false;
};

using Event = std::variant<Typed, StartRun, StopRun, Datagram, TimerFired, Resolved, SendBlocked,
                           Writable, BoxClosed, Notice>;

// ---- Actions

struct Send {
    std::string bytes;
    Address to;
    auto operator<=>(const Send&) const = default;
};
// Look the host name up and answer with Resolved.
struct Resolve {
    std::string host;
    auto operator<=>(const Resolve&) const = default;
};
struct AppendLines {
    std::vector<std::string> lines;
    auto operator<=>(const AppendLines&) const = default;
};
// The server box shows this entry now (a password change).
struct SetEntry {
    std::string entry;
    auto operator<=>(const SetEntry&) const = default;
};
// What a message box is about, for callers without boxes.
enum class Topic {
    Info,
    InvalidServerAddress,
    ParseOverflow,
    BadPassword,
    NoReply,
    EntryUnusable,
};
// A box with one OK button; answer with BoxClosed.
struct ShowMessage {
    std::string text;
    Topic topic = Topic::Info;
    auto operator<=>(const ShowMessage&) const = default;
};
// The application error box; answer with BoxClosed.
struct ShowError {
    std::string text;
    auto operator<=>(const ShowError&) const = default;
};
// Yes/No, No the default; answer with BoxClosed{yes}.
struct AskPlainText {
    std::string text;
    auto operator<=>(const AskPlainText&) const = default;
};
struct EndProgram {
    int status = 0;
    auto operator<=>(const EndProgram&) const = default;
};
// Replaces any running timer.
struct StartTimer {
    milliseconds after{0};
    auto operator<=>(const StartTimer&) const = default;
};
struct StopTimer {
    auto operator<=>(const StopTimer&) const = default;
};
// Answer with Writable when the socket has room.
struct WatchWritable {
    auto operator<=>(const WatchWritable&) const = default;
};
// The typed command was not taken (its error is shown): keep it for the user.
struct Refused {
    auto operator<=>(const Refused&) const = default;
};
// A request went unanswered for the reply timeout.
struct NoReply {
    Address server;
    auto operator<=>(const NoReply&) const = default;
};

using Action =
    std::variant<Send, Resolve, AppendLines, SetEntry, ShowMessage, ShowError, AskPlainText,
                 EndProgram, StartTimer, StopTimer, WatchWritable, Refused, NoReply>;
using Actions = std::vector<Action>;

struct ExchangeSettings {
    milliseconds replyTimeout = kReplyTimeout;
};

// The texts the machine shows, one source for code and tests.
std::string plainTextQuestion(std::string_view hostPort);
std::string noReplyMessage(std::string_view hostPort, std::string_view fileName);
std::string entryUnusableMessage(std::size_t lineNumber, std::string_view fileName);
std::string droppedLine(std::size_t count);
// The connectionless query whose answer names the server's version.
inline constexpr std::string_view kStatusQuery{"\xFF\xFF\xFF\xFFstatus\n", 11};

class Exchange {
  public:
    explicit Exchange(ExchangeSettings settings = {});
    ~Exchange();
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The server entry as the user sees it now; commands are sent to it.
    void setEntry(std::string entry);
    const std::string& entry() const { return entry_; }

    Actions handle(Event event, Now now);

    // The intake: a datagram from anyone but the last destination is dropped at
    // once; others wait, within kMaxQueuedDatagramBytes, for deliverNext.
    void receive(std::string_view bytes, Address from);
    bool hasQueued() const { return !queued_.empty(); }
    // Handles the oldest waiting datagram.
    Actions deliverNext(Now now);
    std::size_t queuedBytes() const { return queuedBytes_; }

    // Where the datagram handed over most recently went; replies come from there.
    std::optional<Address> lastDestination() const { return lastDestination_; }
    // Nothing queued, in flight, running or shown.
    bool idle() const;
    bool ending() const { return ending_; }

  private:
    struct Request;
    struct Run;
    struct ServerState;
    struct Box {
        Action shown;
        bool endsProgram = false;
    };

    void on(Typed& typed, Actions& out);
    void on(StartRun& run, Actions& out);
    void on(StopRun& stop, Actions& out);
    void on(Datagram& datagram, Actions& out);
    void on(TimerFired& fired, Actions& out);
    void on(Resolved& resolved, Actions& out);
    void on(SendBlocked& blocked, Actions& out);
    void on(Writable& writable, Actions& out);
    void on(BoxClosed& closed, Actions& out);
    void on(Notice& notice, Actions& out);

    bool accepts(Address from) const;
    void advance(Actions& out);
    void takeRunLine(Actions& out);
    void begin(std::string command, Run* run, Actions& out);
    void addressKnown(std::uint32_t ip, Actions& out);
    void invalidAddress(Actions& out);
    void sendRequest(Actions& out);
    void transmit(std::string bytes, Actions& out);
    void handleDatagram(const std::string& bytes, Address from, Actions& out);
    void firstReply(const std::string& bytes, Actions& out);
    void refusal(const std::string& bytes, Actions& out);
    void showReply(const std::string& bytes, Actions& out);
    void appendReply(const std::string& bytes, Actions& out);
    void noReply(Actions& out);
    void badPassword(Actions& out);
    void showBox(Action box, Actions& out, bool endsProgram = false);
    void openWaitingBox(Actions& out);
    bool anyBox() const { return openBox_.has_value() || !waitingBoxes_.empty(); }
    Run* runOf(const Request& request);
    void stopRun(Run& run, const std::string& message, Topic topic, Actions& out);

    std::string entry_;
    ExchangeSettings settings_;
    Now now_;
    std::deque<std::string> typed_;
    std::deque<Run> runs_;
    std::uint64_t runsStarted_ = 0;
    std::unique_ptr<Request> current_;
    std::map<Address, ServerState> servers_;
    std::optional<Address> lastDestination_;

    // One box at a time: the one open, and those waiting for it to close.
    std::optional<Box> openBox_;
    std::deque<Box> waitingBoxes_;
    bool ending_ = false;

    std::deque<Datagram> queued_;
    std::size_t queuedBytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace rcon
