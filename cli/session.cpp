#include "cli/session.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>

#include "rcon/entry.hpp"
#include "rcon/port.hpp"
#include "rcon/request.hpp"
#include "rcon/run_line.hpp"

namespace cli {
namespace {

// Datagrams handled before timers and input get their turn again.
constexpr std::size_t kDatagramsPerPump = 4096;
// Servers started between reads of the socket while a fleet starts: their replies fit any
// receive buffer, and a read finds some waiting.
constexpr std::size_t kStartsPerPump = 16;
// Sends queued while replies are read go once there are this many.
constexpr std::size_t kSendsPerCall = 32;

// The server a target names, its host looked up when it is a name; nothing when that fails.
std::optional<rcon::Address> addressOf(const std::string& serverEntry, Resolver& resolver) {
    const auto entry = rcon::splitServerEntry(serverEntry, rcon::PasswordEnd::LastAt);
    try {
        if (entry.usable) {
            const auto port = rcon::portNumber(entry.portText);
            auto ip = rcon::numericAddress(entry.host);
            if (!ip) ip = resolver.lookUp(entry.host);
            if (ip && *ip != 0) return rcon::Address{*ip, port};
        }
    } catch (const rcon::ConvertError&) {
    }
    return std::nullopt;
}

// Entries that name one server (127.0.0.1, localhost and 127.1 at one port) are one
// target, the first of them: a server must never run a command twice, nor FTE's count
// twice the packets. Entries whose address is not known yet stay as they are.
bool firstForItsServer(const std::optional<rcon::Address>& address,
                       std::unordered_set<rcon::Address, AddressHash>& seen) {
    return !address || seen.insert(*address).second;
}

}  // namespace

std::string hashedRefusedMessage() {
    return "the server refused the hashed rcon password twice: the password is mistyped, this "
           "computer's clock differs from the server's by more than a minute (the hashed form "
           "carries the time), or the server takes only the plain form (sv_crypt_rcon 0; "
           "--plain allows it, readable on the network)";
}

std::string noReplyWithin(milliseconds timeout) {
    return "no reply within " + std::to_string(timeout.count()) + " ms";
}

std::string fteNoReplyMessage(milliseconds timeout) {
    return noReplyWithin(timeout) + ": " + rcon::fteSilenceCauses();
}

std::string fteSilentMessage() {
    return "FTE's server answered neither of two hashed requests: the password is mistyped, the "
           "server takes only the plain form (sv_crypt_rcon 0; --plain allows it, readable on the "
           "network and written to FTE's log with the password), or its rate limit (sv_rconlim) "
           "dropped them";
}

std::string refusedNoTimeMessage(milliseconds timeout) {
    return noReplyWithin(timeout) +
           ": the server refused the request once, and the time-out left no time to try it "
           "again past the server's rate limit (" +
           std::to_string(rcon::kPastRateWindow.count()) + " ms)";
}

std::string replyCutMessage(milliseconds timeout) {
    return "reply cut at the time-out (" + std::to_string(timeout.count()) +
           " ms): the rest of it is not written";
}

std::string paceWaitMessage(milliseconds wait) {
    const auto seconds = (wait.count() + 999) / 1000;
    return "waiting " + std::to_string(seconds) + " s for the server's packet limit";
}

std::string entryBrokenMessage() {
    return "the password change left no usable server entry; nothing more is sent";
}

std::string bannerText(const std::string& where) {
    return "Commands go to " + where +
           ". Ctrl-D leaves, Ctrl-C clears the line or stops waiting, Tab completes.";
}

std::optional<std::string> leavingQuestion(std::string_view command) {
    const auto first = command.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    const auto end = std::min(command.find_first_of(" \t", first), command.size());
    std::string word(command.substr(first, end - first));
    for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (word == "quit") return "quit stops the server. Send it? [y/N] ";
    if (word == "exit")
        return "exit is no command of a QuakeWorld server; Ctrl-D leaves telvo-rcon. Send it "
               "anyway? [y/N] ";
    return std::nullopt;
}

std::string failureMessage(const rcon::Failure& failure) {
    using rcon::FailureKind;
    if (auto shared = rcon::sharedFailureText(failure)) return std::move(*shared);
    switch (failure.kind) {
        // The window says "Invalid Server Address" for both; here the two causes differ.
        case FailureKind::AddressNotFound:
            return "host not found";
        case FailureKind::NullAddress:
            return "the address 0.0.0.0 names no server";
        case FailureKind::FileUnreadable:
            return failure.file + ": " + failure.error;
        case FailureKind::NotRegularFile:
            return failure.file + ": not a regular file";
        case FailureKind::EntryUnusable:
            return entryBrokenMessage();
        default:  // worded alike in both programs, above
            break;
    }
    return {};
}

// A file's lines are lines; the command line's are its commands.
std::string lineRefusedMessage(const std::string& text, const Source& source,
                               std::size_t lineNumber) {
    const auto where = source.path.empty() ? "command " : source.name + " line ";
    return where + std::to_string(lineNumber) + ": " + text + "; the rest of " + source.name +
           " was not sent";
}

FailureRule failureRule(rcon::FailureKind kind) {
    using rcon::FailureKind;
    switch (kind) {
        case FailureKind::PortText:
        case FailureKind::PortRange:
        case FailureKind::RequestTooLong:
        case FailureKind::TooManyWords:
            return {kUsageOrEntry, false};
        case FailureKind::AddressNotFound:
        case FailureKind::NullAddress:
        case FailureKind::EntryUnusable:
            return {kUsageOrEntry, true};
        case FailureKind::FileUnreadable:
        case FailureKind::NotRegularFile:
        case FailureKind::LineTooLong:
            return {kFileUnreadable, false};
        case FailureKind::RunSilent:
            return {kNoReply, true};
        case FailureKind::ServerBlocked:
            return {kBlocked, true};
    }
    return {kUsageOrEntry, true};
}

// --json: a command's object, from the line read to its reply's end.
struct Session::Turn {
    rcon::RequestId request = 0;
    CommandRecord record;
    milliseconds began{0};
    // Its end, or the latest datagram of its reply.
    milliseconds last{0};
    // How it ended is known; and its object may go.
    bool told = false;
    bool done = false;
};

struct Session::Slot {
    // A terminal has no reason for the window's limit: every line of a reply is written.
    // --timeout bounds a whole command, the status query and the rest of its reply included.
    // A late answer is waited for as long again before the next command leaves, and its
    // sends are told as they leave: they go in batches, with replies read in between.
    Slot(Target target, const SessionSettings& settings, rcon::LastHashedRequest& hashed,
         rcon::SharedPace* pace)
        : machine(rcon::ExchangeSettings{
              .replyTimeout = settings.timeout,
              .maxReplyLines = std::numeric_limits<std::size_t>::max(),
              .commandBound = settings.timeout,
              .passwordEnd = rcon::PasswordEnd::LastAt,
              .hashedRequests = &hashed,
              .lateReplyGrace = settings.timeout,
              .replyQuiet = settings.quiet,
              .sendsConfirmed = true,
              .sharedPace = pace,
          }) {
        // The machine keeps the entry, the one copy of the password.
        machine.setEntry(std::move(target.entry));
    }

    // host:port, kept in the machine's entry.
    std::string label() const { return std::string(labelOf(machine.entry())); }

    rcon::Exchange machine;
    // One per source, in the same order; run N reads source N - 1.
    std::vector<LinesCursor> cursors;
    // The run whose next line has not arrived yet (standard input).
    std::optional<rcon::RunId> waitingRun;
    // The expiry last put in the queue of wakes.
    std::optional<milliseconds> armed;
    std::optional<rcon::Address> route;
    // The next slot whose route is the same address.
    Slot* nextOnRoute = nullptr;
    // --json: the commands handed over whose objects are not written yet (mostly one, two
    // while one's reply ends and the next waits). On the heap: a fleet has a slot per server.
    std::unique_ptr<std::vector<Turn>> turns;
    // The last request named here.
    rcon::RequestId lastRequest = 0;
    bool watching = false;
    bool finished = false;
    bool sendFailed = false;
    // Some request of this run was answered: a wait for the pace after that is the run's
    // own, and not told.
    bool answered = false;
    bool waitTold = false;
    int status = kAllAnswered;
};

Session::Session(std::vector<Target> targets, std::vector<Source> sources, SessionSettings settings,
                 UdpSocket& socket, Resolver& resolver, Output& out, Output& errors,
                 InputThread* input, LineEditor* editor, rcon::SharedPace* pace, StopSignals* stop)
    : sources_(std::move(sources)),
      settings_(settings),
      socket_(socket),
      resolver_(resolver),
      out_(out),
      errors_(errors),
      input_(input),
      editor_(editor),
      pace_(pace),
      stop_(stop),
      targets_(std::move(targets)) {
    slots_.reserve(targets_.size());
    routes_.reserve(targets_.size());
    // A fleet's commands under way hold two wakes a server: the reply time and the reply's
    // bound. Room for them at once, not grown by copies.
    std::vector<Wake> wakes;
    wakes.reserve(2 * targets_.size());
    wakes_ = decltype(wakes_)(std::greater<>{}, std::move(wakes));
    // The shared count's lock is never held while a slow reader keeps a write waiting.
    if (pace_) {
        out_.beforeWriting([this] { letThePaceGo(); });
        errors_.beforeWriting([this] { letThePaceGo(); });
    }
}

Session::~Session() {
    letThePaceGo();
    out_.beforeWriting({});
    errors_.beforeWriting({});
}

// What this run counted is written for the others, and the count's lock let go: before
// packets leave and before anything that may wait.
void Session::letThePaceGo() {
    if (pace_) pace_->flush();
}

int Session::run() {
    start();
    if (editor_)
        interact();
    else
        runUntilSettled();
    progress_.hide();
    out_.flush();
    if (stopSignal_) {
        errors_.flush();
        return 128 + *stopSignal_;
    }
    const bool outputLost = out_.closed();
    // A reader that has gone needs no message, yet the output was not all written.
    if (outputLost && out_.error() != EPIPE)
        errors_.add(messageLine(std::string("standard output: ") + std::strerror(out_.error())));
    errors_.flush();
    return outputLost ? kOutputFailed : status();
}

// Each server's machine is made as it starts: a fleet's first requests go, and their replies
// come back, while the machines for the rest are still being made.
void Session::start() {
    // Targets written as addresses are distinct servers already; a name among several entries
    // may be one of them under another name.
    const bool namesToCompare =
        targets_.size() > 1 && std::any_of(targets_.begin(), targets_.end(),
                                           [](const Target& target) { return !target.address; });
    // A name is looked up only where it matters: among several entries.
    const bool lookUpNames = namesToCompare;
    std::unordered_set<rcon::Address, AddressHash> seen;
    if (namesToCompare) seen.reserve(targets_.size());
    for (auto& target : targets_) {
        if (!target.address && lookUpNames) letThePaceGo();
        const auto address = target.address ? target.address
                             : lookUpNames  ? addressOf(target.entry, resolver_)
                                            : std::nullopt;
        if (namesToCompare && !firstForItsServer(address, seen)) continue;
        auto& slot = *slots_.emplace_back(
            std::make_unique<Slot>(std::move(target), settings_, hashedRequests_, pace_));
        if (!editor_) {
            for (auto& source : sources_) slot.cursors.emplace_back(*source.lines);
            for (std::size_t i = 0; i < sources_.size(); ++i)
                apply(slot, slot.machine.handle(rcon::StartRun{i + 1, sources_[i].name}, now()));
            if (settings_.players) askWhoIsOn(slot);
        }
        // A fleet's first replies come back while the rest is still being sent.
        if (slots_.size() % kStartsPerPump == 0) pumpSocket();
    }
    targets_ = {};
    pumpSocket();
    showProgress();
}

// Once a server: the wait an earlier run left, before this one gets its first answer.
void Session::tellPaceWait(Slot& slot) {
    if (!settings_.errorsTerminal || slot.answered || slot.waitTold || slot.finished ||
        !slot.machine.pacing())
        return;
    const auto until = slot.machine.expiry();
    if (!until) return;
    slot.waitTold = true;
    say(slot, paceWaitMessage(*until - now().steady));
}

void Session::interact() {
    editor_->completeFrom(this);
    const auto where = slots_.size() == 1 ? slots_.front()->label()
                                          : "all " + std::to_string(slots_.size()) + " servers";
    editor_->tell(bannerText(where));
    for (;;) {
        runUntilSettled();
        if (out_.closed() || stopSignal_) return;
        // The terminal has shown ^C; the prompt goes on the next line.
        if (std::exchange(interrupted_, false)) editor_->tell("");
        if (std::all_of(slots_.begin(), slots_.end(),
                        [](const auto& slot) { return slot->finished; }))
            return;
        const auto prompt = slots_.size() == 1 ? slots_.front()->label() + "> "
                                               : std::to_string(slots_.size()) + " servers> ";
        out_.flush();
        if (stop_) stop_->deliverWhileWaiting(true);
        const auto line = editor_->read(prompt);
        if (stop_) stop_->deliverWhileWaiting(false);
        if (!line) return;
        if (line->find_first_not_of(" \t") == std::string::npos) continue;
        if (const auto question = leavingQuestion(*line); question && !editor_->confirm(*question))
            continue;
        for (auto& slot : slots_)
            if (!slot->finished) type(*slot, *line);
    }
}

void Session::type(Slot& slot, const std::string& command) {
    doneBefore_ = 0;
    if (!rcon::splitServerEntry(slot.machine.entry(), rcon::PasswordEnd::LastAt).usable) {
        say(slot, entryBrokenMessage());
        finish(slot, kUsageOrEntry);
        return;
    }
    apply(slot, slot.machine.handle(rcon::Typed{command, ++slot.lastRequest}, now()));
}

std::vector<std::string> Session::completions(const rcon::CompletionPlace& place) {
    using From = rcon::CompletionPlace::From;
    if (place.from == From::Nothing) return {};
    askNames(place.prefix);
    auto found = variables_.matching(place.prefix);
    if (place.from == From::CommandsAndVariables) {
        rcon::NameSet both;
        both.add(commands_.matching(place.prefix));
        both.add(found);
        found = both.sorted();
    }
    return found;
}

// Lists go after what is queued, so the wait ends when every server is done; a prefix
// asked before (or one never asked) is done at once.
void Session::askNames(const std::string& prefix) {
    doneBefore_ = 0;
    for (auto& slot : slots_)
        if (!slot->finished) apply(*slot, slot->machine.handle(rcon::AskNames{prefix}, now()));
    const auto until = now().steady + settings_.timeout;
    while (!out_.closed() && !interrupted_ && !stopSignal_ && !allSlotsDone() &&
           now().steady < until) {
        auto wake = nextWake();
        if (!wake || *wake > until) wake = until;
        waitAndDispatch(wake);
    }
}

// The rcon table first, then the players query: both under the report's ids.
void Session::askWhoIsOn(Slot& slot) {
    settings_.players->asked(slot.label());
    slot.lastRequest = PlayersReport::kAnswerRequest;
    apply(slot,
          slot.machine.handle(
              rcon::Typed{std::string(rcon::kStatusCommand), PlayersReport::kTableRequest}, now()));
    if (!slot.finished)
        apply(slot, slot.machine.handle(rcon::AskPlayers{PlayersReport::kAnswerRequest}, now()));
}

void Session::runUntilSettled() {
    // A machine is done once the replies it waits for have ended.
    while (!out_.closed() && !interrupted_ && !stopSignal_ && !allSlotsDone())
        waitAndDispatch(nextWake());
    sendQueued();
}

bool Session::slotDone(const Slot& slot) const {
    return slot.finished || (slot.machine.idle() && (!slot.turns || slot.turns->empty()));
}

// A slot that is done stays done until new commands come, so the scan goes on from the
// first one that was not: a fleet is not walked whole for every datagram.
bool Session::allSlotsDone() {
    while (doneBefore_ < slots_.size() && slotDone(*slots_[doneBefore_])) ++doneBefore_;
    return doneBefore_ == slots_.size();
}

std::optional<milliseconds> Session::nextWake() {
    while (!wakes_.empty() && !wakeWanted(wakes_.top())) wakes_.pop();
    if (wakes_.empty()) return std::nullopt;
    return wakes_.top().at;
}

bool Session::wakeWanted(const Wake& wake) const {
    return !wake.slot->finished && wake.slot->armed == wake.at;
}

void Session::rearm(Slot& slot) {
    const auto at = slot.finished ? std::nullopt : slot.machine.expiry();
    if (at == slot.armed) return;
    slot.armed = at;
    if (at) wakes_.push({*at, &slot});
}

void Session::waitAndDispatch(std::optional<milliseconds> wake) {
    sendQueued();
    pollfd fds[4] = {{socket_.fd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    if (!watching_.empty()) fds[0].events |= POLLOUT;
    if (input_) fds[1].fd = input_->wakeFd();
    if (editor_) fds[2].fd = editor_->interruptFd();
    if (stop_) fds[3].fd = stop_->fd();
    int timeout = -1;
    if (wake) timeout = static_cast<int>(std::max<long long>(0, (*wake - now().steady).count()));
    if (::poll(fds, 4, timeout) < 0 && errno != EINTR) return;
    if (fds[3].revents & POLLIN) {
        stopSignal_ = stop_->take();
        if (stopSignal_) return;
    }
    if (fds[2].revents & POLLIN) {
        editor_->takeInterrupt();
        interrupted_ = true;
    }

    if (fds[0].revents & POLLIN) pumpSocket();
    if (fds[0].revents & POLLOUT) {
        const auto watching = std::exchange(watching_, {});
        for (auto* slot : watching) {
            slot->watching = false;
            if (!slot->finished) apply(*slot, slot->machine.handle(rcon::Writable{}, now()));
        }
    }
    if (fds[1].revents & POLLIN) takeInput();
    fireExpiries();
    showProgress();
}

// What is queued goes first; replies that queue more send them in batches as they are read.
void Session::pumpSocket() {
    sendQueued();
    socket_.drain(
        [this](std::string_view bytes, rcon::Address from) {
            hand(bytes, from);
            if (senders_.size() >= kSendsPerCall) sendQueued();
        },
        kDatagramsPerPump);
}

// The datagram goes to the machines that sent to its sender last.
void Session::hand(std::string_view bytes, rcon::Address from) {
    const auto found = routes_.find(from);
    if (found == routes_.end()) return;
    // The time it was read, for all that it brings about.
    const auto at = now();
    const auto deliver = [&](Slot& slot) {
        slot.machine.receive(bytes, from);
        while (!slot.finished && slot.machine.hasQueued())
            apply(slot, slot.machine.deliverNext(at));
    };
    // Mostly one machine; with more, a copy: a machine's outcomes may change the routes.
    if (!found->second->nextOnRoute) {
        deliver(*found->second);
        return;
    }
    std::vector<Slot*> slots;
    for (auto* slot = found->second; slot; slot = slot->nextOnRoute) slots.push_back(slot);
    for (auto* slot : slots) deliver(*slot);
}

void Session::takeInput() {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto& lines = *sources_[i].lines;
        if (lines.ended() || !sources_[i].fromInput) continue;
        input_->takeInto(lines);
        std::size_t least = lines.size();
        for (auto& slot : slots_) {
            if (slot->finished) continue;
            auto& cursor = slot->cursors[i];
            if (slot->waitingRun == i + 1 && (lines.size() > cursor.index() || lines.ended())) {
                slot->waitingRun.reset();
                cursor.resume();
                doneBefore_ = 0;
                std::vector<rcon::Event> answers;
                nextLine(*slot, i + 1, answers);
                for (auto& answer : answers)
                    apply(*slot, slot->machine.handle(std::move(answer), now()));
            }
            if (!slot->finished) least = std::min(least, cursor.index());
        }
        lines.dropBefore(least);
    }
}

void Session::fireExpiries() {
    const auto at = now().steady;
    while (!wakes_.empty() && wakes_.top().at <= at) {
        const auto wake = wakes_.top();
        wakes_.pop();
        if (!wakeWanted(wake)) continue;
        wake.slot->armed.reset();
        apply(*wake.slot, wake.slot->machine.handleExpiry(now()));
    }
}

void Session::apply(Slot& slot, rcon::Outcomes outcomes) {
    std::vector<rcon::Event> answers;
    for (auto& outcome : outcomes) {
        if (slot.finished) break;
        carryOut(slot, outcome, answers);
    }
    answer(slot, std::move(answers));
    tellPaceWait(slot);
    rearm(slot);
}

// What the outcomes asked of the session, back to the machine, until the server is done with.
void Session::answer(Slot& slot, std::vector<rcon::Event> answers) {
    for (auto& event : answers) {
        if (slot.finished) break;
        apply(slot, slot.machine.handle(std::move(event), now()));
    }
}

// Every outcome has its handler here: one forgotten would not compile.
void Session::carryOut(Slot& slot, rcon::Outcome& outcome, std::vector<rcon::Event>& answers) {
    std::visit(rcon::Overloaded{
                   [&](rcon::Send& send) { transmit(slot, send); },
                   [&](rcon::Resolve& resolve) {
                       letThePaceGo();
                       answers.emplace_back(rcon::Resolved{resolver_.lookUp(resolve.host)});
                   },
                   [&](rcon::Output& output) { heard(slot, output); },
                   [&](rcon::Answered& answered) {
                       slot.answered = true;
                       tell(slot, answered.request, CommandStatus::Answered, {});
                   },
                   [&](rcon::ReplyEnded& ended) { replyEnded(slot, ended); },
                   [&](rcon::NoReply& none) {
                       tell(slot, none.request, CommandStatus::NoReply,
                            none.refused ? refusedNoTimeMessage(settings_.timeout)
                            : none.fte   ? fteNoReplyMessage(settings_.timeout)
                                         : noReplyWithin(settings_.timeout));
                       raise(slot, kNoReply);
                       if (turnOf(slot, none.request)) writeTurn(slot, none.request);
                   },
                   [&](rcon::Blocked& blocked) {
                       tell(slot, blocked.request ? blocked.request : slot.lastRequest,
                            CommandStatus::Blocked, rcon::blockedMessage(blocked.hostPort));
                       finish(slot, kBlocked);
                   },
                   // The verdict answers the request that is out, the latest one begun.
                   [&](rcon::PasswordRefused&) {
                       tell(slot, slot.lastRequest, CommandStatus::BadPassword,
                            "Bad Rcon Password");
                       finish(slot, kBadPassword);
                   },
                   [&](rcon::PlainConsentNeeded& needed) {
                       if (settings_.plain) {
                           answers.emplace_back(rcon::PlainConsent{needed.server, true});
                       } else {
                           tell(slot, slot.lastRequest, CommandStatus::BadPassword,
                                needed.silent ? fteSilentMessage() : hashedRefusedMessage());
                           finish(slot, kBadPassword);
                       }
                   },
                   // The machine keeps the entry; it holds the password, so nothing is shown.
                   [&](rcon::EntryChanged&) {},
                   [&](rcon::Rejected& rejected) { failed(slot, rejected.failure, std::nullopt); },
                   [&](rcon::Failed& failure) {
                       if (auto* turn = turnOf(slot, failure.request))
                           failTurn(slot, *turn, failure);
                       else
                           failed(slot, failure.failure, failure.run);
                   },
                   [&](rcon::NeedLine& need) { nextLine(slot, need.run, answers); },
                   [&](rcon::RunFinished&) {},
                   [&](rcon::Dropped& dropped) {
                       say(slot, std::to_string(dropped.count) + " datagrams dropped");
                   },
                   [&](rcon::Names& names) {
                       commands_.add(names.commands);
                       variables_.add(names.variables);
                   },
               },
               outcome);
}

// Run N reads source N - 1; a line that has not come yet is answered when it comes.
void Session::nextLine(Slot& slot, rcon::RunId run, std::vector<rcon::Event>& answers) {
    const auto index = static_cast<std::size_t>(run - 1);
    auto& cursor = slot.cursors.at(index);
    const auto request = slot.lastRequest + 1;
    auto event = rcon::readRunLine<files::LineTooLong>(
        run, request, sources_[index].path, [&](std::string& line) { return cursor.next(line); });
    if (!event) {
        if (cursor.waiting())
            slot.waitingRun = run;
        else
            answers.emplace_back(rcon::RunEnded{run, std::nullopt});
        return;
    }
    if (const auto* line = std::get_if<rcon::Line>(&*event)) {
        slot.lastRequest = request;
        if (settings_.json) beginTurn(slot, request, line->text);
    }
    answers.push_back(std::move(*event));
}

// A line the server can't take ends its run: the message says which line, and that the
// rest was not sent.
void Session::failed(Slot& slot, const rcon::Failure& failure, std::optional<rcon::RunId> run) {
    using rcon::FailureKind;
    const bool lineRefused = failure.kind == FailureKind::RequestTooLong ||
                             failure.kind == FailureKind::TooManyWords ||
                             failure.kind == FailureKind::LineTooLong;
    if (run && lineRefused && *run <= slot.cursors.size()) {
        const auto index = static_cast<std::size_t>(*run - 1);
        // A line too long for the reader was never taken; the others were.
        const auto taken = slot.cursors[index].index();
        const auto number = failure.kind == FailureKind::LineTooLong ? taken + 1 : taken;
        say(slot, lineRefusedMessage(failureMessage(failure), sources_[index], number));
    } else {
        say(slot, failureMessage(failure));
    }
    obey(slot, failure.kind);
}

void Session::obey(Slot& slot, rcon::FailureKind kind) {
    const auto rule = failureRule(kind);
    if (rule.endsServer)
        finish(slot, rule.status);
    else
        raise(slot, rule.status);
}

void Session::transmit(Slot& slot, const rcon::Send& send) {
    route(slot, send.to);
    // It goes with the others queued, before the session reads or waits again; nothing can
    // answer it before then.
    socket_.queue(send.bytes, send.to);
    senders_.push_back(&slot);
}

// Between the machines' turns only: a send that did not go is told to its machine.
void Session::sendQueued() {
    letThePaceGo();
    if (senders_.empty()) return;
    auto unsent = socket_.sendQueued();
    // Only what is read from now on can answer what just left.
    const auto at = now();
    for (auto* slot : senders_) slot->machine.handle(rcon::Sent{}, at);
    if (unsent.empty()) {
        senders_.clear();
        return;
    }
    // What the machines answer is queued anew.
    const auto senders = std::exchange(senders_, {});
    for (auto& refused : unsent) sendRefused(*senders[refused.index], refused);
}

void Session::sendRefused(Slot& slot, UdpSocket::Unsent& unsent) {
    if (slot.finished) return;
    if (unsent.why == UdpSocket::Sent::NoRoom) {
        if (!slot.watching) watching_.push_back(&slot);
        slot.watching = true;
        apply(slot, slot.machine.handle(rcon::SendBlocked{std::move(unsent.bytes)}, now()));
        return;
    }
    // The machine's reply time-out then tells the rest.
    if (!slot.sendFailed)
        say(slot, "cannot send to " + rcon::formatAddress(unsent.to) + ": " +
                      std::strerror(unsent.error));
    slot.sendFailed = true;
}

// Nothing more goes to this server.
void Session::finish(Slot& slot, int status) {
    raise(slot, status);
    if (slot.finished) return;
    // Its end is known, and no datagram of this server is read any more.
    if (slot.turns) {
        for (auto& turn : *slot.turns)
            if (turn.told) writeRecord(turn);
        slot.turns.reset();
    }
    slot.finished = true;
    slot.machine.handle(rcon::StopRuns{}, now());
    slot.armed.reset();
    route(slot, std::nullopt);
}

void Session::raise(Slot& slot, int status) {
    slot.status = std::max(slot.status, status);
}

void Session::route(Slot& slot, std::optional<rcon::Address> to) {
    if (slot.route == to) return;
    if (slot.route) leaveRoute(slot);
    slot.route = to;
    if (to) joinRoute(slot, *to);
}

void Session::leaveRoute(Slot& slot) {
    const auto found = routes_.find(*slot.route);
    auto* link = &found->second;
    while (*link != &slot) link = &(*link)->nextOnRoute;
    *link = std::exchange(slot.nextOnRoute, nullptr);
    if (!found->second) routes_.erase(found);
}

// Last on the route: datagrams go to its machines in the order they sent there.
void Session::joinRoute(Slot& slot, rcon::Address to) {
    auto* link = &routes_[to];
    while (*link) link = &(*link)->nextOnRoute;
    *link = &slot;
}

// ---- --json

void Session::heard(Slot& slot, const rcon::Output& output) {
    if (settings_.players) {
        settings_.players->heard(slot.label(), output.request, output.lines);
    } else if (!settings_.json) {
        prefix_.clear();
        if (settings_.prefixLines) prefix_.append(labelOf(slot.machine.entry())).append(": ");
        const auto shown =
            replyShown(settings_.readable, settings_.prefixLines, settings_.terminal);
        out_.addWith([&](std::string& buffer) {
            appendReplyLines(buffer, output.lines, prefix_, settings_.readable, shown);
        });
    } else if (auto* turn = turnOf(slot, output.request)) {
        auto& lines = turn->record.lines;
        lines.insert(lines.end(), output.lines.begin(), output.lines.end());
        turn->last = now().steady;
    } else {
        CommandRecord late;
        late.server = slot.label();
        late.status = CommandStatus::Late;
        late.lines = output.lines;
        writeJson(late);
    }
    if (output.overflow) say(slot, "Parse Overflow");
}

Session::Turn* Session::turnOf(Slot& slot, rcon::RequestId request) {
    if (!slot.turns || request == 0) return nullptr;
    for (auto& turn : *slot.turns)
        if (turn.request == request) return &turn;
    return nullptr;
}

// How a command ended: on standard error, or with --json in its object.
void Session::tell(Slot& slot, rcon::RequestId request, CommandStatus status, std::string message) {
    if (auto* turn = turnOf(slot, request)) {
        turn->record.status = status;
        turn->record.message = std::move(message);
        turn->last = std::max(turn->last, now().steady);
        turn->told = true;
    } else if (status != CommandStatus::Answered) {
        say(slot, message);
    }
}

void Session::beginTurn(Slot& slot, rcon::RequestId request, const std::string& command) {
    if (!slot.turns) slot.turns = std::make_unique<std::vector<Turn>>();
    Turn turn;
    turn.request = request;
    turn.record.server = slot.label();
    turn.record.command = command;
    turn.began = turn.last = now().steady;
    slot.turns->push_back(std::move(turn));
}

// The reply is whole, or cut at the time-out: its object goes out.
void Session::replyEnded(Slot& slot, const rcon::ReplyEnded& ended) {
    if (ended.cut) say(slot, replyCutMessage(settings_.timeout));
    if (auto* turn = turnOf(slot, ended.request)) {
        turn->last = std::max(turn->last, now().steady);
        writeTurn(slot, ended.request);
    }
}

// A command that was not sent has its object at once.
void Session::failTurn(Slot& slot, Turn& turn, const rcon::Failed& failure) {
    turn.record.kind = failure.failure.kind;
    turn.record.status = CommandStatus::Failed;
    turn.record.message = failureMessage(failure.failure);
    turn.last = now().steady;
    writeTurn(slot, failure.request);
    obey(slot, failure.failure.kind);
}

// Objects go out in the order of their commands: a line that fails at once waits for the
// reply before it.
void Session::writeTurn(Slot& slot, rcon::RequestId request) {
    auto& turns = *slot.turns;
    for (auto& turn : turns)
        if (turn.request == request) turn.done = true;
    while (!turns.empty() && turns.front().done) {
        writeRecord(turns.front());
        turns.erase(turns.begin());
    }
}

void Session::writeRecord(Turn& turn) {
    turn.record.taken = turn.last - turn.began;
    writeJson(turn.record);
}

void Session::writeJson(const CommandRecord& record) {
    out_.add(jsonLine(record, settings_.readable, settings_.terminal));
}

void Session::say(const Slot& slot, const std::string& text) {
    progress_.hide();
    errors_.add(messageLine(slot.label() + ": " + text));
    errors_.flush();
}

// Reply lines may share the terminal: the line is taken away before they are written.
void Session::showProgress() {
    if (!settings_.errorsTerminal || editor_) {
        out_.flush();
        return;
    }
    if (out_.pending()) progress_.hide();
    out_.flush();
    // A fleet's slots are walked only when the line is due.
    if (const auto at = now().steady; progress_.due(at)) progress_.show(progress(), at);
}

// The first file some server has not finished, and how far the slowest one got in it.
std::string Session::progress() const {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (!sources_[i].lineCount) continue;
        std::optional<std::size_t> least;
        for (const auto& slot : slots_)
            if (!slot->finished && i < slot->cursors.size())
                least =
                    std::min(least.value_or(slot->cursors[i].index()), slot->cursors[i].index());
        if (least && *least < *sources_[i].lineCount)
            return progressText(sources_[i].name, *least, *sources_[i].lineCount);
    }
    return {};
}

std::int64_t Session::wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

rcon::Now Session::now() const {
    using namespace std::chrono;
    const auto wall = wallClockMs();
    return {duration_cast<milliseconds>(steady_clock::now().time_since_epoch()),
            wall / 1000 - (wall % 1000 < 0 ? 1 : 0), wall};
}

int Session::status() const {
    int worst = kAllAnswered;
    for (const auto& slot : slots_) worst = std::max(worst, slot->status);
    return worst;
}

}  // namespace cli
