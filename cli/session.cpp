#include "cli/session.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "rcon/entry.hpp"

namespace cli {
namespace {

// Datagrams handled before timers and input get their turn again.
constexpr int kDatagramsPerPump = 4096;

template <class... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

}  // namespace

std::string hashedRefusedMessage() {
    return "the hashed rcon password was refused: the password is wrong, or the server takes "
           "only the plain form (--plain allows it, readable on the network)";
}

std::string noReplyWithin(milliseconds timeout) {
    return "no reply within " + std::to_string(timeout.count()) + " ms";
}

std::string entryBrokenMessage() {
    return "the password change left no usable server entry; nothing more is sent";
}

struct Session::Slot {
    Slot(Target target, const SessionSettings& settings)
        : target(std::move(target)), machine(rcon::ExchangeSettings{settings.timeout}) {}

    Target target;
    rcon::Exchange machine;
    // One per source, in the same order.
    std::vector<std::shared_ptr<LinesCursor>> cursors;
    std::optional<milliseconds> deadline;
    // Tells the timer queue's entries for this slot that are still wanted.
    std::uint64_t timerGeneration = 0;
    std::optional<rcon::Address> route;
    bool watching = false;
    bool finished = false;
    bool sendFailed = false;
    bool fileErrorShown = false;
    int status = kAllAnswered;
    int silentInRow = 0;
};

Session::Session(std::vector<Target> targets, std::vector<Source> sources, SessionSettings settings,
                 UdpSocket& socket, Resolver& resolver, Output& out, Output& errors,
                 InputThread* input, LineEditor* editor)
    : sources_(std::move(sources)),
      settings_(settings),
      socket_(socket),
      resolver_(resolver),
      out_(out),
      errors_(errors),
      input_(input),
      editor_(editor) {
    for (auto& target : targets)
        slots_.push_back(std::make_unique<Slot>(std::move(target), settings_));
}

Session::~Session() = default;

int Session::run() {
    start();
    if (editor_)
        interact();
    else
        runUntilSettled();
    out_.flush();
    if (out_.closed() && out_.error() != EPIPE)
        errors_.add(messageLine(std::string("standard output: ") + std::strerror(out_.error())));
    errors_.flush();
    return status();
}

void Session::start() {
    for (auto& slot : slots_) {
        slot->machine.setEntry(slot->target.entry);
        if (!editor_) {
            for (auto& source : sources_) {
                auto cursor = std::make_shared<LinesCursor>(*source.lines);
                slot->cursors.push_back(cursor);
                apply(*slot, slot->machine.handle(rcon::StartRun{cursor, source.name}, now()));
            }
        }
        // A fleet's first replies come back while the rest is still being sent.
        pumpSocket();
    }
    out_.flush();
}

void Session::interact() {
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

void Session::runUntilSettled() {
    while (!out_.closed() && !settled()) waitAndDispatch(nextWake());
}

bool Session::slotDone(const Slot& slot) const {
    if (slot.finished) return true;
    if (!slot.machine.idle()) return false;
    for (std::size_t i = 0; i < slot.cursors.size(); ++i) {
        const auto& lines = *sources_[i].lines;
        if (slot.cursors[i]->waiting() &&
            (!lines.ended() || lines.size() > slot.cursors[i]->index()))
            return false;
    }
    return true;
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
    while (!timers_.empty() && !timerWanted(timers_.top())) timers_.pop();
    std::optional<milliseconds> wake;
    if (!timers_.empty()) wake = timers_.top().at;
    if (allSlotsDone() && lastDatagram_) {
        const auto quietEnd = *lastDatagram_ + settings_.quiet;
        if (!wake || quietEnd < *wake) wake = quietEnd;
    }
    return wake;
}

bool Session::timerWanted(const Timer& timer) const {
    return !timer.slot->finished && timer.slot->timerGeneration == timer.generation;
}

void Session::startTimer(Slot& slot, milliseconds after) {
    slot.deadline = now().steady + after;
    timers_.push({*slot.deadline, ++slot.timerGeneration, &slot});
}

void Session::stopTimer(Slot& slot) {
    slot.deadline.reset();
    ++slot.timerGeneration;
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
    fireTimers();
    out_.flush();
}

void Session::pumpSocket() {
    for (int count = 0; count < kDatagramsPerPump; ++count) {
        auto datagram = socket_.receive();
        if (!datagram) return;
        const auto found = routes_.find(datagram->from);
        if (found == routes_.end()) continue;
        lastDatagram_ = now().steady;
        // Copied: a machine's actions may change the routes.
        const auto slots = found->second;
        for (auto* slot : slots) {
            slot->silentInRow = 0;
            apply(*slot,
                  slot->machine.handle(rcon::Datagram{datagram->bytes, datagram->from}, now()));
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
            auto& cursor = *slot->cursors[i];
            if (!slot->finished && cursor.waiting() && lines.size() > cursor.index()) {
                if (slot->silentInRow >= rcon::kSilentRequestsToStopRun) {
                    say(*slot, rcon::noReplyMessage(slot->target.label, sources_[i].name));
                    finish(*slot, kNoReply);
                    continue;
                }
                cursor.resume();
                doneBefore_ = 0;
                apply(*slot, slot->machine.handle(
                                 rcon::StartRun{slot->cursors[i], sources_[i].name}, now()));
            }
            if (!slot->finished) least = std::min(least, cursor.index());
        }
        lines.dropBefore(least);
    }
}

void Session::fireTimers() {
    const auto at = now().steady;
    while (!timers_.empty() && timers_.top().at <= at) {
        const auto timer = timers_.top();
        timers_.pop();
        if (!timerWanted(timer)) continue;
        timer.slot->deadline.reset();
        apply(*timer.slot, timer.slot->machine.handle(rcon::TimerFired{}, now()));
    }
}

void Session::apply(Slot& slot, rcon::Actions actions) {
    std::vector<rcon::Event> answers;
    for (auto& action : actions) act(slot, action, answers);
    for (auto& answer : answers) apply(slot, slot.machine.handle(std::move(answer), now()));
}

void Session::act(Slot& slot, rcon::Action& action, std::vector<rcon::Event>& answers) {
    std::visit(Overloaded{
                   [&](rcon::Send& send) { transmit(slot, send, answers); },
                   [&](rcon::Resolve& resolve) {
                       answers.emplace_back(rcon::Resolved{resolver_.lookUp(resolve.host)});
                   },
                   [&](rcon::AppendLines& append) {
                       const auto prefix =
                           settings_.prefixLines ? slot.target.label + ": " : std::string();
                       out_.add(formatReplyLines(append.lines, prefix, settings_.readable));
                   },
                   [&](rcon::SetEntry&) {
                       // The machine keeps the entry; it holds the password, so nothing is shown.
                   },
                   [&](rcon::ShowMessage& message) {
                       onMessage(slot, message);
                       answers.emplace_back(rcon::BoxClosed{});
                   },
                   [&](rcon::ShowError& error) {
                       onError(slot, error);
                       answers.emplace_back(rcon::BoxClosed{});
                   },
                   [&](rcon::AskPlainText&) {
                       if (settings_.plain) {
                           answers.emplace_back(rcon::BoxClosed{true});
                       } else {
                           say(slot, hashedRefusedMessage());
                           finish(slot, kBadPassword);
                       }
                   },
                   [&](rcon::EndProgram&) { finish(slot, kAllAnswered); },
                   [&](rcon::StartTimer& timer) { startTimer(slot, timer.after); },
                   [&](rcon::StopTimer&) { stopTimer(slot); },
                   [&](rcon::WatchWritable&) {
                       if (!slot.watching) watching_.push_back(&slot);
                       slot.watching = true;
                   },
                   [&](rcon::Refused&) { raise(slot, kUsageOrEntry); },
                   [&](rcon::NoReply&) {
                       say(slot, noReplyWithin(settings_.timeout));
                       raise(slot, kNoReply);
                       ++slot.silentInRow;
                   },
               },
               action);
}

void Session::transmit(Slot& slot, const rcon::Send& send, std::vector<rcon::Event>& answers) {
    route(slot, send.to);
    int error = 0;
    switch (socket_.send(send.bytes, send.to, error)) {
        case UdpSocket::Sent::Yes:
            break;
        case UdpSocket::Sent::NoRoom:
            answers.emplace_back(rcon::SendBlocked{});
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

void Session::onMessage(Slot& slot, const rcon::ShowMessage& message) {
    say(slot, message.text);
    switch (message.topic) {
        case rcon::Topic::BadPassword:
            finish(slot, kBadPassword);
            break;
        case rcon::Topic::NoReply:
            finish(slot, kNoReply);
            break;
        case rcon::Topic::InvalidServerAddress:
        case rcon::Topic::EntryUnusable:
            finish(slot, kUsageOrEntry);
            break;
        case rcon::Topic::Info:
        case rcon::Topic::ParseOverflow:
            break;
    }
}

void Session::onError(Slot& slot, const rcon::ShowError& error) {
    for (const auto& source : sources_) {
        if (source.lines->failed() && !slot.fileErrorShown) {
            slot.fileErrorShown = true;
            say(slot, source.path + ": " + error.text);
            raise(slot, kFileUnreadable);
            return;
        }
    }
    say(slot, error.text);
    raise(slot, kUsageOrEntry);
}

// Nothing more goes to this server.
void Session::finish(Slot& slot, int status) {
    raise(slot, status);
    if (slot.finished) return;
    slot.finished = true;
    // Else the machine goes on with the next line as soon as its box is closed.
    slot.machine.handle(rcon::StopRun{}, now());
    stopTimer(slot);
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
