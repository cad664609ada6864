#include "rcon/exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <exception>
#include <utility>

#include "rcon/hashed.hpp"
#include "rcon/port.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"

namespace rcon {

namespace {

constexpr std::string_view kInvalidServerAddress = "Invalid Server Address";
constexpr std::string_view kParseOverflow = "Parse Overflow";
constexpr std::string_view kBadRconPassword = "Bad Rcon Password";

// inet_aton's forms are used without a lookup; 255.255.255.255 is looked up,
// as its value can't be told from inet_addr's failure.
std::optional<std::uint32_t> numericAddress(const std::string& host) {
    if (host.find('\0') != std::string::npos) return std::nullopt;
    in_addr address{};
    if (inet_aton(host.c_str(), &address) == 0 || address.s_addr == INADDR_NONE)
        return std::nullopt;
    return ntohl(address.s_addr);
}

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

bool saysFte(std::string_view statusAnswer) {
    const auto version = serverInfoValue(statusAnswer, "*version");
    return version && version->starts_with("FTE");
}

// The port, once the command is known to fit a request the server keeps whole.
// Throws the error the user sees otherwise.
std::uint16_t checkedPort(const ServerEntry& entry, std::string_view command) {
    const auto port = portNumber(entry.portText);
    checkRequestFits(entry.password, command);
    checkTokenCount(command);
    return port;
}

std::vector<std::string> copyLines(const ReplyLines& reply) {
    return {reply.lines.begin(), reply.lines.end()};
}

}  // namespace

std::string formatAddress(Address address) {
    return std::to_string(address.ip >> 24) + "." + std::to_string((address.ip >> 16) & 0xFF) +
           "." + std::to_string((address.ip >> 8) & 0xFF) + "." +
           std::to_string(address.ip & 0xFF) + ":" + std::to_string(address.port);
}

std::string plainTextQuestion(std::string_view hostPort) {
    return "The server at " + std::string(hostPort) +
           " refused the hashed rcon password.\n\n"
           "If it is set to plain rcon (sv_crypt_rcon 0), Telvo can send the password in plain "
           "text, which anyone on the network path can read.\n\n"
           "Send it in plain text to this server until Telvo closes?";
}

std::string noReplyMessage(std::string_view hostPort, std::string_view fileName) {
    return "No reply from " + std::string(hostPort) + "; the rest of " + std::string(fileName) +
           " was not sent.";
}

std::string entryUnusableMessage(std::size_t lineNumber, std::string_view fileName) {
    return "The server entry is no longer usable after line " + std::to_string(lineNumber) +
           "; the rest of " + std::string(fileName) + " was not sent.";
}

std::string droppedLine(std::size_t count) {
    return "[" + std::to_string(count) + " datagrams dropped]";
}

// The request at the head of the queue, from the moment it is taken until its
// first reply, its time-out or its failure.
struct Exchange::Request {
    enum class Stage {
        Resolving,
        Probing,
        WaitingFteSlot,
        WaitingRoom,
        InFlight,
        WaitingResend,
        Asking,
    };

    std::string command;
    std::string password;
    // As the entry writes them, for messages.
    std::string hostPort;
    std::string host;
    std::uint16_t port = 0;
    // The file run it came from, if any.
    std::optional<std::uint64_t> runId;
    Stage stage = Stage::Resolving;
    // Where a send that found no room resumes.
    Stage resumeStage = Stage::InFlight;
    int lookups = 0;
    int refusals = 0;
    Address server;
    std::string lastSent;
    std::string lastRefusal;
};

struct Exchange::Run {
    std::uint64_t id = 0;
    std::shared_ptr<LineSource> lines;
    std::string fileName;
    std::size_t lineNumber = 0;
    int silentInRow = 0;
    // The line whose password change left the entry unusable.
    std::optional<std::size_t> entryBrokenAfter;
};

// What Telvo knows of one server (address and port) for the life of the program.
struct Exchange::ServerState {
    enum class Form { HashedUnconfirmed, HashedAccepted, Plain };
    Form form = Form::HashedUnconfirmed;
    bool probed = false;
    bool fte = false;
    // The times of the latest sends, at most kFteRequestsPerWindow of them.
    std::deque<milliseconds> sends;
};

Exchange::Exchange(ExchangeSettings settings) : settings_(settings) {}
Exchange::~Exchange() = default;

void Exchange::setEntry(std::string entry) {
    entry_ = std::move(entry);
}

bool Exchange::idle() const {
    return !current_ && typed_.empty() && runs_.empty() && !anyBox();
}

Actions Exchange::handle(Event event, Now now) {
    now_ = now;
    Actions out;
    std::visit([&](auto& happened) { on(happened, out); }, event);
    return out;
}

void Exchange::receive(std::string_view bytes, Address from) {
    if (!accepts(from)) return;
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
    queued_.push_back(Datagram{std::string(bytes), from});
    queuedBytes_ += bytes.size();
}

Actions Exchange::deliverNext(Now now) {
    now_ = now;
    Actions out;
    if (queued_.empty()) return out;
    const auto datagram = std::move(queued_.front());
    queued_.pop_front();
    queuedBytes_ -= datagram.bytes.size();
    // Tested again: a request to another server may have left since it arrived.
    if (accepts(datagram.from)) handleDatagram(datagram.bytes, datagram.from, out);
    if (queued_.empty() && dropped_ > 0) {
        out.push_back(AppendLines{{droppedLine(dropped_)}});
        dropped_ = 0;
    }
    return out;
}

bool Exchange::accepts(Address from) const {
    return lastDestination_ && *lastDestination_ == from;
}

// ---- Commands and runs

void Exchange::on(Typed& typed, Actions& out) {
    if (ending_) return;
    const auto entry = splitServerEntry(entry_);
    if (!entry.usable) return;
    try {
        checkedPort(entry, typed.command);
    } catch (const std::exception& error) {
        showBox(ShowError{error.what()}, out);
        out.push_back(Refused{});
        return;
    }
    typed_.push_back(std::move(typed.command));
    advance(out);
}

void Exchange::on(StartRun& run, Actions& out) {
    if (ending_) return;
    auto& started = runs_.emplace_back();
    started.id = ++runsStarted_;
    started.lines = std::move(run.lines);
    started.fileName = std::move(run.fileName);
    advance(out);
}

void Exchange::on(StopRun&, Actions&) {
    runs_.clear();
}

void Exchange::on(Notice& notice, Actions& out) {
    if (notice.error)
        showBox(ShowError{std::move(notice.text)}, out);
    else
        showBox(ShowMessage{std::move(notice.text)}, out);
}

// Takes requests off the queue until one is under way: typed commands first,
// then the lines of the file runs. Nothing leaves while a box is open.
void Exchange::advance(Actions& out) {
    while (!current_ && !ending_ && !openBox_) {
        if (!typed_.empty()) {
            auto command = std::move(typed_.front());
            typed_.pop_front();
            begin(std::move(command), nullptr, out);
        } else if (!runs_.empty()) {
            takeRunLine(out);
        } else {
            return;
        }
    }
}

void Exchange::takeRunLine(Actions& out) {
    auto& run = runs_.front();
    std::string line;
    try {
        if (!run.lines->next(line)) {
            runs_.pop_front();
            return;
        }
    } catch (const std::exception& error) {
        runs_.pop_front();
        showBox(ShowError{error.what()}, out);
        return;
    }
    if (run.entryBrokenAfter && !splitServerEntry(entry_).usable) {
        stopRun(run, entryUnusableMessage(*run.entryBrokenAfter, run.fileName),
                Topic::EntryUnusable, out);
        return;
    }
    ++run.lineNumber;
    begin(std::move(line), &run, out);
}

void Exchange::stopRun(Run& run, const std::string& message, Topic topic, Actions& out) {
    const auto id = run.id;
    std::erase_if(runs_, [id](const Run& each) { return each.id == id; });
    showBox(ShowMessage{message, topic}, out);
}

Exchange::Run* Exchange::runOf(const Request& request) {
    if (!request.runId || runs_.empty() || runs_.front().id != *request.runId) return nullptr;
    return &runs_.front();
}

// The checks and the password change happen as the request is built, so a
// refused command changes nothing.
void Exchange::begin(std::string command, Run* run, Actions& out) {
    const auto entry = splitServerEntry(entry_);
    if (!entry.usable) return;
    std::uint16_t port = 0;
    try {
        port = checkedPort(entry, command);
    } catch (const std::exception& error) {
        if (run) runs_.pop_front();
        showBox(ShowError{error.what()}, out);
        return;
    }
    if (const auto rewritten = rewriteServerEntry(command, entry.host, entry.portText)) {
        entry_ = *rewritten;
        out.push_back(SetEntry{entry_});
        if (run && !splitServerEntry(entry_).usable) run->entryBrokenAfter = run->lineNumber;
    }

    current_ = std::make_unique<Request>();
    current_->command = std::move(command);
    current_->password = entry.password;
    current_->hostPort.append(entry.host).append(":").append(entry.portText);
    current_->host = entry.host;
    current_->port = port;
    if (run) current_->runId = run->id;

    if (const auto ip = numericAddress(entry.host)) {
        addressKnown(*ip, out);
        return;
    }
    current_->lookups = 1;
    out.push_back(Resolve{entry.host});
}

void Exchange::on(Resolved& resolved, Actions& out) {
    if (!current_ || current_->stage != Request::Stage::Resolving) return;
    if (resolved.ip) {
        addressKnown(*resolved.ip, out);
    } else if (current_->lookups < 2) {
        // A failed lookup is tried once more.
        ++current_->lookups;
        out.push_back(Resolve{current_->host});
    } else {
        invalidAddress(out);
    }
}

void Exchange::invalidAddress(Actions& out) {
    current_.reset();
    showBox(ShowMessage{std::string(kInvalidServerAddress), Topic::InvalidServerAddress}, out);
}

void Exchange::addressKnown(std::uint32_t ip, Actions& out) {
    if (ip == 0) {
        invalidAddress(out);
        return;
    }
    current_->server = Address{ip, current_->port};
    auto& server = servers_[current_->server];
    if (server.probed) {
        sendRequest(out);
        return;
    }
    // Asked once per server, so the pacing of FTE's servers applies from the first request.
    server.probed = true;
    current_->stage = Request::Stage::Probing;
    transmit(std::string(kStatusQuery), out);
    out.push_back(StartTimer{settings_.replyTimeout});
}

void Exchange::sendRequest(Actions& out) {
    auto& request = *current_;
    auto& server = servers_[request.server];
    if (server.fte && server.sends.size() >= kFteRequestsPerWindow &&
        now_.steady - server.sends.front() < kFteWindow) {
        request.stage = Request::Stage::WaitingFteSlot;
        out.push_back(StartTimer{server.sends.front() + kFteWindow - now_.steady});
        return;
    }
    auto bytes = server.form == ServerState::Form::Plain
                     ? buildRequest(request.password, request.command)
                     : buildHashedRequest(request.password, request.command, now_.unixSeconds);
    request.stage = Request::Stage::InFlight;
    transmit(std::move(bytes), out);
    out.push_back(StartTimer{settings_.replyTimeout});
}

void Exchange::transmit(std::string bytes, Actions& out) {
    auto& request = *current_;
    auto& server = servers_[request.server];
    server.sends.push_back(now_.steady);
    if (server.sends.size() > kFteRequestsPerWindow) server.sends.pop_front();
    lastDestination_ = request.server;
    request.lastSent = bytes;
    out.push_back(Send{std::move(bytes), request.server});
}

void Exchange::on(SendBlocked&, Actions& out) {
    if (!current_) return;
    const auto stage = current_->stage;
    if (stage != Request::Stage::InFlight && stage != Request::Stage::Probing) return;
    current_->resumeStage = stage;
    current_->stage = Request::Stage::WaitingRoom;
    out.push_back(StopTimer{});
    out.push_back(WatchWritable{});
}

void Exchange::on(Writable&, Actions& out) {
    if (!current_ || current_->stage != Request::Stage::WaitingRoom) return;
    current_->stage = current_->resumeStage;
    // Counted again: the server sees this one, not the one that found no room.
    transmit(current_->lastSent, out);
    out.push_back(StartTimer{settings_.replyTimeout});
}

// ---- Replies

void Exchange::on(Datagram& datagram, Actions& out) {
    if (accepts(datagram.from)) handleDatagram(datagram.bytes, datagram.from, out);
}

void Exchange::handleDatagram(const std::string& bytes, Address from, Actions& out) {
    if (current_ && current_->server == from) {
        if (current_->stage == Request::Stage::Probing) {
            servers_[from].fte = saysFte(bytes);
            sendRequest(out);
            return;
        }
        if (current_->stage == Request::Stage::InFlight) {
            firstReply(bytes, out);
            return;
        }
    }
    showReply(bytes, out);
}

void Exchange::firstReply(const std::string& bytes, Actions& out) {
    const auto reply = replyToLines(bytes);
    if (!reply.overflow && isBadPasswordReply(bytes)) {
        refusal(bytes, out);
        return;
    }
    auto& server = servers_[current_->server];
    if (server.form == ServerState::Form::HashedUnconfirmed)
        server.form = ServerState::Form::HashedAccepted;
    if (auto* run = runOf(*current_)) run->silentInRow = 0;
    current_.reset();
    out.push_back(StopTimer{});
    appendReply(bytes, out);
    advance(out);
}

// The refusal may be the server's rate limit: once past its window the same
// request goes again. The plain form is only ever sent after the user's yes.
void Exchange::refusal(const std::string& bytes, Actions& out) {
    auto& request = *current_;
    if (request.refusals == 0) {
        request.refusals = 1;
        request.stage = Request::Stage::WaitingResend;
        out.push_back(StartTimer{kPastRateWindow});
        return;
    }
    if (servers_[request.server].form == ServerState::Form::HashedUnconfirmed) {
        request.stage = Request::Stage::Asking;
        request.lastRefusal = bytes;
        out.push_back(StopTimer{});
        showBox(AskPlainText{plainTextQuestion(request.hostPort)}, out);
        return;
    }
    current_.reset();
    appendReply(bytes, out);
    badPassword(out);
}

void Exchange::showReply(const std::string& bytes, Actions& out) {
    appendReply(bytes, out);
    const auto reply = replyToLines(bytes);
    if (!reply.overflow && isBadPasswordReply(bytes)) badPassword(out);
}

void Exchange::appendReply(const std::string& bytes, Actions& out) {
    const auto reply = replyToLines(bytes);
    if (!reply.lines.empty()) out.push_back(AppendLines{copyLines(reply)});
    // One overflow box is enough: while any box is up, the lines alone go on.
    if (reply.overflow && !anyBox())
        showBox(ShowMessage{std::string(kParseOverflow), Topic::ParseOverflow}, out);
}

void Exchange::badPassword(Actions& out) {
    if (ending_) return;
    ending_ = true;
    current_.reset();
    out.push_back(StopTimer{});
    showBox(ShowMessage{std::string(kBadRconPassword), Topic::BadPassword}, out, true);
}

void Exchange::on(TimerFired&, Actions& out) {
    if (!current_ || ending_) return;
    switch (current_->stage) {
        case Request::Stage::Probing:
        case Request::Stage::WaitingResend:
        case Request::Stage::WaitingFteSlot:
            sendRequest(out);
            break;
        case Request::Stage::InFlight:
            noReply(out);
            break;
        default:
            break;
    }
}

void Exchange::noReply(Actions& out) {
    const auto request = std::move(current_);
    out.push_back(NoReply{request->server});
    if (auto* run = runOf(*request); run && ++run->silentInRow >= kSilentRequestsToStopRun) {
        // Said only when something was left to send.
        std::string rest;
        bool more = true;
        try {
            more = run->lines->next(rest);
        } catch (const std::exception&) {
        }
        if (more)
            stopRun(*run, noReplyMessage(request->hostPort, run->fileName), Topic::NoReply, out);
        else
            runs_.pop_front();
    }
    advance(out);
}

// ---- Boxes

void Exchange::showBox(Action box, Actions& out, bool endsProgram) {
    waitingBoxes_.push_back(Box{std::move(box), endsProgram});
    openWaitingBox(out);
}

void Exchange::openWaitingBox(Actions& out) {
    if (openBox_ || waitingBoxes_.empty()) return;
    openBox_ = std::move(waitingBoxes_.front());
    waitingBoxes_.pop_front();
    out.push_back(openBox_->shown);
}

void Exchange::on(BoxClosed& closed, Actions& out) {
    if (!openBox_) return;
    const auto box = std::move(*openBox_);
    openBox_.reset();
    if (box.endsProgram) {
        out.push_back(EndProgram{0});
        return;
    }
    const bool question = std::holds_alternative<AskPlainText>(box.shown);
    if (question && current_ && current_->stage == Request::Stage::Asking && !ending_) {
        if (closed.yes) {
            servers_[current_->server].form = ServerState::Form::Plain;
            current_->refusals = 0;
            sendRequest(out);
        } else {
            const auto refused = std::move(current_->lastRefusal);
            current_.reset();
            appendReply(refused, out);
            badPassword(out);
        }
    }
    openWaitingBox(out);
    advance(out);
}

}  // namespace rcon
