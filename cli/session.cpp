#include "cli/session.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "rcon/entry.hpp"
#include "rcon/port.hpp"

namespace cli {
namespace {

// Datagrams handled before timers and input get their turn again.
constexpr int kDatagramsPerPump = 4096;

// The server a target names, its host looked up when it is a name; nothing when that fails.
std::optional<rcon::Address> addressOf(const Target& target, Resolver& resolver) {
    const auto entry = rcon::splitServerEntry(target.entry);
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
std::vector<Target> oneTargetPerServer(std::vector<Target> targets, Resolver& resolver) {
    if (targets.size() < 2) return targets;
    std::set<rcon::Address> seen;
    std::vector<Target> kept;
    for (auto& target : targets) {
        const auto address = addressOf(target, resolver);
        if (address && !seen.insert(*address).second) continue;
        kept.push_back(std::move(target));
    }
    return kept;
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

std::string paceWaitMessage(milliseconds wait) {
    const auto seconds = (wait.count() + 999) / 1000;
    return "waiting " + std::to_string(seconds) + " s for the server's packet limit";
}

std::string entryBrokenMessage() {
    return "the password change left no usable server entry; nothing more is sent";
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
    }
    return {kUsageOrEntry, true};
}

struct Session::Slot {
    Slot(Target target, const SessionSettings& settings)
        : target(std::move(target)),
          // A terminal has no reason for the window's limit: every line of a reply is written.
          machine(
              rcon::ExchangeSettings{settings.timeout, std::numeric_limits<std::size_t>::max()}) {}

    Target target;
    rcon::Exchange machine;
    // One per source, in the same order; run N reads source N - 1.
    std::vector<LinesCursor> cursors;
    // The run whose next line has not arrived yet (standard input).
    std::optional<rcon::RunId> waitingRun;
    // The expiry last put in the queue of wakes.
    std::optional<milliseconds> armed;
    std::optional<rcon::Address> route;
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
                 InputThread* input, LineEditor* editor, const PaceFile* pace)
    : sources_(std::move(sources)),
      settings_(settings),
      socket_(socket),
      resolver_(resolver),
      out_(out),
      errors_(errors),
      input_(input),
      editor_(editor),
      pace_(pace) {
    for (auto& target : oneTargetPerServer(std::move(targets), resolver_))
        slots_.push_back(std::make_unique<Slot>(std::move(target), settings_));
}

Session::~Session() = default;

int Session::run() {
    start();
    if (editor_)
        interact();
    else
        runUntilSettled();
    keepPace();
    out_.flush();
    if (out_.closed() && out_.error() != EPIPE)
        errors_.add(messageLine(std::string("standard output: ") + std::strerror(out_.error())));
    errors_.flush();
    return status();
}

void Session::start() {
    recallPace();
    for (auto& slot : slots_) {
        if (!editor_) {
            for (auto& source : sources_) slot->cursors.emplace_back(*source.lines);
            for (std::size_t i = 0; i < sources_.size(); ++i)
                apply(*slot, slot->machine.handle(rcon::StartRun{i + 1, sources_[i].name}, now()));
        }
        // A fleet's first replies come back while the rest is still being sent.
        pumpSocket();
    }
    out_.flush();
}

// Before anything is sent; an address is looked up only for a server the file names.
void Session::recallPace() {
    for (auto& slot : slots_) slot->machine.setEntry(slot->target.entry);
    if (!pace_) return;
    const auto records = pace_->read(wallClockMs());
    if (records.empty()) return;
    for (auto& slot : slots_)
        if (const auto address = addressOf(slot->target, resolver_))
            if (const auto found = records.find(*address); found != records.end())
                slot->machine.recall(*address, found->second, now());
}

void Session::keepPace() {
    if (!pace_) return;
    PaceRecords own;
    for (const auto& slot : slots_) own = merged(std::move(own), slot->machine.records(now()));
    if (!own.empty()) pace_->add(own, wallClockMs());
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
    for (;;) {
        runUntilSettled();
        if (out_.closed()) return;
        if (std::all_of(slots_.begin(), slots_.end(),
                        [](const auto& slot) { return slot->finished; }))
            return;
        const auto prompt = slots_.size() == 1 ? slots_.front()->target.label + "> "
                                               : std::to_string(slots_.size()) + " servers> ";
        out_.flush();
        const auto line = editor_->read(prompt);
        if (!line) return;
        if (line->find_first_not_of(" \t") == std::string::npos) continue;
        for (auto& slot : slots_)
            if (!slot->finished) type(*slot, *line);
    }
}

void Session::type(Slot& slot, const std::string& command) {
    doneBefore_ = 0;
    if (!rcon::splitServerEntry(slot.machine.entry()).usable) {
        say(slot, entryBrokenMessage());
        finish(slot, kUsageOrEntry);
        return;
    }
    apply(slot, slot.machine.handle(rcon::Typed{command}, now()));
}

std::vector<std::string> Session::completions(const rcon::CompletionPlace& place) {
    using From = rcon::CompletionPlace::From;
    if (place.from == From::Nothing) return {};
    askNames();
    auto found = variables_.matching(place.prefix);
    if (place.from == From::CommandsAndVariables) {
        rcon::NameSet both;
        both.add(commands_.matching(place.prefix));
        both.add(found);
        found = both.sorted();
    }
    return found;
}

// Lists go after what is queued, so the wait ends when every server is done.
void Session::askNames() {
    if (std::exchange(namesAsked_, true)) return;
    doneBefore_ = 0;
    for (auto& slot : slots_)
        if (!slot->finished) apply(*slot, slot->machine.handle(rcon::AskNames{}, now()));
    const auto until = now().steady + settings_.timeout;
    while (!out_.closed() && !allSlotsDone() && now().steady < until) {
        auto wake = nextWake();
        if (!wake || *wake > until) wake = until;
        waitAndDispatch(wake);
    }
}

void Session::runUntilSettled() {
    while (!out_.closed() && !settled()) waitAndDispatch(nextWake());
}

bool Session::slotDone(const Slot& slot) const {
    return slot.finished || slot.machine.idle();
}

// A slot that is done stays done until new commands come, so the scan goes on from the
// first one that was not: a fleet is not walked whole for every datagram.
bool Session::allSlotsDone() {
    while (doneBefore_ < slots_.size() && slotDone(*slots_[doneBefore_])) ++doneBefore_;
    return doneBefore_ == slots_.size();
}

bool Session::settled() {
    return allSlotsDone() && (!lastDatagram_ || now().steady - *lastDatagram_ >= settings_.quiet);
}

std::optional<milliseconds> Session::nextWake() {
    while (!wakes_.empty() && !wakeWanted(wakes_.top())) wakes_.pop();
    std::optional<milliseconds> wake;
    if (!wakes_.empty()) wake = wakes_.top().at;
    if (allSlotsDone() && lastDatagram_) {
        const auto quietEnd = *lastDatagram_ + settings_.quiet;
        if (!wake || quietEnd < *wake) wake = quietEnd;
    }
    return wake;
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
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (!watching_.empty()) fds[0].events |= POLLOUT;
    if (input_) fds[1].fd = input_->wakeFd();
    int timeout = -1;
    if (wake) timeout = static_cast<int>(std::max<long long>(0, (*wake - now().steady).count()));
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;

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
    out_.flush();
}

void Session::pumpSocket() {
    for (int count = 0; count < kDatagramsPerPump; ++count) {
        auto datagram = socket_.receive();
        if (!datagram) return;
        const auto found = routes_.find(datagram->from);
        if (found == routes_.end()) continue;
        lastDatagram_ = now().steady;
        // Copied: a machine's outcomes may change the routes.
        const auto slots = found->second;
        for (auto* slot : slots) {
            slot->machine.receive(datagram->bytes, datagram->from);
            while (!slot->finished && slot->machine.hasQueued())
                apply(*slot, slot->machine.deliverNext(now()));
        }
    }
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
    for (auto& answer : answers) {
        if (slot.finished) break;
        apply(slot, slot.machine.handle(std::move(answer), now()));
    }
    tellPaceWait(slot);
    rearm(slot);
}

// Every outcome has its handler here: one forgotten would not compile.
void Session::carryOut(Slot& slot, rcon::Outcome& outcome, std::vector<rcon::Event>& answers) {
    std::visit(rcon::Overloaded{
                   [&](rcon::Send& send) { transmit(slot, send, answers); },
                   [&](rcon::Resolve& resolve) {
                       answers.emplace_back(rcon::Resolved{resolver_.lookUp(resolve.host)});
                   },
                   [&](rcon::Output& output) {
                       const auto prefix =
                           settings_.prefixLines ? slot.target.label + ": " : std::string();
                       const auto shown = replyShown(settings_.readable, settings_.prefixLines,
                                                     settings_.terminal);
                       out_.add(formatReplyLines(output.lines, prefix, settings_.readable, shown));
                       if (output.overflow) say(slot, "Parse Overflow");
                   },
                   [&](rcon::Answered&) { slot.answered = true; },
                   [&](rcon::NoReply&) {
                       say(slot, noReplyWithin(settings_.timeout));
                       raise(slot, kNoReply);
                   },
                   [&](rcon::PasswordRefused&) {
                       say(slot, "Bad Rcon Password");
                       finish(slot, kBadPassword);
                   },
                   [&](rcon::PlainConsentNeeded& needed) {
                       if (settings_.plain) {
                           answers.emplace_back(rcon::PlainConsent{needed.server, true});
                       } else {
                           say(slot, hashedRefusedMessage());
                           finish(slot, kBadPassword);
                       }
                   },
                   // The machine keeps the entry; it holds the password, so nothing is shown.
                   [&](rcon::EntryChanged&) {},
                   [&](rcon::Rejected& rejected) { failed(slot, rejected.failure); },
                   [&](rcon::Failed& failure) { failed(slot, failure.failure); },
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
    std::string line;
    try {
        if (cursor.next(line)) {
            answers.emplace_back(rcon::Line{run, std::move(line)});
        } else if (cursor.waiting()) {
            slot.waitingRun = run;
        } else {
            answers.emplace_back(rcon::RunEnded{run, std::nullopt});
        }
    } catch (const std::exception& error) {
        answers.emplace_back(
            rcon::RunEnded{run, rcon::Failure{rcon::FailureKind::FileUnreadable,
                                              sources_[index].path + ": " + error.what()}});
    }
}

void Session::failed(Slot& slot, const rcon::Failure& failure) {
    const auto rule = failureRule(failure.kind);
    say(slot,
        failure.kind == rcon::FailureKind::EntryUnusable ? entryBrokenMessage() : failure.text);
    if (rule.endsServer)
        finish(slot, rule.status);
    else
        raise(slot, rule.status);
}

void Session::transmit(Slot& slot, const rcon::Send& send, std::vector<rcon::Event>& answers) {
    route(slot, send.to);
    int error = 0;
    switch (socket_.send(send.bytes, send.to, error)) {
        case UdpSocket::Sent::Yes:
            break;
        case UdpSocket::Sent::NoRoom:
            answers.emplace_back(rcon::SendBlocked{send.bytes});
            if (!slot.watching) watching_.push_back(&slot);
            slot.watching = true;
            break;
        case UdpSocket::Sent::Failed:
            // The machine's reply time-out then tells the rest.
            if (!slot.sendFailed)
                say(slot,
                    "cannot send to " + rcon::formatAddress(send.to) + ": " + std::strerror(error));
            slot.sendFailed = true;
            break;
    }
}

// Nothing more goes to this server.
void Session::finish(Slot& slot, int status) {
    raise(slot, status);
    if (slot.finished) return;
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
    if (slot.route) {
        auto& slots = routes_[*slot.route];
        std::erase(slots, &slot);
        if (slots.empty()) routes_.erase(*slot.route);
    }
    slot.route = to;
    if (to) routes_[*to].push_back(&slot);
}

void Session::say(const Slot& slot, const std::string& text) {
    errors_.add(messageLine(slot.target.label + ": " + text));
    errors_.flush();
}

std::int64_t Session::wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

rcon::Now Session::now() const {
    using namespace std::chrono;
    return {duration_cast<milliseconds>(steady_clock::now().time_since_epoch()),
            duration_cast<seconds>(system_clock::now().time_since_epoch()).count()};
}

int Session::status() const {
    int worst = kAllAnswered;
    for (const auto& slot : slots_) worst = std::max(worst, slot->status);
    return worst;
}

}  // namespace cli
