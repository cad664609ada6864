// The test relay against an echo peer of its own on 127.0.0.1.
#include "tests/peer/udp_relay.hpp"
#include "tests/peer/loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using peer::loopback;
using Clock = std::chrono::steady_clock;

struct Arrival {
    std::string bytes;
    std::uint16_t fromPort = 0;
    std::chrono::nanoseconds stamp{0};  // the kernel's, as the datagram reached the socket
};

// A socket on 127.0.0.1 that reads the kernel's arrival time of each datagram: a busy
// test thread reading late does not squeeze a spread burst together.
class StampedSocket {
  public:
    StampedSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        auto address = loopback(0);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::system_error(errno, std::generic_category(), "socket");
        port_ = ntohs(address.sin_port);
    }
    ~StampedSocket() { ::close(fd_); }
    StampedSocket(const StampedSocket&) = delete;
    StampedSocket& operator=(const StampedSocket&) = delete;

    std::uint16_t port() const { return port_; }

    void sendTo(std::uint16_t port, const std::string& bytes) const {
        const auto address = loopback(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address);
    }

    std::optional<Arrival> receive(std::chrono::milliseconds bound) const {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
        std::string room(65536, '\0');
        sockaddr_in source{};
        iovec part{room.data(), room.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &source;
        message.msg_namelen = sizeof source;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const auto got = ::recvmsg(fd_, &message, 0);
        if (got < 0) return std::nullopt;
        Arrival arrival{room.substr(0, static_cast<std::size_t>(got)), ntohs(source.sin_port)};
        for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
                arrival.stamp =
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
            }
        return arrival;
    }

  private:
    int fd_;
    std::uint16_t port_ = 0;
};

// Answers each datagram K with the burst K.1 .. K.kAnswers, all at once, as a server's long
// reply comes; keeps what it got.
class BurstEcho {
  public:
    static constexpr int kAnswers = 3;

    BurstEcho() : thread_([this] { serve(); }) {}
    ~BurstEcho() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.port(); }
    // Every request is stored before it is answered: read once the answers are in.
    std::vector<Arrival> got() const {
        const std::lock_guard lock(mutex_);
        return got_;
    }

  private:
    void serve() {
        while (!stop_)
            if (auto arrival = socket_.receive(20ms)) {
                {
                    const std::lock_guard lock(mutex_);
                    got_.push_back(*arrival);
                }
                for (int i = 1; i <= kAnswers; ++i)
                    socket_.sendTo(arrival->fromPort, arrival->bytes + "." + std::to_string(i));
            }
    }

    StampedSocket socket_;
    mutable std::mutex mutex_;
    std::vector<Arrival> got_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

std::vector<std::string> bytesOf(const std::vector<Arrival>& arrivals) {
    std::vector<std::string> bytes;
    for (const auto& arrival : arrivals) bytes.push_back(arrival.bytes);
    return bytes;
}

// Lower bounds only: a relay that held or spaced nothing fails them, a slow machine does not.
TEST(UdpRelay, BurstsArriveInOrderHeldAndSpreadBothWays) {
    BurstEcho echo;
    const peer::RelayTiming timing;
    peer::UdpRelay relay(echo.port(), timing);
    StampedSocket client;
    constexpr int kRequests = 5;
    std::vector<std::string> sent, expected;
    for (int k = 1; k <= kRequests; ++k) {
        sent.push_back(std::to_string(k));
        for (int i = 1; i <= BurstEcho::kAnswers; ++i)
            expected.push_back(sent.back() + "." + std::to_string(i));
    }

    const auto start = Clock::now();
    for (const auto& bytes : sent) client.sendTo(relay.port(), bytes);
    std::vector<Arrival> replies;
    while (replies.size() < expected.size()) {
        auto reply = client.receive(2s);
        if (!reply) break;
        replies.push_back(std::move(*reply));
    }
    const auto elapsed = Clock::now() - start;

    const auto requests = echo.got();
    ASSERT_EQ(bytesOf(replies), expected);
    ASSERT_EQ(bytesOf(requests), sent);
    EXPECT_EQ(requests.front().fromPort, relay.serverSidePort());
    EXPECT_EQ(replies.front().fromPort, relay.port());
    // Each way the first datagram waits its hold, and each later one a gap after the one
    // before; half a gap between the kernel's stamps of a burst's ends is plenty to tell.
    const auto gaps = [](const std::vector<Arrival>& arrivals) {
        return static_cast<int>(arrivals.size()) - 1;
    };
    EXPECT_GE(elapsed, 2 * timing.hold + gaps(replies) * timing.gap);
    const auto spread = [](const std::vector<Arrival>& arrivals) {
        return arrivals.back().stamp - arrivals.front().stamp;
    };
    EXPECT_GE(spread(requests), gaps(requests) * timing.gap / 2);
    EXPECT_GE(spread(replies), gaps(replies) * timing.gap / 2);
}

}  // namespace
