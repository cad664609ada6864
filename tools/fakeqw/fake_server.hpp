// A stand-in QuakeWorld server that answers rcon over UDP on 127.0.0.1.
// Plain C++ and POSIX on purpose: the tests of every layer can use it, Qt or not.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fakeqw {

namespace detail {
// Owns one file descriptor and closes it.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd();
    int get() const { return fd_; }

  private:
    int fd_ = -1;
};
}  // namespace detail

// Every out-of-band datagram starts with these four bytes.
inline constexpr std::string_view kMarker{"\xff\xff\xff\xff", 4};
// marker + 'n' + 0x00 around the printed text.
inline constexpr std::size_t kPrintOverhead = 6;
// Printed-text limits per datagram for the commands that split their output.
inline constexpr std::size_t kCvarlistChunk = 1400;
inline constexpr std::size_t kBigprintChunk = 8000;
// No single reply datagram grows beyond this (well under the IPv4 UDP limit).
inline constexpr std::size_t kMaxDatagram = 65000;
inline constexpr std::size_t kMinBurstSize = 64;
// Keeps "burst" from eating all memory, since answer() builds every datagram up front.
inline constexpr std::size_t kMaxBurstBytes = 64u << 20;

// What a refused request gets (except from FTE, which says nothing).
inline constexpr std::string_view kBadPassword = "Bad rcon_password.\n";
// A hashed request's time may be this far from the server's clock (mvdsv's sv_timestamplen).
inline constexpr std::int64_t kTimeStampWindowSeconds = 60;
// mvdsv's sv_rconlim counts every request twice (two password checks) in one window for all
// senders, and starts a new window once more than this has passed since the window began.
inline constexpr unsigned kRconLimitCostPerRequest = 2;
inline constexpr std::chrono::milliseconds kRconLimitWindow{1000};
// FTE blocks a sender address whose kFloodPackets-th rcon or status packet comes within
// kFloodWindow, telling it once with floodNotice() (no 0x00 after it, as FTE sends it); the
// fake never lifts the block.
inline constexpr std::size_t kFloodPackets = 15;
inline constexpr std::chrono::seconds kFloodWindow{30};
inline constexpr std::string_view kFloodNotice = "Probable ddos amplification attack\n";
std::string floodNotice();
// The serverinfo "*version" of the status answer.
inline constexpr std::string_view kDefaultVersion = "fakeqw 1.0";
inline constexpr std::string_view kFteVersion = "FTE fakeqw";
// With a backlog the server takes what arrived once per frame, as a real server does.
inline constexpr std::chrono::milliseconds kFrame{10};

// Which forms of rcon request the server takes (mvdsv's sv_crypt_rcon; FTE takes both).
enum class Crypt {
    Either,      // plain or hashed
    HashedOnly,  // sv_crypt_rcon 1: every plain request refused
    PlainOnly,   // sv_crypt_rcon 0: the hashed form refused, its digest is no password
};

struct Settings {
    std::string password = "secret";
    // 127.0.0.1:port (0 = free ports); with ports > 1, port .. port + ports - 1.
    std::uint16_t port = 0;
    std::size_t ports = 1;
    Crypt crypt = Crypt::Either;
    // mvdsv's sv_rconlim; 0 = no limit.
    unsigned rconlim = 0;
    // Requests answered per frame and port, the rest dropped; 0 = answer each on arrival.
    std::size_t backlog = 0;
    // FTE's ways: flood block, silence for a wrong password, its "*version".
    bool fte = false;
    // The status answer's "*version"; empty = kDefaultVersion, or kFteVersion with fte.
    std::string versionString{};
    // Off for long benchmark runs: requests() then stays empty, counts() still counts.
    bool keepRequests = true;
};

struct RconRequest {
    std::string password;
    std::string command;
};

// The password and command of a plain rcon request datagram, or nothing if it isn't one.
// (A hashed request parses too, its digest and time stamp as the password.)
std::optional<RconRequest> parseRequest(std::string_view datagram);

// marker + "n" + text + 0x00
std::string printDatagram(std::string_view text);

// Print datagrams whose text is at most maxText bytes, cut after a '\n' where possible
// (a longer line is cut hard). Empty text still gives one empty print.
std::vector<std::string> splitPrint(std::string_view text, std::size_t maxText);

// What became of one datagram.
enum class Outcome {
    Run,      // an rcon command ran
    Refused,  // rcon refused: password, form, time stamp or rconlim
    Status,   // a status query answered
    // Not rcon nor status, or from a sender FTE blocks (the packet that brings the block too).
    Ignored,
};

struct Handled {
    Outcome outcome = Outcome::Ignored;
    std::vector<std::string> replies;
};

// When and from whom a datagram came: the wall clock checks hashed time stamps, the steady
// clock drives the rate limits.
struct Arrival {
    std::int64_t unixSeconds = 0;
    std::chrono::steady_clock::time_point at{};
    std::uint32_t sender = 0x7f000001;  // IPv4 address, host byte order
};
Arrival arrivalNow(std::uint32_t sender = 0x7f000001);

// One server's rules and memory, without a socket (pure but for what it remembers).
class Responder {
  public:
    explicit Responder(Settings settings);
    Handled handle(std::string_view datagram, const Arrival& arrival);
    // Changed by "rcon_password NEW" after the request that carries it.
    const std::string& password() const { return settings_.password; }

  private:
    Handled handleRcon(std::string_view text, const Arrival& arrival);
    bool overRconLimit(std::chrono::steady_clock::time_point at);
    bool floods(std::uint32_t sender, std::chrono::steady_clock::time_point at);
    std::optional<std::string> acceptedCommand(std::string_view text,
                                               std::int64_t unixSeconds) const;
    Handled refusal() const;

    Settings settings_;
    std::optional<std::chrono::steady_clock::time_point> limitWindowStart_;
    unsigned limitCount_ = 0;
    std::map<std::uint32_t, std::deque<std::chrono::steady_clock::time_point>> recent_;
    std::set<std::uint32_t> blocked_;
};

// The datagrams the server answers to one request, as a default server with this password
// (both forms, hashed stamps against the system clock); updates `password` on rcon_password.
// Empty for anything that is neither rcon nor status. Like real servers, an empty password
// refuses every request.
std::vector<std::string> answer(std::string& password, std::string_view request);

// How many datagrams the server received, and what became of them:
// received == run + refused + status + dropped + ignored.
struct Counts {
    std::size_t received = 0;
    std::size_t run = 0;
    std::size_t refused = 0;
    std::size_t status = 0;
    std::size_t dropped = 0;  // over the backlog: never looked at, never answered
    std::size_t ignored = 0;
    bool operator==(const Counts&) const = default;
};

class FakeServer {
  public:
    // Binds UDP sockets on 127.0.0.1 and serves them all on one thread of its own.
    // Throws std::system_error if a socket can't be set up, std::invalid_argument for
    // settings that name no port or run past 65535.
    explicit FakeServer(Settings settings);
    explicit FakeServer(std::string password, std::uint16_t port = 0);
    ~FakeServer();

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // The first port; ports() lists them all.
    std::uint16_t port() const { return ports_.front(); }
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    // The first port's password (each port keeps its own).
    std::string password() const;
    // Every datagram received so far on any port, raw bytes, in arrival order.
    std::vector<std::string> requests() const;
    // The same from index `first` on.
    std::vector<std::string> requestsFrom(std::size_t first) const;
    Counts counts() const;
    // Waits until at least `count` datagrams have been received and handled, or `bound`
    // passes; true if they were.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const;
    // Sends raw bytes to 127.0.0.1:clientPort from the first port's socket, for tests that
    // need an unsolicited datagram. Throws std::system_error if the send fails.
    void sendTo(std::uint16_t clientPort, std::string_view bytes);

  private:
    struct Endpoint;
    struct Datagram;

    void openEndpoints();
    void serve();
    void serveOnArrival();
    void serveInFrames();
    bool waitForTraffic();
    bool sleepUntil(std::chrono::steady_clock::time_point when);
    std::vector<std::size_t> readyEndpoints(int timeoutMs);
    std::vector<Datagram> take(Endpoint& endpoint, std::size_t most);
    bool answerBatch(Endpoint& endpoint, std::vector<Datagram> batch);
    using Replies = std::vector<std::pair<sockaddr_in, std::vector<std::string>>>;
    Replies handleBatch(Endpoint& endpoint, std::vector<Datagram>& batch);
    bool serveThroughRing();

    Settings settings_;
    detail::Fd epoll_;
    detail::Fd wakeRead_;
    detail::Fd wakeWrite_;
    std::vector<Endpoint> endpoints_;
    std::vector<std::uint16_t> ports_;
    std::string buffer_;  // the server thread's receive buffer
    // What epoll_wait fills, one per socket: made once, as a wait per datagram is common.
    std::vector<epoll_event> events_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> requests_;
    Counts counts_;

    std::thread thread_;
};

}  // namespace fakeqw
