#pragma once

// The pace of one server: when the next packet may go to it, from what is known of it. It
// does no I/O and keeps no clock: the machine tells it what left and what the server made
// of it, with the time, and asks when the next packet may go.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "rcon/address.hpp"

namespace rcon {

using std::chrono::milliseconds;

// The window in which a learned rate limit is kept, from this side of the wire.
inline constexpr milliseconds kRateWindow{1050};
// A learned rate limit is tried one higher at most this often; longer after each refusal.
inline constexpr milliseconds kRateProbeInterval{60'000};
// FTE's servers block a sender for a day after 15 packets in 30 s, status included.
inline constexpr std::size_t kFteRequestsPerWindow = 12;
inline constexpr milliseconds kFteWindow{30'000};
// How long FTE's server blocks an address once it has told it so.
inline constexpr milliseconds kFteBlock{24 * 3600'000};

// The clocks, read by the caller for every event.
struct Now {
    milliseconds steady{0};        // for waits and windows
    std::int64_t unixSeconds = 0;  // for the hashed form's time stamp
    // The wall clock to the millisecond, for the count every run shares; 0: the second's
    // last millisecond, which counts a packet as long as it may, never shorter.
    std::int64_t unixMs = 0;
    std::int64_t wallMs() const { return unixMs != 0 ? unixMs : unixSeconds * 1000 + 999; }
};

// What a server's status answer said of it, if it came.
enum class ServerKind { Unknown, Fte, NotFte };

// What is known of a server across runs: the latest packets sent to it, oldest first, and
// its kind. The times are by the wall clock, in Unix milliseconds: steady clocks differ
// across boots.
struct ServerRecord {
    ServerKind kind = ServerKind::Unknown;
    std::vector<std::int64_t> packets;
    // FTE's server said it blocks this address, until then (Unix milliseconds).
    std::optional<std::int64_t> blockedUntil{};
    auto operator<=>(const ServerRecord&) const = default;
};

// The packets every run on this computer sends, counted in one place that all of them see
// (the window, each telvo-rcon), so that together they keep to FTE's limit: FTE counts the
// packets of an address, not of a program. Each packet is claimed as it is about to leave.
class SharedPace {
  public:
    virtual ~SharedPace() = default;
    struct Claim {
        // The packet is counted and may leave now.
        bool granted = false;
        // What the runs sent lately and know of the server, this packet left out.
        ServerRecord record;
    };
    // Counts a packet to `server` at `nowMs`, unless the server blocked this address, or,
    // `capped`, kFteRequestsPerWindow packets went to it in the kFteWindow before.
    virtual Claim claim(Address server, bool capped, std::int64_t nowMs) = 0;
    // The server's status answer said what it is.
    virtual void learned(Address server, ServerKind kind) = 0;
    // FTE's server said it blocks this address, until `untilMs`.
    virtual void blocked(Address server, std::int64_t untilMs) = 0;
    // What was counted since the last flush is made known to the other runs, which may
    // count again; called before the packets counted leave and before any wait. A keeper
    // that makes each count known at once has nothing to do.
    virtual void flush() {}
};

// The same within one process, for a program that has nowhere to keep it, and for tests.
class PaceInMemory : public SharedPace {
  public:
    Claim claim(Address server, bool capped, std::int64_t nowMs) override;
    void learned(Address server, ServerKind kind) override;
    void blocked(Address server, std::int64_t untilMs) override;
    const std::map<Address, ServerRecord>& records() const { return records_; }

  private:
    std::map<Address, ServerRecord> records_;
};

// What `record` counts at `nowMs`: its packets of the last kFteWindow (one from the future,
// the clock set back since, as sent now) and its block while it lasts. Shared by every
// keeper of a count, so that they decide alike.
SharedPace::Claim claimIn(ServerRecord& record, bool capped, std::int64_t nowMs);
std::size_t packetsInWindow(const ServerRecord& record, std::int64_t nowMs);
bool blockedAt(const ServerRecord& record, std::int64_t nowMs);

class Pace {
  public:
    // What earlier runs left, before anything goes: their packets count toward FTE's pace
    // (one from the future, the clock set back since, as sent now), and a kind known spares
    // the status query.
    void recall(const ServerRecord& record, Now now);
    // For later runs: the latest packets sent here (what was recalled is not repeated) and
    // the kind as far as known; none when nothing was sent.
    std::optional<ServerRecord> record(Now now) const;
    // What every run sent lately, as a shared count told it: it replaces the packets known
    // here, which it holds too.
    void shared(const ServerRecord& everyone, Now now);

    ServerKind kind() const { return kind_; }
    bool queried() const { return querySent_; }
    // The server blocked this address until then (steady), if it did.
    std::optional<milliseconds> blockedUntil() const { return blockedUntil_; }
    void blocked(milliseconds until) { blockedUntil_ = until; }

    // Whether the status query should go before the next request: it does once the packets
    // of FTE's window leave room for just the two of them.
    bool queryDue(milliseconds now) const;
    // A query went and its answer has not come yet. The kind may be known already: a silence
    // asks again, and that answer is no reply either.
    bool awaitsStatus() const { return statusAwaited_; }
    void statusAnswered(ServerKind kind);
    // The query found no room in the socket: it is asked again with the next request.
    void queryBlocked();

    // When the next packet may go, if not now: FTE's 12 in 30 s for a server not known to
    // be another's, and for a request (not the status query) the learned rate limit.
    std::optional<milliseconds> heldBackUntil(milliseconds now, bool query) const;
    // Asked as a request is about to leave: whether it goes one beyond the learned rate, the
    // occasional try of a higher one. Then the next try waits the probe interval.
    bool probe(milliseconds now);
    void querySent(milliseconds now);
    void requestSent(milliseconds now);
    // The request sent at `sentAt` was accepted; an accepted probe raises the rate by one.
    void accepted(milliseconds sentAt, bool probe);
    // The request sent at `sentAt` was refused and its resend accepted: the refusal was the
    // rate limit, and what was accepted in the window before it is the rate.
    void rateRefused(milliseconds sentAt, milliseconds now);

  private:
    std::size_t requestsInWindow(milliseconds now) const;
    void packetSent(milliseconds now);

    // The times of the latest packets of any kind, at most kFteRequestsPerWindow, those of
    // earlier runs included. Short vectors, oldest first: a deque takes half a kilobyte even
    // empty, and a fleet has a machine per server.
    std::vector<milliseconds> packets_;
    // The times of the latest rcon requests, and of those the server accepted.
    std::vector<milliseconds> requests_;
    std::vector<milliseconds> accepted_;
    // Requests accepted per kRateWindow, once a refusal proved to be the rate limit.
    std::optional<std::size_t> perWindow_;
    milliseconds probeInterval_ = kRateProbeInterval;
    milliseconds nextProbe_{0};
    // How many of the latest packets were sent here. Earlier runs' packets are recalled
    // before anything is sent, and none is later than then, so the ones sent here are last.
    std::size_t sentHere_ = 0;
    // Until its status answer comes, a server is paced as FTE's are, unless an earlier run
    // knew its kind.
    ServerKind kind_ = ServerKind::Unknown;
    bool querySent_ = false;
    bool statusAwaited_ = false;
    bool statusAnswered_ = false;
    std::optional<milliseconds> blockedUntil_;
};

}  // namespace rcon
