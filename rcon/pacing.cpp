#include "rcon/pacing.hpp"

#include <algorithm>

namespace rcon {

namespace {

// Accepted requests remembered per server, to learn its rate limit from.
constexpr std::size_t kAcceptedKept = 256;
// The longest wait between tries of a higher rate.
constexpr milliseconds kLongestRateProbeInterval{16 * 60'000};

// The wall clock comes to the second only: a recalled packet is taken as sent as late as it
// may have been, and a kept one too, so that it counts a little longer, never less. A packet
// from the future (the clock went back) is taken as sent now; one that surely left before
// FTE's window is none.
std::optional<milliseconds> steadyOf(std::int64_t unixMs, Now now) {
    const auto secondBegan = now.unixSeconds * 1000;
    // Compared before it is subtracted: a time from a damaged record may be any number.
    if (unixMs <= secondBegan - kFteWindow.count()) return std::nullopt;
    return now.steady - milliseconds(std::max<std::int64_t>(0, secondBegan - unixMs));
}

std::int64_t unixMsOf(milliseconds steady, Now now) {
    return now.unixSeconds * 1000 + 999 - (now.steady - steady).count();
}

// How many of `times` came after `start`.
std::size_t countSince(const std::vector<milliseconds>& times, milliseconds start) {
    return static_cast<std::size_t>(
        std::count_if(times.begin(), times.end(), [&](milliseconds at) { return at > start; }));
}

// `at` added to the latest times, of which at most `most` are kept.
void keepLatest(std::vector<milliseconds>& times, milliseconds at, std::size_t most) {
    times.push_back(at);
    if (times.size() > most) times.erase(times.begin());
}

}  // namespace

std::size_t packetsInWindow(const ServerRecord& record, std::int64_t nowMs) {
    const auto windowStart = nowMs - kFteWindow.count();
    return static_cast<std::size_t>(
        std::count_if(record.packets.begin(), record.packets.end(),
                      [&](std::int64_t at) { return at > windowStart; }));
}

bool blockedAt(const ServerRecord& record, std::int64_t nowMs) {
    return record.blockedUntil && *record.blockedUntil > nowMs;
}

SharedPace::Claim claimIn(ServerRecord& record, bool capped, std::int64_t nowMs) {
    // What can no longer count goes: the record stays small however long it is kept.
    const auto windowStart = nowMs - kFteWindow.count();
    std::erase_if(record.packets, [&](std::int64_t at) { return at <= windowStart; });
    std::sort(record.packets.begin(), record.packets.end());
    if (record.packets.size() > kFteRequestsPerWindow)
        record.packets.erase(record.packets.begin(), record.packets.end() - kFteRequestsPerWindow);
    if (record.blockedUntil && *record.blockedUntil <= nowMs) record.blockedUntil.reset();
    SharedPace::Claim claim{false, record};
    if (blockedAt(record, nowMs)) return claim;
    if (capped && record.kind != ServerKind::NotFte &&
        record.packets.size() >= kFteRequestsPerWindow)
        return claim;
    claim.granted = true;
    record.packets.push_back(nowMs);
    return claim;
}

SharedPace::Claim PaceInMemory::claim(Address server, bool capped, std::int64_t nowMs) {
    return claimIn(records_[server], capped, nowMs);
}

void PaceInMemory::learned(Address server, ServerKind kind) {
    records_[server].kind = kind;
}

void PaceInMemory::blocked(Address server, std::int64_t untilMs) {
    auto& record = records_[server];
    record.kind = ServerKind::Fte;
    record.blockedUntil = untilMs;
}

void Pace::shared(const ServerRecord& everyone, Now now) {
    if (everyone.kind != ServerKind::Unknown && !statusAnswered_) kind_ = everyone.kind;
    std::vector<milliseconds> times;
    for (const auto unixMs : everyone.packets) {
        // Exact to the millisecond here: the one count holds the times as they were taken.
        const auto age = now.wallMs() - unixMs;
        if (age >= kFteWindow.count()) continue;
        times.push_back(now.steady - milliseconds(std::max<std::int64_t>(0, age)));
    }
    std::sort(times.begin(), times.end());
    const auto kept = std::min(times.size(), kFteRequestsPerWindow);
    packets_.assign(times.end() - static_cast<std::ptrdiff_t>(kept), times.end());
    if (everyone.blockedUntil && *everyone.blockedUntil > now.wallMs())
        blockedUntil_ = now.steady + milliseconds(*everyone.blockedUntil - now.wallMs());
}

void Pace::recall(const ServerRecord& record, Now now) {
    if (record.blockedUntil && *record.blockedUntil > now.wallMs())
        blockedUntil_ = now.steady + milliseconds(*record.blockedUntil - now.wallMs());
    // FTE's is not asked again: its pace is the default anyway. Another kind is asked again
    // once its packets near twelve: a server that became FTE's since was restarted, counts
    // from nothing, and its answer brings the pace back before it could count 15.
    if (record.kind != ServerKind::Unknown && !statusAnswered_) kind_ = record.kind;
    auto times = packets_;
    for (const auto unixMs : record.packets)
        if (const auto at = steadyOf(unixMs, now)) times.push_back(*at);
    std::sort(times.begin(), times.end());
    const auto kept = std::min(times.size(), kFteRequestsPerWindow);
    packets_.assign(times.end() - static_cast<std::ptrdiff_t>(kept), times.end());
}

std::optional<ServerRecord> Pace::record(Now now) const {
    if (sentHere_ == 0) return std::nullopt;
    ServerRecord record{kind_, {}};
    const auto own = std::min(sentHere_, packets_.size());
    for (auto at = packets_.end() - static_cast<std::ptrdiff_t>(own); at != packets_.end(); ++at)
        record.packets.push_back(unixMsOf(*at, now));
    return record;
}

// The version is asked once per server, and only when it matters: FTE's pace, which holds
// until the answer says otherwise, lets a server have twelve packets in 30 s. So the query
// goes with the request that leaves room for just it and that request; fewer packets never
// need it (one command to a fleet of 10,000 is 10,000 packets, not 20,000).
bool Pace::queryDue(milliseconds now) const {
    if (querySent_ || kind_ == ServerKind::Fte) return false;
    return countSince(packets_, now - kFteWindow) + 2 >= kFteRequestsPerWindow;
}

void Pace::statusAnswered(ServerKind kind) {
    kind_ = kind;
    statusAnswered_ = true;
    statusAwaited_ = false;
}

void Pace::queryBlocked() {
    if (!statusAnswered_) querySent_ = false;
    statusAwaited_ = false;
}

std::size_t Pace::requestsInWindow(milliseconds now) const {
    return countSince(requests_, now - kRateWindow);
}

std::optional<milliseconds> Pace::heldBackUntil(milliseconds now, bool query) const {
    std::optional<milliseconds> until;
    const auto later = [&until](milliseconds at) {
        if (!until || at > *until) until = at;
    };
    if (kind_ != ServerKind::NotFte && packets_.size() >= kFteRequestsPerWindow &&
        now - packets_.front() < kFteWindow)
        later(packets_.front() + kFteWindow);
    if (query || !perWindow_) return until;
    // One more than the learned rate, now and then: a limit can be raised.
    const auto allowed = *perWindow_ + (now >= nextProbe_ ? 1 : 0);
    if (requestsInWindow(now) >= allowed) later(*(requests_.end() - allowed) + kRateWindow);
    return until;
}

bool Pace::probe(milliseconds now) {
    if (!perWindow_ || requestsInWindow(now) < *perWindow_) return false;
    nextProbe_ = now + probeInterval_;
    return true;
}

void Pace::packetSent(milliseconds now) {
    keepLatest(packets_, now, kFteRequestsPerWindow);
    sentHere_ = std::min(sentHere_ + 1, kFteRequestsPerWindow);
}

void Pace::querySent(milliseconds now) {
    querySent_ = true;
    statusAwaited_ = true;
    packetSent(now);
}

void Pace::requestSent(milliseconds now) {
    packetSent(now);
    keepLatest(requests_, now, kAcceptedKept);
}

void Pace::accepted(milliseconds sentAt, bool probe) {
    if (probe && perWindow_) ++*perWindow_;
    keepLatest(accepted_, sentAt, kAcceptedKept);
}

void Pace::rateRefused(milliseconds sentAt, milliseconds now) {
    const auto inWindow = std::count_if(accepted_.begin(), accepted_.end(), [&](milliseconds at) {
        return at <= sentAt && sentAt - at < kRateWindow;
    });
    if (perWindow_) probeInterval_ = std::min(probeInterval_ * 2, kLongestRateProbeInterval);
    perWindow_ = std::max<std::size_t>(1, static_cast<std::size_t>(inWindow));
    nextProbe_ = now + probeInterval_;
}

}  // namespace rcon
