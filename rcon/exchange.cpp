#include "rcon/exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "rcon/ascii_case.hpp"
#include "rcon/hashed.hpp"
#include "rcon/players.hpp"
#include "rcon/port.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"

namespace rcon {

namespace {

// The value of `key` in the serverinfo of a status answer ("\key\value\...").
std::optional<std::string_view> serverInfoValue(std::string_view datagram, std::string_view key) {
    constexpr std::string_view kHead{"\xFF\xFF\xFF\xFFn\\", 6};
    if (!datagram.starts_with(kHead)) return std::nullopt;
    auto info = datagram.substr(kHead.size());
    info = info.substr(0, std::min(info.find('\n'), info.find('\0')));
    while (!info.empty()) {
        const auto keyEnd = info.find('\\');
        if (keyEnd == std::string_view::npos) return std::nullopt;
        const auto name = info.substr(0, keyEnd);
        info.remove_prefix(keyEnd + 1);
        const auto valueEnd = std::min(info.find('\\'), info.size());
        if (name == key) return info.substr(0, valueEnd);
        info.remove_prefix(std::min(valueEnd + 1, info.size()));
    }
    return std::nullopt;
}

bool isRefusal(std::string_view bytes) {
    return isBadPasswordReply(bytes) && !replyToLines(bytes).overflow;
}

// The port, once the command is known to fit a request the server keeps whole;
// else what is wrong.
std::variant<std::uint16_t, Failure> checkedPort(const ServerEntry& entry,
                                                 std::string_view command) {
    const auto port = portTextValue(entry.portText);
    if (!port) return Failure{.kind = FailureKind::PortText, .port = entry.portText};
    if (!isPortNumber(*port))
        return Failure{.kind = FailureKind::PortRange, .port = entry.portText};
    if (const auto size = requestTextSize(entry.password, command); size > kMaxRequestText)
        return Failure{
            .kind = FailureKind::RequestTooLong, .count = size, .limit = kMaxRequestText};
    if (const auto words = serverTokenCount(command); words > kMaxCommandTokens)
        return Failure{
            .kind = FailureKind::TooManyWords, .count = words, .limit = kMaxCommandTokens};
    return static_cast<std::uint16_t>(*port);
}

}  // namespace

std::optional<std::uint32_t> plainDottedQuad(std::string_view host) {
    std::uint32_t ip = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (host.empty() || host.front() != '.') return std::nullopt;
            host.remove_prefix(1);
        }
        std::size_t digits = 0;
        std::uint32_t value = 0;
        while (digits < host.size() && digits < 4 && host[digits] >= '0' && host[digits] <= '9')
            value = value * 10 + static_cast<std::uint32_t>(host[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && host.front() == '0'))
            return std::nullopt;
        ip = ip << 8 | value;
        host.remove_prefix(digits);
    }
    // 255.255.255.255 is inet_addr's failure, and no address here.
    if (!host.empty() || ip == 0xFFFFFFFF) return std::nullopt;
    return ip;
}

std::optional<std::uint32_t> numericAddress(const std::string& host) {
    if (const auto quad = plainDottedQuad(host)) return quad;
    if (host.find('\0') != std::string::npos) return std::nullopt;
    in_addr address{};
    if (inet_aton(host.c_str(), &address) == 0 || address.s_addr == INADDR_NONE)
        return std::nullopt;
    return ntohl(address.s_addr);
}

void appendAddress(std::string& text, Address address) {
    char digits[8];
    const auto append = [&](unsigned number) {
        text.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
    };
    for (int shift = 24; shift >= 0; shift -= 8) {
        append((address.ip >> shift) & 0xFF);
        text += shift > 0 ? '.' : ':';
    }
    append(address.port);
}

std::string formatAddress(Address address) {
    std::string text;
    appendAddress(text, address);
    return text;
}

std::optional<std::string> sharedFailureText(const Failure& failure) {
    const auto tooLong = [&](std::string_view needs) {
        return "Command too long: an rcon request holds at most " + std::to_string(failure.limit) +
               " bytes, this one needs " + std::string(needs) + std::to_string(failure.count);
    };
    switch (failure.kind) {
        case FailureKind::PortText:
            return "'" + failure.port + "' is not a valid integer value";
        case FailureKind::PortRange:
            return "'" + failure.port + "' is not a valid port number";
        case FailureKind::RequestTooLong:
            return tooLong("");
        case FailureKind::LineTooLong:
            return tooLong("more than ");
        case FailureKind::TooManyWords:
            return "Command has too many words: the server keeps at most " +
                   std::to_string(failure.limit) + ", this one has " +
                   std::to_string(failure.count);
        case FailureKind::RunSilent:
            return noReplyMessage(failure.hostPort, failure.run);
        case FailureKind::ServerBlocked: {
            const auto hours = failure.count / 60;
            const auto minutes = failure.count % 60;
            return blockedMessage(failure.hostPort) +
                   "; nothing is sent to it until that lapses, in " +
                   (hours > 0 ? std::to_string(hours) + " h " : std::string()) +
                   std::to_string(minutes) + " min";
        }
        default:
            return std::nullopt;
    }
}

std::string blockedMessage(std::string_view hostPort) {
    return "FTE's server at " + std::string(hostPort) + " has blocked this address for 24 hours";
}

std::string fteSilenceCauses() {
    return "FTE's server sends nothing for a wrong password, for a form of the request it "
           "ignores (sv_crypt_rcon), or past its rate limit (sv_rconlim)";
}

bool isFteBlockNotice(std::string_view datagram) {
    constexpr std::string_view kNotice{"\xFF\xFF\xFF\xFFnProbable ddos amplification attack"};
    if (!datagram.starts_with(kNotice)) return false;
    // Its line end, and a terminator some builds add; nothing else.
    const auto rest = datagram.substr(kNotice.size());
    return rest.find_first_not_of(std::string_view("\n\0", 2)) == std::string_view::npos;
}

std::string noReplyMessage(std::string_view hostPort, std::string_view name) {
    return "No reply from " + std::string(hostPort) + "; the rest of " + std::string(name) +
           " was not sent.";
}

// The request at the head of the queue, from the moment it is taken until its
// answer, its time-out, the verdict or its failure.
struct Exchange::Request {
    enum class Stage {
        Resolving,
        Pacing,         // waiting for the server's pace to allow it
        Held,           // not yet sent, waiting for Release
        WaitingReply,   // the reply before it may still be coming from its server
        WaitingRoom,    // the socket had no room
        InFlight,       // handed over; the next datagram from the server answers it
        WaitingResend,  // refused once, maybe by the rate limit
        AskingConsent,  // refused twice in the hashed form
    };
    // The plain-form question was asked after FTE's silence, not after refusals.
    bool askedAfterSilence = false;

    RequestId id = 0;
    std::string command;
    std::string password;
    // As the entry writes them, for messages.
    std::string hostPort;
    std::string host;
    std::uint16_t port = 0;
    std::optional<RunId> runId;
    // A name list asked for completion, not a command of the user's.
    std::optional<NameKind> list;
    // The connectionless query for players, not an rcon command.
    bool players = false;
    std::string listPrefix;
    Stage stage = Stage::Resolving;
    std::optional<milliseconds> deadline;
    int lookups = 0;
    int refusals = 0;
    // Hashed copies met with silence by FTE's server, which says nothing to a wrong password.
    int silences = 0;
    // When the silence is read for what it may mean, before the reply time is up.
    std::optional<milliseconds> silenceAt;
    // The status query went to learn what the silence means.
    bool kindAsked = false;
    // FTE's status answer came to it: the silence is FTE's, once what was read with that
    // answer is handled.
    bool fteSilence = false;
    bool queryDue = false;
    // Sent beyond the learned rate, to see whether the limit was raised.
    bool beyondPace = false;
    bool plain = false;
    // As sentAs, for the first plain send: what was read before it answers the hashed form.
    std::uint64_t plainSentAs = 0;
    Address server;
    std::string lastSent;
    // A datagram read once this many had been handed over was read in flight.
    std::uint64_t sentAs = 0;
    // The same for the copy before the latest.
    std::uint64_t earlierSentAs = 0;
    milliseconds sentAt{0};
    milliseconds refusedSentAt{0};
    std::string refusal;
    // The command bound: when the command ends, counted from its first packet; while the
    // server's pace holds it back, what is left of the bound instead.
    std::optional<milliseconds> endsBy;
    std::optional<milliseconds> boundLeft;

    // `at`, or the command's end if that comes first.
    milliseconds bounded(milliseconds at) const { return endsBy ? std::min(at, *endsBy) : at; }
};

struct Exchange::Run {
    RunId id = 0;
    std::string name;
    std::size_t linesTaken = 0;
    std::optional<std::string> pending;
    RequestId pendingId = 0;
    bool asked = false;
    int silentInRow = 0;
    std::string silentHostPort;
    // The line whose password change left the entry unusable.
    std::optional<std::size_t> entryBrokenAfter;
};

// What Telvo knows of one server (address and port) for the life of the machine.
struct Exchange::ServerState {
    enum class Form { HashedUnconfirmed, HashedAccepted, Plain };
    Form form = Form::HashedUnconfirmed;
    bool plainAnswered = false;
    // The user said no to the plain form after FTE's silence: it is not asked again.
    bool silenceDeclined = false;
    Pace pace;
};

// What one server (address and port) gave for completion.
struct Exchange::ServerNames {
    bool commandsAsked = false;
    // The beginnings of the variables asked for.
    std::vector<std::string> variablesAsked;
    NameSet commands;
    NameSet variables;
    // The bytes of its list answers read so far.
    std::size_t listBytes = 0;
    // Past kMaxServerNames or kMaxServerListBytes: nothing more is asked or kept.
    bool full = false;
    // The entries' host:port texts told its names; each is told what comes later too.
    std::set<std::string> toldTo;
};

namespace {

// A prefix asked before covers every longer one.
bool covered(const std::vector<std::string>& asked, std::string_view prefix) {
    return std::any_of(asked.begin(), asked.end(), [&](const std::string& earlier) {
        return startsWithoutCase(prefix, earlier);
    });
}

}  // namespace

struct Exchange::Completion {
    // What an entry's host:port text has had queued for it.
    struct Asked {
        bool commands = false;
        std::vector<std::string> variables;
    };
    // Name lists to ask for, after the commands and the runs.
    std::list<ListAsk> lists;
    std::map<std::string, Asked> askedFor;
    std::map<Address, ServerNames> servers;
};

// A reply that may still be coming from its server.
struct Exchange::Trailing {
    enum class Kind {
        Reply,     // answered; more of it may follow
        Late,      // not answered in time; an answer now is its late one, shown
        Dropping,  // past its bound, or late with one: what comes is dropped
    };
    Kind kind = Kind::Reply;
    RequestId id = 0;
    Address server;
    std::optional<RunId> runId;
    std::optional<NameKind> list;
    std::string hostPort;
    // It has ended once nothing more came by then.
    milliseconds until{0};
    // The command bound, for a reply.
    std::optional<milliseconds> endsBy;
    // Dropping ends by then even if its server never stops: nothing would ever go again.
    milliseconds dropEnds{0};

    Trailing(Kind kind, const Request& request)
        : kind(kind),
          id(request.id),
          server(request.server),
          runId(request.runId),
          list(request.list),
          hostPort(request.hostPort),
          endsBy(request.endsBy) {}

    milliseconds due() const {
        return kind == Kind::Reply && endsBy ? std::min(until, *endsBy) : until;
    }
};

Exchange::Exchange(ExchangeSettings settings) : settings_(settings) {}
Exchange::~Exchange() = default;

void Exchange::setEntry(std::string entry) {
    entry_ = std::move(entry);
}

void Exchange::recall(Address address, const ServerRecord& record, Now now) {
    servers_[address].pace.recall(record, now);
}

std::map<Address, ServerRecord> Exchange::records(Now now) const {
    std::map<Address, ServerRecord> records;
    for (const auto& [address, server] : servers_)
        if (auto record = server.pace.record(now))
            records.emplace_hint(records.end(), address, std::move(*record));
    return records;
}

bool Exchange::pacing() const {
    return current_ && current_->stage == Request::Stage::Pacing;
}

bool Exchange::idle() const {
    return !current_ && typed_.empty() && playersAsked_.empty() && runs_.empty() &&
           (!completion_ || completion_->lists.empty()) &&
           (!trailing_ || trailing_->kind != Trailing::Kind::Reply || trailing_->list);
}

Outcomes Exchange::handle(Event event, Now now) {
    now_ = now;
    Outcomes out;
    std::visit([&](auto& happened) { on(happened, out); }, event);
    return out;
}

std::optional<RequestId> Exchange::openRequest() const {
    return current_ ? std::optional(current_->id) : std::nullopt;
}

std::optional<milliseconds> Exchange::expiry() const {
    auto at = current_ ? current_->deadline : std::nullopt;
    if (trailing_) at = std::min(at.value_or(trailing_->due()), trailing_->due());
    return at;
}

Outcomes Exchange::handleExpiry(Now now) {
    now_ = now;
    Outcomes out;
    // What was read before the time came is handled first: a reply read just
    // before its deadline still answers, a reply read during a resend wait
    // still saves the resend.
    const auto due = [&] {
        return (current_ && current_->deadline && *current_->deadline <= now.steady) ||
               (trailing_ && trailing_->due() <= now.steady);
    };
    deliverQueuedWhile(due, out);
    if (trailing_ && trailing_->due() <= now.steady) trailingDue(out);
    if (!current_ || !current_->deadline || *current_->deadline > now.steady) return out;
    current_->deadline.reset();
    switch (current_->stage) {
        case Request::Stage::Pacing:
            sendWhenAllowed(out);
            break;
        case Request::Stage::WaitingResend:
            if (pastBound(*current_))
                noReply(out);
            else
                sendWhenAllowed(out);
            break;
        case Request::Stage::InFlight:
            if (current_->silenceAt && *current_->silenceAt <= now.steady) {
                silence(out);
                // Its reply time may be up as well.
                if (current_ && current_->stage == Request::Stage::InFlight && current_->deadline &&
                    *current_->deadline <= now.steady)
                    noReply(out);
            } else {
                noReply(out);
            }
            break;
        case Request::Stage::WaitingRoom:
            noReply(out);
            break;
        default:
            break;
    }
    return out;
}

// ---- The intake

template <typename Still>
void Exchange::deliverQueuedWhile(Still still, Outcomes& out) {
    while (!queued_.empty() && still()) {
        auto more = deliverNext(now_);
        out.insert(out.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
}

void Exchange::receive(std::string_view bytes, Address from) {
    if (!lastDestination_ || *lastDestination_ != from) return;
    // No UDP datagram is this big; the bound holds whatever a caller hands in.
    if (bytes.size() > kMaxQueuedDatagramBytes) {
        ++dropped_;
        return;
    }
    while (!queued_.empty() && queuedBytes_ + bytes.size() > kMaxQueuedDatagramBytes) {
        queuedBytes_ -= queued_.front().bytes.size();
        queued_.pop_front();
        ++dropped_;
    }
    queued_.push_back(Queued{std::string(bytes), from, left_});
    queuedBytes_ += bytes.size();
}

Outcomes Exchange::deliverNext(Now now) {
    now_ = now;
    Outcomes out;
    if (queued_.empty()) return out;
    const auto datagram = std::move(queued_.front());
    queued_.pop_front();
    queuedBytes_ -= datagram.bytes.size();
    // Tested again: a request to another server may have left since it arrived.
    if (lastDestination_ && *lastDestination_ == datagram.from) {
        // A reply mostly brings four together: its lines, the answer, its end, and the next
        // line asked for. Room for them at once, not grown by copies, as a fleet has a reply
        // per server.
        out.reserve(4);
        handleDatagram(datagram, out);
    }
    // Read with the status answer, the command's own answer may come after it.
    if (queued_.empty() && current_ && current_->fteSilence &&
        current_->stage == Request::Stage::InFlight)
        fteSilent(out);
    if (queued_.empty() && dropped_ > 0) out.push_back(Dropped{std::exchange(dropped_, 0)});
    return out;
}

// ---- Commands and runs

void Exchange::on(Typed& typed, Outcomes& out) {
    if (ended_) return;
    const auto entry = splitServerEntry(entry_, settings_.passwordEnd);
    if (!entry.usable) return;
    if (auto checked = checkedPort(entry, typed.command);
        std::holds_alternative<Failure>(checked)) {
        out.push_back(Rejected{std::get<Failure>(std::move(checked))});
        return;
    }
    typed.id = named(typed.id);
    typed_.push_back(std::move(typed));
    advance(out);
}

void Exchange::on(StartRun& start, Outcomes& out) {
    if (ended_) {
        out.push_back(RunFinished{start.run, RunEnd::PasswordRefused, 0});
        return;
    }
    auto& run = runs_.emplace_back();
    run.id = start.run;
    run.name = std::move(start.name);
    advance(out);
}

void Exchange::on(Line& line, Outcomes& out) {
    if (runs_.empty() || runs_.front().id != line.run || !runs_.front().asked) return;
    auto& run = runs_.front();
    run.asked = false;
    run.pending = std::move(line.text);
    run.pendingId = named(line.id);
    advance(out);
}

void Exchange::on(RunEnded& ended, Outcomes& out) {
    if (runs_.empty() || runs_.front().id != ended.run) return;
    if (ended.error)
        failRun(std::move(*ended.error), out);
    else
        finishRun(RunEnd::Completed, out);
    advance(out);
}

void Exchange::on(StopRuns&, Outcomes& out) {
    for (const auto& run : runs_)
        out.push_back(RunFinished{run.id, RunEnd::Stopped, run.linesTaken});
    runs_.clear();
}

void Exchange::on(AskNames& ask, Outcomes& out) {
    if (ended_) return;
    const auto entry = splitServerEntry(entry_, settings_.passwordEnd);
    if (!entry.usable) return;
    if (!completion_) completion_ = std::make_unique<Completion>();
    auto& asked = completion_->askedFor[entry.host + ":" + entry.portText];
    const auto before = completion_->lists.size();
    if (!std::exchange(asked.commands, true))
        completion_->lists.push_back(ListAsk{NameKind::Commands, {}});
    if (variablePrefixAskable(ask.prefix) && !covered(asked.variables, ask.prefix)) {
        asked.variables.push_back(ask.prefix);
        completion_->lists.push_back(ListAsk{NameKind::Variables, std::move(ask.prefix)});
    }
    if (completion_->lists.size() > before) advance(out);
}

void Exchange::on(AskPlayers& ask, Outcomes& out) {
    if (ended_ || !splitServerEntry(entry_, settings_.passwordEnd).usable) return;
    playersAsked_.push_back(named(ask.id));
    advance(out);
}

void Exchange::on(Hold&, Outcomes&) {
    held_ = true;
}

void Exchange::on(Release&, Outcomes& out) {
    held_ = false;
    if (current_ && current_->stage == Request::Stage::Held) sendWhenAllowed(out);
    advance(out);
}

// Takes requests off the queue until one is under way: typed commands first,
// then the lines of the runs, each asked for as it is wanted, then the name lists.
void Exchange::advance(Outcomes& out) {
    while (!current_ && !ended_ && !held_) {
        if (!typed_.empty()) {
            auto typed = std::move(typed_.front());
            typed_.pop_front();
            begin(std::move(typed.command), typed.id, nullptr, out);
        } else if (!playersAsked_.empty()) {
            const auto id = playersAsked_.front();
            playersAsked_.pop_front();
            begin(std::string(kStatusCommand), id, nullptr, out, nullptr, true);
        } else if (!runs_.empty()) {
            auto& run = runs_.front();
            if (run.pending) {
                takeRunLine(run, out);
            } else {
                if (!run.asked) {
                    run.asked = true;
                    out.push_back(NeedLine{run.id});
                }
                return;
            }
        } else if (completion_ && !completion_->lists.empty()) {
            const auto list = std::move(completion_->lists.front());
            completion_->lists.pop_front();
            auto command = list.kind == NameKind::Commands ? std::string(kCommandListRequest)
                                                           : variableListRequest(list.prefix);
            begin(std::move(command), named(0), nullptr, out, &list);
        } else {
            return;
        }
    }
}

void Exchange::takeRunLine(Run& run, Outcomes& out) {
    auto line = std::move(*run.pending);
    run.pending.reset();
    // Said only when something was left to send.
    if (run.silentInRow >= kSilentRequestsToStopRun) {
        failRun({.kind = FailureKind::RunSilent, .hostPort = run.silentHostPort, .run = run.name},
                out);
        return;
    }
    if (run.entryBrokenAfter && !splitServerEntry(entry_, settings_.passwordEnd).usable) {
        failRun(
            {.kind = FailureKind::EntryUnusable, .line = *run.entryBrokenAfter, .run = run.name},
            out);
        return;
    }
    ++run.linesTaken;
    begin(std::move(line), run.pendingId, &run, out);
}

RequestId Exchange::named(RequestId id) {
    return id != 0 ? id : nextMachineId_++;
}

void Exchange::finishRun(RunEnd end, Outcomes& out) {
    out.push_back(RunFinished{runs_.front().id, end, runs_.front().linesTaken});
    runs_.pop_front();
}

void Exchange::failRun(Failure failure, Outcomes& out, std::optional<std::string> command,
                       RequestId id) {
    out.push_back(Failed{std::move(failure), runs_.front().id, std::move(command), id});
    finishRun(RunEnd::Failed, out);
}

Exchange::Run* Exchange::runOf(const Request& request) {
    if (!request.runId || runs_.empty() || runs_.front().id != *request.runId) return nullptr;
    return &runs_.front();
}

// The checks and the password change happen as the request is built, so a
// refused command changes nothing.
void Exchange::begin(std::string command, RequestId id, Run* run, Outcomes& out,
                     const ListAsk* list, bool players) {
    const auto entry = splitServerEntry(entry_, settings_.passwordEnd);
    if (!entry.usable) return;
    auto checked = checkedPort(entry, command);
    if (auto* failure = std::get_if<Failure>(&checked)) {
        if (list)
            return;
        else if (run)
            failRun(std::move(*failure), out, std::move(command), id);
        else
            out.push_back(Failed{std::move(*failure), std::nullopt, std::move(command), id});
        return;
    }
    if (const auto rewritten =
            players ? std::nullopt : rewriteServerEntry(command, entry.host, entry.portText)) {
        entry_ = *rewritten;
        out.push_back(EntryChanged{entry_});
        if (run && !splitServerEntry(entry_, settings_.passwordEnd).usable)
            run->entryBrokenAfter = run->linesTaken;
    }

    current_ = std::make_unique<Request>();
    current_->id = id;
    current_->command = std::move(command);
    current_->password = entry.password;
    current_->hostPort.append(entry.host).append(":").append(entry.portText);
    current_->host = entry.host;
    current_->port = std::get<std::uint16_t>(checked);
    if (run) current_->runId = run->id;
    if (list) {
        current_->list = list->kind;
        current_->listPrefix = list->prefix;
    }
    current_->players = players;
    current_->boundLeft = settings_.commandBound;

    if (const auto ip = numericAddress(entry.host)) {
        addressKnown(*ip, out);
        return;
    }
    current_->lookups = 1;
    out.push_back(Resolve{entry.host});
}

void Exchange::on(Resolved& resolved, Outcomes& out) {
    if (!current_ || current_->stage != Request::Stage::Resolving) return;
    if (resolved.ip) {
        addressKnown(*resolved.ip, out);
    } else if (current_->lookups < 2) {
        // A failed lookup is tried once more.
        ++current_->lookups;
        out.push_back(Resolve{current_->host});
    } else {
        requestFailed({.kind = FailureKind::AddressNotFound}, out);
    }
}

// The request is not sent; a run goes on with its next line.
void Exchange::requestFailed(Failure failure, Outcomes& out) {
    const auto request = std::move(current_);
    if (!request->list)
        out.push_back(
            Failed{std::move(failure), request->runId, std::move(request->command), request->id});
    advance(out);
}

// A name list ends without a word: completion is a help, never a failure.
void Exchange::dropList(Outcomes& out) {
    current_.reset();
    advance(out);
}

// A server is asked for each list once, whatever entry named it; an entry that names
// it anew is told what it gave.
bool Exchange::listAskedBefore(Outcomes& out) {
    auto& server = completion_->servers[current_->server];
    if (!server.full) {
        if (*current_->list == NameKind::Commands) {
            if (!std::exchange(server.commandsAsked, true)) return false;
        } else if (!covered(server.variablesAsked, current_->listPrefix)) {
            server.variablesAsked.push_back(current_->listPrefix);
            return false;
        }
    }
    if (server.toldTo.insert(current_->hostPort).second &&
        (!server.commands.empty() || !server.variables.empty()))
        tellNames(server, current_->server, current_->hostPort, out);
    dropList(out);
    return true;
}

void Exchange::tellNames(const ServerNames& server, Address address, const std::string& hostPort,
                         Outcomes& out) {
    out.push_back(Names{address, hostPort, server.commands.sorted(), server.variables.sorted()});
}

void Exchange::takeNames(const std::string& bytes, Outcomes& out) {
    const auto& listing = *trailing_;
    auto& server = completion_->servers[listing.server];
    if (server.full) return;
    server.listBytes += bytes.size();
    if (server.listBytes > kMaxServerListBytes) {
        server.full = true;
        stopList();
        return;
    }
    const auto reply = replyToLines(bytes);
    auto names = namesInList(*listing.list, {reply.lines.begin(), reply.lines.end()});
    const auto room = kMaxServerNames - server.commands.size() - server.variables.size();
    if (names.size() >= room) {
        names.resize(room);
        server.full = true;
    }
    const bool commands = *listing.list == NameKind::Commands;
    auto added = (commands ? server.commands : server.variables).add(std::move(names));
    server.toldTo.insert(listing.hostPort);
    if (!added.empty()) {
        for (const auto& hostPort : server.toldTo) {
            Names told{listing.server, hostPort, {}, {}};
            (commands ? told.commands : told.variables) = added;
            out.push_back(std::move(told));
        }
    }
    if (server.full) stopList();
}

// What more the list brings is dropped, until its server is quiet: a server that floods
// names holds back the next command no longer than a reply that went unanswered would.
void Exchange::stopList() {
    auto& reply = *trailing_;
    reply.kind = Trailing::Kind::Dropping;
    reply.dropEnds = now_.steady + std::max(settings_.lateReplyGrace, settings_.replyTimeout);
}

void Exchange::addressKnown(std::uint32_t ip, Outcomes& out) {
    if (ip == 0) {
        requestFailed({.kind = FailureKind::NullAddress}, out);
        return;
    }
    current_->server = Address{ip, current_->port};
    if (current_->list && listAskedBefore(out)) return;
    if (const auto until = servers_[current_->server].pace.blockedUntil();
        until && *until > now_.steady) {
        requestBlocked(out);
        return;
    }
    // The players' answer tells the kind itself.
    current_->queryDue =
        !current_->players && servers_[current_->server].pace.queryDue(now_.steady);
    sendWhenAllowed(out);
}

void Exchange::sendWhenAllowed(Outcomes& out) {
    auto& request = *current_;
    auto& server = servers_[request.server];
    // A request looked up or paced during a hold is new; one sent already may go again.
    if (held_ && request.lastSent.empty()) {
        request.stage = Request::Stage::Held;
        request.deadline.reset();
        return;
    }
    if (waitsForReply(request)) {
        request.stage = Request::Stage::WaitingReply;
        request.deadline.reset();
        return;
    }
    if (const auto until =
            server.pace.heldBackUntil(now_.steady, request.queryDue || request.players)) {
        request.stage = Request::Stage::Pacing;
        request.deadline = *until;
        pauseBound(request);
        return;
    }
    if (!claimed(request, request.queryDue, out)) return;
    if (request.queryDue) {
        request.queryDue = false;
        transmit(std::string(kStatusQuery), out);
        sendWhenAllowed(out);
        return;
    }
    if (request.players) {
        request.lastSent = kPlayersQuery;
        transmit(std::string(kPlayersQuery), out);
        return;
    }
    request.beyondPace = server.pace.probe(now_.steady);
    request.plain = server.form == ServerState::Form::Plain;
    auto bytes = request.plain ? buildRequest(request.password, request.command)
                               : hashedRequest(request.password, request.command);
    request.lastSent = bytes;
    transmit(std::move(bytes), out);
}

std::optional<SharedPace::Claim> Exchange::claimShared(Address address) {
    auto& pace = servers_[address].pace;
    // One known to be another's is not FTE's: its packets need no count, and a fleet's or a
    // long file's go at full speed.
    if (!settings_.sharedPace || pace.kind() == ServerKind::NotFte) return std::nullopt;
    auto claim = settings_.sharedPace->claim(address, true, now_.wallMs());
    pace.shared(claim.record, now_);
    return claim;
}

// The packet is counted where every run counts, or it waits for what the others sent.
bool Exchange::claimed(Request& request, bool query, Outcomes& out) {
    const auto claim = claimShared(request.server);
    auto& pace = servers_[request.server].pace;
    if (claim && claim->granted && !query && !request.queryDue && pace.queryDue(now_.steady)) {
        // The others' packets near twelve: this one goes as the status query, and the
        // request is counted again after it.
        request.queryDue = true;
        return true;
    }
    if (!claim || claim->granted) return true;
    if (const auto until = pace.blockedUntil(); until && *until > now_.steady) {
        requestBlocked(out);
        return false;
    }
    request.stage = Request::Stage::Pacing;
    // Told by the count the others keep; a little later if it disagrees by its rounding.
    request.deadline = pace.heldBackUntil(now_.steady, query).value_or(now_.steady + kRateWindow);
    pauseBound(request);
    return false;
}

// The server blocks this address: the request is not sent, and a run stops there.
void Exchange::requestBlocked(Outcomes& out) {
    const auto request = std::move(current_);
    const auto until = servers_[request->server].pace.blockedUntil().value_or(now_.steady);
    const auto minutes = (std::max(milliseconds{0}, until - now_.steady).count() + 59'999) / 60'000;
    Failure failure{.kind = FailureKind::ServerBlocked,
                    .count = static_cast<std::size_t>(minutes),
                    .hostPort = request->hostPort};
    if (!request->list) {
        auto* run = runOf(*request);
        out.push_back(
            Failed{std::move(failure), request->runId, std::move(request->command), request->id});
        if (run) finishRun(RunEnd::Failed, out);
    }
    advance(out);
}

std::string Exchange::hashedRequest(const std::string& password, const std::string& command) const {
    if (settings_.hashedRequests)
        return settings_.hashedRequests->build(password, command, now_.unixSeconds);
    return buildHashedRequest(password, command, now_.unixSeconds);
}

void Exchange::transmit(std::string bytes, Outcomes& out) {
    auto& request = *current_;
    auto& pace = servers_[request.server].pace;
    startBound(request);
    const bool isRequest = bytes != kStatusQuery;
    if (!isRequest) lastQueryTo_ = request.server;
    if (isRequest) {
        if (request.players)
            pace.querySent(now_.steady);
        else
            pace.requestSent(now_.steady);
        request.stage = Request::Stage::InFlight;
        request.deadline = request.bounded(now_.steady + settings_.replyTimeout);
        request.sentAt = now_.steady;
        request.silenceAt.reset();
        if (silenceMayMean(request)) {
            // At most half the reply time, for the status answer to come before it is up;
            // and a third of the bound each for two hashed copies, the last for the plain form.
            auto wait = settings_.replyTimeout / 2;
            if (settings_.commandBound) wait = std::min(wait, *settings_.commandBound / 3);
            request.silenceAt = request.bounded(now_.steady + wait);
            request.deadline = std::min(*request.deadline, *request.silenceAt);
        }
    } else {
        pace.querySent(now_.steady);
    }
    // Another server's reply is no longer read once a packet goes elsewhere.
    if (trailing_ && trailing_->server != request.server) {
        if (trailing_->kind == Trailing::Kind::Reply && !trailing_->list)
            out.push_back(ReplyEnded{trailing_->server, trailing_->id, false});
        trailing_.reset();
    }
    lastDestination_ = request.server;
    ++sends_;
    if (!settings_.sendsConfirmed) left_ = sends_;
    if (isRequest) request.earlierSentAs = std::exchange(request.sentAs, sends_);
    if (isRequest && request.plain && request.plainSentAs == 0) request.plainSentAs = sends_;
    out.push_back(Send{std::move(bytes), request.server});
}

// The bound runs from the command's first packet: a wait for the server's pace is not the
// server's slowness, and may be longer than the bound itself.
void Exchange::startBound(Request& request) {
    if (request.endsBy || !request.boundLeft) return;
    request.endsBy = now_.steady + *request.boundLeft;
    request.boundLeft.reset();
}

void Exchange::pauseBound(Request& request) {
    if (!request.endsBy) return;
    request.boundLeft = std::max(milliseconds{0}, *request.endsBy - now_.steady);
    request.endsBy.reset();
}

bool Exchange::pastBound(const Request& request) const {
    return request.endsBy && *request.endsBy <= now_.steady;
}

void Exchange::on(SendBlocked& blocked, Outcomes&) {
    // A status query that found no room is asked again with the next request, and no answer
    // is awaited: also when the request it went with has ended since, without a reply.
    if (blocked.bytes == kStatusQuery) {
        if (lastQueryTo_) servers_[*lastQueryTo_].pace.queryBlocked();
        return;
    }
    if (!current_) return;
    if (current_->stage != Request::Stage::InFlight || blocked.bytes != current_->lastSent) return;
    current_->stage = Request::Stage::WaitingRoom;
    // A full socket is this side's trouble, yet the bound holds for it too.
    current_->deadline = current_->endsBy;
}

void Exchange::on(Sent&, Outcomes&) {
    left_ = sends_;
}

void Exchange::on(Writable&, Outcomes& out) {
    if (!current_ || current_->stage != Request::Stage::WaitingRoom) return;
    // Counted again: the server sees this one, not the one that found no room.
    transmit(current_->lastSent, out);
}

// ---- Replies

bool Exchange::inFlightTo(Address from) const {
    return current_ && current_->server == from;
}

void Exchange::handleDatagram(const Queued& datagram, Outcomes& out) {
    const auto& bytes = datagram.bytes;
    if (isFteBlockNotice(bytes)) {
        blockedBy(datagram.from, out);
        return;
    }
    // The players' answer is a status answer too: it tells the kind, and answers.
    if (inFlightTo(datagram.from) && current_->players &&
        current_->stage == Request::Stage::InFlight &&
        datagram.readAfterSends >= current_->sentAs) {
        takeStatusAnswer(bytes, datagram.from);
        ran(bytes, out);
        return;
    }
    if (takeStatusAnswer(bytes, datagram.from)) {
        // Asked for what a silence means: FTE's says nothing to what it won't take.
        if (inFlightTo(datagram.from) && current_->kindAsked &&
            current_->stage == Request::Stage::InFlight) {
            current_->kindAsked = false;
            current_->fteSilence = servers_[datagram.from].pace.kind() == ServerKind::Fte;
            return;
        }
        // A request held back for FTE's pace goes by the server's own now.
        if (inFlightTo(datagram.from) && current_->stage == Request::Stage::Pacing) {
            current_->deadline.reset();
            sendWhenAllowed(out);
        }
        return;
    }
    if (inFlightTo(datagram.from)) {
        const auto stage = current_->stage;
        // Only what was read after the request left can be its answer.
        if (stage == Request::Stage::InFlight && datagram.readAfterSends >= current_->sentAs) {
            answer(bytes, out);
            return;
        }
        // The command ran after all.
        if (answersAnEarlierCopy(*current_, datagram) && !isRefusal(bytes)) {
            if (current_->plainSentAs == 0 || datagram.readAfterSends < current_->plainSentAs)
                servers_[current_->server].form = ServerState::Form::HashedAccepted;
            ran(bytes, out);
            return;
        }
    }
    if (trailing_ && trailing_->server == datagram.from) {
        moreOfReply(bytes, out);
        return;
    }
    output(bytes, datagram.from, out);
}

// Something other than a refusal, read once a copy that went unanswered had left, is that
// copy's answer: after a refusal; while the question after FTE's silence is open; or after
// a silence, before the next copy left (or while it waits for room).
bool Exchange::answersAnEarlierCopy(const Request& request, const Queued& datagram) {
    if (!request.refusal.empty()) return true;
    if (request.askedAfterSilence && datagram.readAfterSends >= request.sentAs) return true;
    return request.silences > 0 && request.earlierSentAs > 0 &&
           datagram.readAfterSends >= request.earlierSentAs &&
           (request.stage == Request::Stage::WaitingRoom ||
            datagram.readAfterSends < request.sentAs);
}

// The status answer is known by what it holds, whenever it comes, and never shown.
bool Exchange::takeStatusAnswer(const std::string& bytes, Address from) {
    const auto found = servers_.find(from);
    if (found == servers_.end() || !found->second.pace.awaitsStatus()) return false;
    const auto version = serverInfoValue(bytes, "*version");
    if (!version) return false;
    const auto kind = version->starts_with("FTE") ? ServerKind::Fte : ServerKind::NotFte;
    found->second.pace.statusAnswered(kind);
    if (settings_.sharedPace) settings_.sharedPace->learned(from, kind);
    return true;
}

void Exchange::answer(const std::string& bytes, Outcomes& out) {
    if (isRefusal(bytes)) {
        refusal(bytes, out);
        return;
    }
    auto& request = *current_;
    auto& server = servers_[request.server];
    if (request.plain)
        server.plainAnswered = true;
    else
        server.form = ServerState::Form::HashedAccepted;
    // Refused, then accepted past the window: that refusal was the rate limit.
    if (request.refusals > 0) server.pace.rateRefused(request.refusedSentAt, now_.steady);
    server.pace.accepted(request.sentAt, request.refusals == 0 && request.beyondPace);
    ran(bytes, out);
}

// The request in flight is done: the command ran, and this is what it printed.
void Exchange::ran(const std::string& bytes, Outcomes& out) {
    if (auto* run = runOf(*current_)) run->silentInRow = 0;
    // Answered while held back for the pace: the clock runs again.
    startBound(*current_);
    const auto request = std::move(current_);
    follow(*request, bytes, out);
    advance(out);
}

// The answer is the first datagram of the reply; the next request to the server waits for
// the rest of it.
void Exchange::follow(const Request& request, const std::string& bytes, Outcomes& out) {
    if (!request.list) {
        output(bytes, request.server, out, request.id);
        out.push_back(Answered{request.server, request.id});
        // The common reply is whole in its one datagram: nothing is kept to follow it.
        if (bytes.size() < kReplyMayContinue) {
            out.push_back(ReplyEnded{request.server, request.id, false});
            return;
        }
    }
    trailing_ = std::make_unique<Trailing>(Trailing::Kind::Reply, request);
    if (request.list) takeNames(bytes, out);
    settle(bytes, out);
}

bool Exchange::waitsForReply(const Request& request) const {
    return trailing_ && trailing_->server == request.server;
}

// A datagram of the trailing reply: a short one is its last.
void Exchange::moreOfReply(const std::string& bytes, Outcomes& out) {
    auto& reply = *trailing_;
    const auto quietEnd = now_.steady + settings_.replyQuiet;
    switch (reply.kind) {
        case Trailing::Kind::Dropping:
            reply.until = std::min(std::max(reply.until, quietEnd), reply.dropEnds);
            // A flood that outlasts the drop: the drop is over all the same.
            if (reply.until <= now_.steady) trailingDue(out);
            return;
        case Trailing::Kind::Late:
            if (!runs_.empty() && reply.runId == runs_.front().id) runs_.front().silentInRow = 0;
            output(bytes, reply.server, out, reply.id);
            break;
        case Trailing::Kind::Reply:
            if (reply.list)
                takeNames(bytes, out);
            else
                output(bytes, reply.server, out, reply.id);
            break;
    }
    settle(bytes, out);
}

void Exchange::settle(const std::string& bytes, Outcomes& out) {
    auto& reply = *trailing_;
    if (bytes.size() < kReplyMayContinue) {
        endTrailing(out);
        return;
    }
    const auto quietEnd = now_.steady + settings_.replyQuiet;
    reply.until = reply.kind == Trailing::Kind::Late ? std::max(reply.until, quietEnd) : quietEnd;
}

void Exchange::trailingDue(Outcomes& out) {
    const auto& reply = *trailing_;
    endTrailing(out,
                reply.kind == Trailing::Kind::Reply && reply.endsBy && *reply.endsBy < reply.until);
}

// The reply has ended, or was cut at its bound: then what more comes of it is dropped until
// its server is quiet.
void Exchange::endTrailing(Outcomes& out, bool cut) {
    auto& reply = *trailing_;
    if (reply.kind == Trailing::Kind::Reply && !reply.list)
        out.push_back(ReplyEnded{reply.server, reply.id, cut});
    if (cut) {
        reply.kind = Trailing::Kind::Dropping;
        reply.dropEnds = now_.steady + settings_.commandBound.value_or(settings_.lateReplyGrace);
        reply.until = std::min(now_.steady + settings_.replyQuiet, reply.dropEnds);
        return;
    }
    trailing_.reset();
    if (current_ && current_->stage == Request::Stage::WaitingReply) sendWhenAllowed(out);
}

// A refusal may be the server's rate limit: past its window the same request
// goes again. The plain form is a last resort, never after a hashed answer.
void Exchange::refusal(const std::string& bytes, Outcomes& out) {
    auto& request = *current_;
    // A list may meet the rate limit like any request, but never asks or ends anything.
    if (request.list &&
        (request.refusals > 0 || (request.plain && !servers_[request.server].plainAnswered))) {
        dropList(out);
        return;
    }
    // The first plain request comes right after the hashed one was refused past the rate
    // window: a refusal now is the verdict, and no second plain copy of the password goes
    // to a server that logs it.
    if (request.plain && !servers_[request.server].plainAnswered) {
        passwordRefused(bytes, out);
        return;
    }
    if (request.refusals == 0) {
        request.refusals = 1;
        request.refusedSentAt = request.sentAt;
        request.refusal = bytes;
        request.stage = Request::Stage::WaitingResend;
        request.deadline = request.bounded(now_.steady + kPastRateWindow);
        return;
    }
    if (servers_[request.server].form == ServerState::Form::HashedUnconfirmed) {
        // The command's time ran out before this refusal was handled: nothing is left for a
        // plain copy, so none is asked for.
        if (pastBound(request)) {
            request.stage = Request::Stage::WaitingResend;
            noReply(out);
            return;
        }
        request.stage = Request::Stage::AskingConsent;
        request.deadline.reset();
        // The user's time to answer is not the server's: the bound goes on as it leaves.
        pauseBound(request);
        out.push_back(PlainConsentNeeded{request.server, request.hostPort});
        return;
    }
    passwordRefused(bytes, out);
}

void Exchange::on(PlainConsent& consent, Outcomes& out) {
    const auto asking = [&] {
        return current_ && current_->stage == Request::Stage::AskingConsent &&
               current_->server == consent.server;
    };
    // What was read while the user was asked comes first: a reply there means the
    // command ran, and the answer is moot.
    deliverQueuedWhile(asking, out);
    if (!asking()) return;
    if (!consent.yes) {
        // Silence is no verdict on the password, even after an earlier copy's refusal (which
        // may have been the rate limit): the request goes without a reply.
        if (current_->refusal.empty() || current_->askedAfterSilence) {
            servers_[current_->server].silenceDeclined = true;
            noReply(out);
            return;
        }
        passwordRefused(current_->refusal, out);
        return;
    }
    servers_[current_->server].form = ServerState::Form::Plain;
    current_->refusals = 0;
    current_->silences = 0;
    sendWhenAllowed(out);
}

void Exchange::output(const std::string& bytes, Address from, Outcomes& out, RequestId id) {
    const auto reply = replyToLines(bytes, settings_.maxReplyLines);
    if (reply.lines.empty() && !reply.overflow) return;
    out.push_back(Output{from, {reply.lines.begin(), reply.lines.end()}, reply.overflow, id});
}

void Exchange::passwordRefused(const std::string& refusal, Outcomes& out) {
    const auto server = current_->server;
    // Shown before the request goes: `refusal` may be the request's own copy.
    output(refusal, server, out, current_->id);
    current_.reset();
    trailing_.reset();
    ended_ = true;
    out.push_back(PasswordRefused{server});
    typed_.clear();
    if (completion_) completion_->lists.clear();
    for (const auto& run : runs_)
        out.push_back(RunFinished{run.id, RunEnd::PasswordRefused, run.linesTaken});
    runs_.clear();
}

void Exchange::noReply(Outcomes& out) {
    const bool refused = current_->stage == Request::Stage::WaitingResend;
    const auto request = std::move(current_);
    if (!request->list) {
        const bool fte = servers_[request->server].pace.kind() == ServerKind::Fte;
        out.push_back(NoReply{request->server, request->hostPort, refused, request->id, fte});
        if (auto* run = runOf(*request)) {
            ++run->silentInRow;
            run->silentHostPort = request->hostPort;
        }
    }
    // Its answer may yet come: the next request to the server waits a while for it, so that
    // it is not taken as the next one's.
    if (settings_.lateReplyGrace > milliseconds{0}) {
        const auto kind = request->list || settings_.commandBound ? Trailing::Kind::Dropping
                                                                  : Trailing::Kind::Late;
        trailing_ = std::make_unique<Trailing>(kind, *request);
        trailing_->until = trailing_->dropEnds = now_.steady + settings_.lateReplyGrace;
    }
    advance(out);
}

}  // namespace rcon

namespace rcon {

// A hashed request to a server that has never taken one, whose silence may be FTE's way of
// saying no: to a wrong password, and to the hashed form where it takes only the plain one.
bool Exchange::silenceMayMean(const Request& request) const {
    const auto found = servers_.find(request.server);
    if (found == servers_.end()) return false;
    const auto& server = found->second;
    const auto kind = server.pace.kind();
    // A command of no words (an empty line, a comment) gets no datagram from FTE's server
    // whatever the password: its silence says nothing.
    return !request.list && !request.plain && request.refusals == 0 &&
           server.form == ServerState::Form::HashedUnconfirmed && !server.silenceDeclined &&
           (kind == ServerKind::Fte || (kind == ServerKind::Unknown && !server.pace.queried())) &&
           serverTokenCount(request.command) > 0;
}

// The request met silence for a while. The status query goes first: its answer says whether
// the server is FTE's, and, as that server does one thing at a time, that the command is not
// still running, so that asking once more cannot run it twice. Then FTE's server is asked
// once more, and then the user about the plain form, as after two refusals.
void Exchange::silence(Outcomes& out) {
    auto& request = *current_;
    request.silenceAt.reset();
    request.deadline = request.bounded(request.sentAt + settings_.replyTimeout);
    auto& pace = servers_[request.server].pace;
    if (pace.heldBackUntil(now_.steady, true)) return;
    if (const auto claim = claimShared(request.server); claim && !claim->granted) return;
    request.kindAsked = true;
    transmit(std::string(kStatusQuery), out);
}

void Exchange::fteSilent(Outcomes& out) {
    auto& request = *current_;
    request.fteSilence = false;
    if (request.silences == 0) {
        request.silences = 1;
        sendWhenAllowed(out);
        return;
    }
    request.stage = Request::Stage::AskingConsent;
    request.askedAfterSilence = true;
    request.deadline.reset();
    request.silenceAt.reset();
    pauseBound(request);
    out.push_back(PlainConsentNeeded{request.server, request.hostPort, true});
}

// FTE's server blocks this address: it is kept for every run, and nothing more goes there.
void Exchange::blockedBy(Address server, Outcomes& out) {
    const auto until = now_.steady + kFteBlock;
    auto& pace = servers_[server].pace;
    pace.blocked(until);
    pace.statusAnswered(ServerKind::Fte);
    if (settings_.sharedPace)
        settings_.sharedPace->blocked(server, now_.wallMs() + kFteBlock.count());
    std::string hostPort = formatAddress(server);
    RequestId id = 0;
    // Completion's lists are no one's requests: the block is told all the same.
    if (trailing_ && trailing_->server == server) {
        hostPort = trailing_->hostPort;
        if (!trailing_->list) id = trailing_->id;
        trailing_.reset();
    }
    if (!inFlightTo(server)) {
        out.push_back(Blocked{server, hostPort, id});
        if (current_ && current_->stage == Request::Stage::WaitingReply) sendWhenAllowed(out);
        return;
    }
    const auto request = std::move(current_);
    out.push_back(Blocked{server, request->hostPort, request->list ? 0 : request->id});
    if (runOf(*request)) finishRun(RunEnd::Failed, out);
    advance(out);
}

}  // namespace rcon
