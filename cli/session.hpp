// Drives one exchange machine per server over one socket: the machines hold the rules,
// the session turns their outcomes into sends, output and exit statuses.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/json.hpp"
#include "cli/lines.hpp"
#include "cli/output.hpp"
#include "cli/players.hpp"
#include "cli/progress.hpp"
#include "cli/servers.hpp"
#include "cli/stop_signals.hpp"
#include "cli/transport.hpp"
#include "rcon/exchange.hpp"

namespace cli {

using std::chrono::milliseconds;

// Commands for every server: a list, a file or standard input.
struct Source {
    std::unique_ptr<SharedLines> lines;
    // For the machine's messages ("the rest of NAME was not sent").
    std::string name;
    // Leads the message of a read error.
    std::string path;
    // Filled by the input thread as lines arrive.
    bool fromInput = false;
    // How many lines a file holds, for the progress line.
    std::optional<std::size_t> lineCount{};
};

// The names that complete the word at a place of the line being typed.
class NameSource {
  public:
    virtual ~NameSource() = default;
    virtual std::vector<std::string> completions(const rcon::CompletionPlace& place) = 0;
};

// Asks for the next command on the terminal; nothing at its end.
class LineEditor {
  public:
    virtual ~LineEditor() = default;
    virtual std::optional<std::string> read(const std::string& prompt) = 0;
    // Where Tab finds its names; none, no completion.
    virtual void completeFrom(NameSource*) {}
    // Turns readable when the user interrupts a wait (Ctrl-C); -1 for none.
    virtual int interruptFd() const { return -1; }
    // Takes what interruptFd() signalled.
    virtual void takeInterrupt() {}
    // Whether the user says yes; with no one to ask, yes.
    virtual bool confirm(const std::string& /*question*/) { return true; }
    // A line for the user between prompts.
    virtual void tell(const std::string& /*line*/) {}
};

// What the user is told before the first prompt: where commands go and how to leave.
std::string bannerText(const std::string& where);

// The question to ask before sending `command` typed at the prompt: quit stops a
// QuakeWorld server, and exit is no command of one (a user who types it means to leave).
std::optional<std::string> leavingQuestion(std::string_view command);

struct SessionSettings {
    bool plain = false;
    bool readable = false;
    // One JSON object a line per command and server.
    bool json = false;
    // "host:port: " before every line and message, for several servers.
    bool prefixLines = false;
    // Standard output is a terminal.
    bool terminal = false;
    // Standard error is a terminal: a wait for a server's packet limit is told there.
    bool errorsTerminal = false;
    milliseconds quiet{100};
    milliseconds timeout{2000};
    // --players: each server is asked who is on, and its answers go here, not to the output.
    PlayersReport* players = nullptr;
};

// The one-line message when a server refuses the hashed form and --plain was not given.
std::string hashedRefusedMessage();
std::string noReplyWithin(milliseconds timeout);
std::string fteNoReplyMessage(milliseconds timeout);
std::string fteSilentMessage();
std::string refusedNoTimeMessage(milliseconds timeout);
std::string replyCutMessage(milliseconds timeout);
std::string entryBrokenMessage();
std::string paceWaitMessage(milliseconds wait);

// The exit status a failure gives, and whether nothing more goes to that server.
struct FailureRule {
    int status;
    bool endsServer;
};
FailureRule failureRule(rcon::FailureKind kind);

class Session : public NameSource {
  public:
    // With an editor the commands are typed (sources and input unused); else the sources
    // go in order, `input` filling the one that reads standard input, if any. With a shared
    // pace, each packet to a server that is or may be FTE's is counted there with those of
    // every other run before it leaves. Targets that carry their address are distinct servers (as
    // TargetBuilder leaves them); one that names a host is looked up and, among several,
    // compared with the others by address.
    Session(std::vector<Target> targets, std::vector<Source> sources, SessionSettings settings,
            UdpSocket& socket, Resolver& resolver, Output& out, Output& errors,
            InputThread* input = nullptr, LineEditor* editor = nullptr,
            rcon::SharedPace* pace = nullptr, StopSignals* stop = nullptr);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs to the end, or until a stop signal; the exit status.
    int run();

    // The servers' names for the word; the first time, they are asked for and awaited
    // for at most the reply time.
    std::vector<std::string> completions(const rcon::CompletionPlace& place) override;

  private:
    struct Slot;
    struct Turn;
    // When a machine wants to act.
    struct Wake {
        milliseconds at;
        Slot* slot;
        bool operator>(const Wake& other) const { return at > other.at; }
    };

    void start();
    void tellPaceWait(Slot& slot);
    void letThePaceGo();
    void interact();
    void runUntilSettled();
    bool allSlotsDone();
    bool slotDone(const Slot& slot) const;
    std::optional<milliseconds> nextWake();
    bool wakeWanted(const Wake& wake) const;
    void rearm(Slot& slot);
    void waitAndDispatch(std::optional<milliseconds> wake);
    void pumpSocket();
    void hand(std::string_view bytes, rcon::Address from);
    void takeInput();
    void fireExpiries();
    void type(Slot& slot, const std::string& command);
    void askNames(const std::string& prefix);
    void askWhoIsOn(Slot& slot);

    void apply(Slot& slot, rcon::Outcomes outcomes);
    void answer(Slot& slot, std::vector<rcon::Event> answers);
    void carryOut(Slot& slot, rcon::Outcome& outcome, std::vector<rcon::Event>& answers);
    void transmit(Slot& slot, const rcon::Send& send);
    void sendQueued();
    void sendRefused(Slot& slot, UdpSocket::Unsent& unsent);
    void nextLine(Slot& slot, rcon::RunId run, std::vector<rcon::Event>& answers);
    void failed(Slot& slot, const rcon::Failure& failure, std::optional<rcon::RunId> run);
    void obey(Slot& slot, rcon::FailureKind kind);
    void tell(Slot& slot, rcon::RequestId request, CommandStatus status, std::string message);
    void beginTurn(Slot& slot, rcon::RequestId request, const std::string& command);
    Turn* turnOf(Slot& slot, rcon::RequestId request);
    void heard(Slot& slot, const rcon::Output& output);
    void replyEnded(Slot& slot, const rcon::ReplyEnded& ended);
    void failTurn(Slot& slot, Turn& turn, const rcon::Failed& failure);
    void writeTurn(Slot& slot, rcon::RequestId request);
    void writeRecord(Turn& turn);
    void writeJson(const CommandRecord& record);
    void finish(Slot& slot, int status);
    void raise(Slot& slot, int status);
    void route(Slot& slot, std::optional<rcon::Address> to);
    void leaveRoute(Slot& slot);
    void joinRoute(Slot& slot, rcon::Address to);
    void say(const Slot& slot, const std::string& text);
    void showProgress();
    std::string progress() const;
    rcon::Now now() const;
    static std::int64_t wallClockMs();
    int status() const;

    std::vector<Source> sources_;
    SessionSettings settings_;
    UdpSocket& socket_;
    Resolver& resolver_;
    Output& out_;
    Output& errors_;
    InputThread* input_;
    LineEditor* editor_;
    rcon::SharedPace* pace_;
    StopSignals* stop_;
    // The signal that stopped the session.
    std::optional<int> stopSignal_;
    // Made into slots as the session starts, one per server.
    std::vector<Target> targets_;
    // Before the slots: their machines take requests from it to the end.
    rcon::LastHashedRequest hashedRequests_;
    std::vector<std::unique_ptr<Slot>> slots_;
    // Which machines take the datagrams from an address: those that sent there last, the
    // first here and the others chained from it (mostly there is one).
    std::unordered_map<rcon::Address, Slot*, AddressHash> routes_;
    // When each machine wants to act next; entries it no longer wants are skipped.
    std::priority_queue<Wake, std::vector<Wake>, std::greater<>> wakes_;
    std::vector<Slot*> watching_;
    // Whose datagrams the socket holds, in the order queued.
    std::vector<Slot*> senders_;
    // Every slot before this one is done.
    std::size_t doneBefore_ = 0;
    // The user stopped the wait with Ctrl-C; back to the prompt.
    bool interrupted_ = false;
    ProgressLine progress_{errors_};
    // The "host:port: " of the reply written last, kept for its room.
    std::string prefix_;
    // What the servers gave for completion, all together.
    rcon::NameSet commands_;
    rcon::NameSet variables_;
};

}  // namespace cli
