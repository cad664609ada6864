/*
 * Carries UDP datagrams between a client and one loopback server, holding each for a while and
 * spacing out bursts. The constructor opens two sockets and an eventfd, then starts one thread.
 * That thread alone holds the queues and the client's address, so the mutex guards just the kept
 * copies of the server's datagrams. Each turn of its loop sends what is due, works out when the
 * next datagram falls due, and sleeps in ppoll until then or until a descriptor is readable.
 */
#include "tests/peer/udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <system_error>

#include "tests/peer/loopback.hpp"

namespace peer {
namespace {

using Clock = std::chrono::steady_clock;

// Larger than any datagram.
constexpr std::size_t kDatagramRoom = 65536;

// A socket bound to 127.0.0.1 on a port the kernel picks; its port.
std::uint16_t bindLoopback(int fd) {
    auto address = loopback(0);
    socklen_t size = sizeof address;
    // The order matters: getsockname can tell the port once bind has replaced port 0 with a real
    // one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw systemError("bind");
    return ntohs(address.sin_port);
}

// The datagrams going one way, each sent once it has been held and the one before it is a
// gap behind.
struct Direction {
    struct Held {
        std::string bytes;
        Clock::time_point arrived;
    };
    Direction(int from, int to) : from(from), to(to) {}

    int from;
    int to;
    std::deque<Held> queue;
    std::optional<Clock::time_point> lastSent;

    // The queue must not be empty. With a hold of 15 ms and a gap of 4 ms, three datagrams that
    // arrive together at 0 ms fall due at 15, 19 and 23 ms.
    Clock::time_point due(const RelayTiming& timing) const {
        const auto held = queue.front().arrived + timing.hold;
        return lastSent ? std::max(held, *lastSent + timing.gap) : held;
    }
};

}  // namespace

UdpRelay::UdpRelay(std::uint16_t serverPort, RelayTiming timing)
    : serverPort_(serverPort), timing_(timing) {
    try {
        // Non-blocking, because receiveAll reads until recvfrom fails; a blocking socket would
        // hang the thread there.
        clientSide_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        serverSide_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        if (clientSide_ < 0 || serverSide_ < 0 || stop_ < 0) throw systemError("socket");
        clientSidePort_ = bindLoopback(clientSide_);
        serverSidePort_ = bindLoopback(serverSide_);
        // Connected, so that only the server's datagrams are read on this side.
        const auto server = loopback(serverPort_);
        if (::connect(serverSide_, reinterpret_cast<const sockaddr*>(&server), sizeof server))
            throw systemError("connect");
        // Started last, since run() uses the descriptors without a lock. A throw after this point
        // would destroy a joinable thread, which ends the program.
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // The destructor does not run when the constructor throws, so what was opened is closed
        // here.
        for (const int fd : {clientSide_, serverSide_, stop_})
            if (fd >= 0) ::close(fd);
        throw;
    }
}

UdpRelay::~UdpRelay() {
    const std::uint64_t one = 1;
    // An eventfd takes an 8-byte integer; a nonzero one makes it readable and wakes ppoll. The
    // join comes before the closing because the thread still uses the descriptors.
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    thread_.join();
    for (const int fd : {clientSide_, serverSide_, stop_}) ::close(fd);
}

std::vector<std::string> UdpRelay::fromServer() const {
    const std::lock_guard lock(mutex_);
    return fromServer_;
}

void UdpRelay::run() {
    Direction toServer(clientSide_, serverSide_);
    Direction toClient(serverSide_, clientSide_);
    std::optional<sockaddr_in> client;
    std::string room(kDatagramRoom, '\0');

    // Send and receive errors are left to the test, which sees what did not arrive.
    const auto sendDue = [&](Direction& direction) {
        while (!direction.queue.empty() && direction.due(timing_) <= Clock::now()) {
            const auto& bytes = direction.queue.front().bytes;
            if (&direction == &toServer) {
                ::send(direction.to, bytes.data(), bytes.size(), 0);
            } else if (client) {
                ::sendto(direction.to, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&*client), sizeof *client);
            }
            // The real time of sending, not the time it was due, so a late wake-up does not shrink
            // the next gap.
            direction.lastSent = Clock::now();
            // Popped after the send, as bytes refers into the front element. A reply with no
            // client known yet is dropped here.
            direction.queue.pop_front();
        }
    };
    const auto receiveAll = [&](Direction& direction) {
        for (;;) {
            sockaddr_in source{};
            socklen_t size = sizeof source;
            const auto got = ::recvfrom(direction.from, room.data(), room.size(), 0,
                                        reinterpret_cast<sockaddr*>(&source), &size);
            if (got < 0 && errno == EINTR) continue;
            // A refused send to the server shows here as ECONNREFUSED; nothing to carry.
            if (got < 0) return;
            if (&direction == &toServer) {
                // The latest sender gets all later replies, those already queued included.
                client = source;
            } else {
                const std::lock_guard lock(mutex_);
                fromServer_.emplace_back(room.data(), static_cast<std::size_t>(got));
            }
            direction.queue.push_back(
                {room.substr(0, static_cast<std::size_t>(got)), Clock::now()});
        }
    };

    for (;;) {
        sendDue(toServer);
        sendDue(toClient);
        // Stays empty when both queues are, and ppoll then sleeps without a time limit.
        std::optional<Clock::time_point> wake;
        for (const auto* direction : {&toServer, &toClient})
            if (!direction->queue.empty())
                wake = std::min(wake.value_or(Clock::time_point::max()), direction->due(timing_));
        timespec timeout{};
        if (wake) {
            const auto left = std::max(*wake - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout = {.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                       .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
        }
        pollfd ready[3] = {{stop_, POLLIN, 0}, {clientSide_, POLLIN, 0}, {serverSide_, POLLIN, 0}};
        if (::ppoll(ready, 3, wake ? &timeout : nullptr, nullptr) < 0 && errno != EINTR) return;
        // Datagrams still queued at the stop are discarded.
        if (ready[0].revents) return;
        if (ready[1].revents) receiveAll(toServer);
        if (ready[2].revents) receiveAll(toClient);
    }
}

}  // namespace peer
