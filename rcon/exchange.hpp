#pragma once

// The rcon exchange as a machine that does no I/O: events go in with the time
// (a command, a line of a file, a datagram with its sender, the user's answer),
// outcomes come out (send these bytes there, these lines were printed, the
// request was answered, the password was refused, consent is needed). The
// caller asks when the machine next wants to act (expiry()) and tells it when
// that time has come (handleExpiry()). Outcomes say what happened, not what to
// draw: the window and the terminal program decide that.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rcon/address.hpp"
#include "rcon/entry.hpp"
#include "rcon/hashed.hpp"
#include "rcon/names.hpp"
#include "rcon/pacing.hpp"
#include "rcon/reply.hpp"

namespace rcon {

using std::chrono::milliseconds;

// The next request leaves when the previous one is answered, or after this.
inline constexpr milliseconds kReplyTimeout{1000};
// A refused request goes again after this: mvdsv's rate window is just over a second.
inline constexpr milliseconds kPastRateWindow{1100};
// A file run stops after this many of its requests in a row go unanswered.
inline constexpr int kSilentRequestsToStopRun = 3;
// A reply datagram this long may be followed by more of the same reply: servers send a
// reply's output in pieces as their buffer fills (mvdsv's at about 1,390 bytes, before a
// message that would not fit; FTE's at about 8 KB). A shorter one is the last of its reply.
inline constexpr std::size_t kReplyMayContinue = 900;
// A reply that may continue has ended once its server has been quiet this long: the pieces
// of one reply leave the server together.
inline constexpr milliseconds kReplyQuiet{100};
// After a request went without an answer, how long the next one to its server waits for
// that answer to come late.
inline constexpr milliseconds kLateReplyGrace{2000};
// Datagrams waiting to be handled; beyond this the oldest of a flood are dropped.
inline constexpr std::size_t kMaxQueuedDatagramBytes = 16u << 20;

// A file run, named by the caller.
using RunId = std::uint64_t;
// A request, named by the caller (a command or a line of a run), or by the machine for its
// own (completion's lists), from kMachineRequestIds on. 0 names none.
using RequestId = std::uint64_t;
inline constexpr RequestId kMachineRequestIds = RequestId{1} << 63;

// Every failure a user can meet, by what went wrong.
enum class FailureKind {
    PortText,         // the port is not a number
    PortRange,        // the port is not in 1..65535
    RequestTooLong,   // the request would not fit 255 bytes
    TooManyWords,     // the server would drop words of the command
    AddressNotFound,  // the host name was not found
    NullAddress,      // the host is 0.0.0.0
    FileUnreadable,   // a file could not be opened or read
    NotRegularFile,   // a file is a folder, a FIFO or a device
    LineTooLong,      // a line of a file is longer than any request
    EntryUnusable,    // a password change left the entry unusable; the run stops
    RunSilent,        // the server stopped answering; the run stops
    ServerBlocked,    // FTE's server blocks this address: nothing goes to it
};

// What went wrong and what of it the user needs to know, in no words: each front-end says it
// its own way. Details the kind does not name stay empty (each has an initializer, so that a
// designated one may leave it out).
struct Failure {
    FailureKind kind = FailureKind::PortText;
    // RequestTooLong: the bytes of the request's text; TooManyWords: the command's words;
    // LineTooLong: the bytes the line has more than (the reader's limit); ServerBlocked: the
    // minutes until the block lapses.
    std::size_t count = 0;
    // The most there may be: of a request's text (RequestTooLong, LineTooLong), of a
    // command's words (TooManyWords).
    std::size_t limit = 0;
    // EntryUnusable: the line of the run whose password change left the entry unusable.
    std::size_t line = 0;
    std::string port{};  // PortText, PortRange: as the entry writes it
    // RunSilent: the server that went silent; ServerBlocked: the server that blocks this
    // address; as the entry wrote it.
    std::string hostPort{};
    std::string run{};    // RunSilent, EntryUnusable: the run's name
    std::string file{};   // FileUnreadable, NotRegularFile: as the front-end names it
    std::string error{};  // FileUnreadable: the system's words for the cause
    auto operator<=>(const Failure&) const = default;
};

// The words both front-ends have for a run stopped by its server's silence.
std::string noReplyMessage(std::string_view hostPort, std::string_view runName);
// The words both programs have for FTE's block, as it is told, and for what may have made
// an FTE server silent.
std::string blockedMessage(std::string_view hostPort);
std::string fteSilenceCauses();
// FTE's notice that it blocks the sender: "Probable ddos amplification attack", known by
// its content whenever it comes.
bool isFteBlockNotice(std::string_view datagram);
// The words both programs use for a command the server can't take (its port, its size, its
// words) and for a run whose server went silent; nothing for the kinds each words its own way.
std::optional<std::string> sharedFailureText(const Failure& failure);

// ---- Events

// A command the user typed (or a program was given), after what is queued.
struct Typed {
    std::string command;
    RequestId id = 0;  // none: the machine names it
};
// Send the lines of a run, in order, after what is queued. The machine asks
// for each line with NeedLine.
struct StartRun {
    RunId run = 0;
    std::string name;  // the file's name, for failures
};
// The next line of a run, answering NeedLine.
struct Line {
    RunId run = 0;
    std::string text;
    RequestId id = 0;  // none: the machine names it
};
// The run has no more lines: its end, or the failure that stopped its reading.
struct RunEnded {
    RunId run = 0;
    std::optional<Failure> error;
};
// Escape: no further line of any run is sent.
struct StopRuns {};
// The outcome of the last Resolve: the first IPv4 address found, if any.
struct Resolved {
    std::optional<std::uint32_t> ip;
};
// That Send (its bytes) found the socket's send buffer full: nothing left.
struct SendBlocked {
    std::string bytes;
};
// The socket has room again.
struct Writable {};
// What was sent so far has left (with ExchangeSettings::sendsConfirmed): only a datagram
// read after its request left can answer it.
struct Sent {};
// The answer to PlainConsentNeeded.
struct PlainConsent {
    Address server;
    bool yes = false;
};
// Nothing new leaves until Release (the user is reading a box).
struct Hold {};
struct Release {};
// Completion is wanted for a word that begins with `prefix`: ask the entry's server for
// its commands (once a server) and for its variables that begin with `prefix` (once a
// prefix and server, and only when variablePrefixAskable; a prefix already asked covers
// the longer ones), after everything queued; an empty prefix asks the commands alone. The
// answers come as Names, never as Output; a refusal or a silence ends them without a word,
// and never asks for the plain form. Past kMaxServerNames or kMaxServerListBytes of a
// server, nothing more is asked of it or kept.
struct AskNames {
    std::string prefix;
};
// Ask the entry's server who is on with the connectionless query for players (rcon/players.hpp),
// after the typed commands and before the next line of a run. It carries no password, is paced
// and counted as the status query is, tells the server's kind, and its answer comes as Output
// under `id` like a command's.
struct AskPlayers {
    RequestId id = 0;  // none: the machine names it
};

using Event = std::variant<Typed, StartRun, Line, RunEnded, StopRuns, Resolved, SendBlocked,
                           Writable, Sent, PlainConsent, Hold, Release, AskNames, AskPlayers>;

// ---- Outcomes

// Hand these bytes to the socket; answer SendBlocked when there is no room.
struct Send {
    std::string bytes;
    Address to;
    auto operator<=>(const Send&) const = default;
};
// Look the host name up; answer Resolved.
struct Resolve {
    std::string host;
    auto operator<=>(const Resolve&) const = default;
};
// The server printed these lines (one datagram), in reply to `request`; none when it
// answers nothing asked (read before anything left, or after its reply ended). `overflow`:
// it held more than kMaxReplyLines and the rest was not taken.
struct Output {
    Address server;
    std::vector<std::string> lines;
    bool overflow = false;
    RequestId request = 0;
    auto operator<=>(const Output&) const = default;
};
// The request got its answer: the command ran. Its reply may go on until ReplyEnded.
struct Answered {
    Address server;
    RequestId request = 0;
    auto operator<=>(const Answered&) const = default;
};
// The answered request's reply is complete; `cut`: the command bound came first, and the
// rest of it is dropped. The next request to its server leaves only now.
struct ReplyEnded {
    Address server;
    RequestId request = 0;
    bool cut = false;
    auto operator<=>(const ReplyEnded&) const = default;
};
// FTE's server said it blocks this address (for kFteBlock): nothing more goes to it. The
// notice answers nothing; `request` is the one that was out to it, if any.
struct Blocked {
    Address server;
    std::string hostPort;  // as the entry writes it, or the address
    RequestId request = 0;
    auto operator<=>(const Blocked&) const = default;
};
// The request got no answer within the reply time, or the command bound. An answer that
// comes late (while the next request waits, ExchangeSettings::lateReplyGrace) is shown under
// this request, without a bound; with a bound it is dropped.
struct NoReply {
    Address server;
    std::string hostPort;  // as the entry writes it
    // The server refused it once, and the bound came before it could go again.
    bool refused = false;
    RequestId request = 0;
    // The server is FTE's, whose silence has its causes: a wrong password, a form it ignores
    // (sv_crypt_rcon), its rate limit (sv_rconlim).
    bool fte = false;
    auto operator<=>(const NoReply&) const = default;
};
// The verdict: the server refused the password. Nothing more leaves.
struct PasswordRefused {
    Address server;
    auto operator<=>(const PasswordRefused&) const = default;
};
// The hashed form was refused twice, with no other word from the server: the
// password is wrong, the clocks differ, or the server takes only plain text.
// Answer PlainConsent.
struct PlainConsentNeeded {
    Address server;
    std::string hostPort;  // as the entry writes it
    // Not refused but met with silence, twice, by FTE's server, which says nothing to a
    // form it ignores, as to a wrong password.
    bool silent = false;
    auto operator<=>(const PlainConsentNeeded&) const = default;
};
// The entry is this now (a password change).
struct EntryChanged {
    std::string entry;
    auto operator<=>(const EntryChanged&) const = default;
};
// The typed command was not taken; it is left to the user.
struct Rejected {
    Failure failure;
    auto operator<=>(const Rejected&) const = default;
};
// Something failed: a queued command or a line of `run` was not sent.
struct Failed {
    Failure failure;
    std::optional<RunId> run;
    // The command that was not sent; none when a run stopped before its next line (the
    // server's silence, an unusable entry) or its file failed.
    std::optional<std::string> command;
    RequestId request = 0;  // the command's, when there is one
    auto operator<=>(const Failed&) const = default;
};
// Ask for the next line of the run; answer Line or RunEnded.
struct NeedLine {
    RunId run = 0;
    auto operator<=>(const NeedLine&) const = default;
};
enum class RunEnd {
    Completed,        // every line went
    Stopped,          // StopRuns
    Failed,           // a Failed for this run said why
    PasswordRefused,  // the verdict came first
};
struct RunFinished {
    RunId run = 0;
    RunEnd end = RunEnd::Completed;
    std::size_t linesTaken = 0;  // lines taken from the run, sent or not
    auto operator<=>(const RunFinished&) const = default;
};
// Datagrams of a flood that the intake dropped, beyond its bound.
struct Dropped {
    std::size_t count = 0;
    auto operator<=>(const Dropped&) const = default;
};

// Names the server at `hostPort` (as the entry wrote it) gave that the entry was not told
// yet, sorted without regard to case; more may follow as further datagrams of its lists
// come.
struct Names {
    Address server;
    std::string hostPort;
    std::vector<std::string> commands;
    std::vector<std::string> variables;
    auto operator<=>(const Names&) const = default;
};

using Outcome = std::variant<Send, Resolve, Output, Answered, ReplyEnded, NoReply, Blocked,
                             PasswordRefused, PlainConsentNeeded, EntryChanged, Rejected, Failed,
                             NeedLine, RunFinished, Dropped, Names>;
using Outcomes = std::vector<Outcome>;

// One handler per outcome for std::visit: a caller that forgets one fails to compile.
template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

struct ExchangeSettings {
    milliseconds replyTimeout = kReplyTimeout;
    // Lines taken from one datagram; beyond them Output says overflow.
    std::size_t maxReplyLines = kMaxReplyLines;
    // A bound on a whole command, from its first packet (the status query included) to the
    // end of its reply, resends included; waits for the server's pace do not count. At the
    // bound a command not answered has no reply, and what more its reply brings is dropped.
    std::optional<milliseconds> commandBound;
    PasswordEnd passwordEnd = PasswordEnd::FirstAt;
    // Where the machines of one fleet take their hashed requests from, if anywhere.
    LastHashedRequest* hashedRequests = nullptr;
    // How long the next request to a server waits, after one got no reply, for that reply
    // to come late (a map change answers after seconds); what comes then is the late one's.
    milliseconds lateReplyGrace{0};
    // The quiet after a reply datagram that may continue, by which its reply has ended.
    milliseconds replyQuiet = kReplyQuiet;
    // The caller tells when its sends have left (Sent), rather than as Send is emitted: one
    // that hands datagrams to the system in batches reads replies in between.
    bool sendsConfirmed = false;
    // Where the packets of every run on this computer are counted, if anywhere: each packet
    // to a server that is or may be FTE's is claimed there before it leaves.
    SharedPace* sharedPace = nullptr;
};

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

    Outcomes handle(Event event, Now now);

    // The intake, the one way datagrams come in. A datagram from anyone but
    // the last destination is dropped at once; others wait, within
    // kMaxQueuedDatagramBytes, for deliverNext. Call it as the datagram is read.
    void receive(std::string_view bytes, Address from);
    bool hasQueued() const { return !queued_.empty(); }
    // Handles the oldest waiting datagram.
    Outcomes deliverNext(Now now);
    std::size_t queuedBytes() const { return queuedBytes_; }

    // The next instant at which the machine wants to act, if any.
    std::optional<milliseconds> expiry() const;
    Outcomes handleExpiry(Now now);

    // What earlier runs left of `server`, before anything goes to it: their packets count
    // toward FTE's pace, and a kind known spares the status query.
    void recall(Address server, const ServerRecord& record, Now now);
    // For later runs: the latest packets this machine sent to each server (what it recalled
    // is not repeated), and the server's kind as far as known.
    std::map<Address, ServerRecord> records(Now now) const;
    // The request at the head waits for the server's pace.
    bool pacing() const;

    // Where the datagram handed over most recently went; replies come from there.
    std::optional<Address> lastDestination() const { return lastDestination_; }
    // Nothing queued, in flight or running.
    bool idle() const;
    // The request under way (looked up, paced, sent or awaiting its answer), if any. A name
    // list ends without a word: this is where its end shows.
    std::optional<RequestId> openRequest() const;
    // The password was refused: nothing more leaves.
    bool ended() const { return ended_; }

  private:
    struct Request;
    struct Run;
    struct ServerState;
    struct ServerNames;
    struct Completion;
    struct Queued {
        std::string bytes;
        Address from;
        // How many datagrams had left when this one was read.
        std::uint64_t readAfterSends = 0;
    };
    struct Trailing;

    void on(Typed& typed, Outcomes& out);
    void on(StartRun& run, Outcomes& out);
    void on(Line& line, Outcomes& out);
    void on(RunEnded& ended, Outcomes& out);
    void on(StopRuns& stop, Outcomes& out);
    void on(Resolved& resolved, Outcomes& out);
    void on(SendBlocked& blocked, Outcomes& out);
    void on(Writable& writable, Outcomes& out);
    void on(Sent& sent, Outcomes& out);
    void on(PlainConsent& consent, Outcomes& out);
    void on(Hold& hold, Outcomes& out);
    void on(Release& release, Outcomes& out);
    void on(AskNames& ask, Outcomes& out);
    void on(AskPlayers& ask, Outcomes& out);

    void advance(Outcomes& out);
    void takeRunLine(Run& run, Outcomes& out);
    void finishRun(RunEnd end, Outcomes& out);
    void failRun(Failure failure, Outcomes& out, std::optional<std::string> command = {},
                 RequestId id = 0);
    struct ListAsk {
        NameKind kind = NameKind::Commands;
        std::string prefix;  // of the variables asked
    };
    void begin(std::string command, RequestId id, Run* run, Outcomes& out,
               const ListAsk* list = nullptr, bool players = false);
    RequestId named(RequestId id);
    bool listAskedBefore(Outcomes& out);
    void dropList(Outcomes& out);
    void takeNames(const std::string& bytes, Outcomes& out);
    void stopList();
    void tellNames(const ServerNames& server, Address address, const std::string& hostPort,
                   Outcomes& out);
    void addressKnown(std::uint32_t ip, Outcomes& out);
    void requestFailed(Failure failure, Outcomes& out);
    void sendWhenAllowed(Outcomes& out);
    bool claimed(Request& request, bool query, Outcomes& out);
    std::optional<SharedPace::Claim> claimShared(Address server);
    void requestBlocked(Outcomes& out);
    void blockedBy(Address server, Outcomes& out);
    bool silenceMayMean(const Request& request) const;
    void silence(Outcomes& out);
    void fteSilent(Outcomes& out);
    std::string hashedRequest(const std::string& password, const std::string& command) const;
    // Hands over what the intake holds, oldest first, for as long as `still()`.
    template <typename Still>
    void deliverQueuedWhile(Still still, Outcomes& out);
    void transmit(std::string bytes, Outcomes& out);
    void handleDatagram(const Queued& datagram, Outcomes& out);
    bool takeStatusAnswer(const std::string& bytes, Address from);
    void answer(const std::string& bytes, Outcomes& out);
    void ran(const std::string& bytes, Outcomes& out);
    void refusal(const std::string& bytes, Outcomes& out);
    void output(const std::string& bytes, Address from, Outcomes& out, RequestId id = 0);
    void noReply(Outcomes& out);
    void pauseBound(Request& request);
    void startBound(Request& request);
    bool pastBound(const Request& request) const;
    void follow(const Request& request, const std::string& bytes, Outcomes& out);
    void moreOfReply(const std::string& bytes, Outcomes& out);
    void settle(const std::string& bytes, Outcomes& out);
    void trailingDue(Outcomes& out);
    void endTrailing(Outcomes& out, bool cut = false);
    bool waitsForReply(const Request& request) const;
    void passwordRefused(const std::string& refusal, Outcomes& out);
    Run* runOf(const Request& request);
    bool inFlightTo(Address from) const;
    static bool answersAnEarlierCopy(const Request& request, const Queued& datagram);

    std::string entry_;
    ExchangeSettings settings_;
    Now now_;
    // Lists, not deques: an empty deque holds half a kilobyte, and a fleet has a machine per
    // server whose queues are mostly empty.
    std::list<Typed> typed_;
    // Players asked for, by the ids their answers go under.
    std::list<RequestId> playersAsked_;
    std::list<Run> runs_;
    // What completion asked for and learned; made when names are first asked for, which a
    // fleet's machines mostly never are.
    std::unique_ptr<Completion> completion_;
    // The reply that may still be coming, after its request was answered or went without
    // one: the next request to its server waits for its end.
    std::unique_ptr<Trailing> trailing_;
    std::unique_ptr<Request> current_;
    // Where the latest status query went: a block of it is told after the send.
    std::optional<Address> lastQueryTo_;
    std::map<Address, ServerState> servers_;
    std::optional<Address> lastDestination_;
    std::uint64_t sends_ = 0;
    // How many of the sends have left, as far as known.
    std::uint64_t left_ = 0;
    RequestId nextMachineId_ = kMachineRequestIds;
    bool held_ = false;
    bool ended_ = false;

    std::list<Queued> queued_;
    std::size_t queuedBytes_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace rcon
