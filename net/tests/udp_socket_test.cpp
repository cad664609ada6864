/*
 * Runs the UDP socket against a plain loopback peer and the real kernel, covering whole transfers,
 * buffer size, refused sends, batched reads and writes, and setup failure. A typical test opens a
 * socket and a peer, sends one way, waits with a bounded poll, then reads on the other side and
 * compares bytes, order and sender. The waits matter because the socket under test does not block:
 * a read made too early would simply find nothing. The refusal tests let the ICMP error arrive
 * before the genuine datagram is sent, so that the error is met first.
 */
#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Host byte order, as rcon::Address holds it; at() converts it for the system calls.
constexpr std::uint32_t kLoopback = INADDR_LOOPBACK;
constexpr std::size_t kLargestDatagram = 65507;
constexpr int kWaitMs = 2000;

// A plain POSIX socket on 127.0.0.1, so the socket under test is checked against
// something other than itself.
class Peer {
  public:
    // Binding to port 0 lets the system pick a free port, and getsockname then tells which one.
    // The checks are EXPECT because a failed ASSERT returns from its function with a value, which
    // a constructor cannot do.
    Peer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0);
        auto local = at({kLoopback, 0});
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t size = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
        port_ = ntohs(local.sin_port);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    rcon::Address address() const { return {kLoopback, port_}; }
    int fd() const { return fd_; }

    // A failed ASSERT leaves only this helper; the calling test runs on and misses the datagram in
    // its own checks.
    void sendTo(std::uint16_t port, const std::string& bytes) {
        const auto to = at({kLoopback, port});
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Blocks until a datagram comes.
    std::string receive(rcon::Address& from) {
        // Larger than the biggest payload of 65,507 bytes, so recvfrom cannot cut a datagram
        // short.
        std::string buffer(65536, '\0');
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&sender), &size);
        if (got < 0) return {};
        from = {ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)};
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }

  private:
    static sockaddr_in at(rcon::Address address) {
        sockaddr_in out{};
        out.sin_family = AF_INET;
        out.sin_addr.s_addr = htonl(address.ip);
        out.sin_port = htons(address.port);
        return out;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// True when poll reports something on the descriptor within kWaitMs, false on a timeout or a
// failed poll. POLLERR is reported even when it was not asked for, so with an error pending a wait
// for POLLIN can end before a datagram has come; waitForQueuedDatagram covers that case.
bool waitFor(int fd, short events) {
    pollfd watched{fd, events, 0};
    return ::poll(&watched, 1, kWaitMs) == 1;
}

// A datagram is queued, whatever error is pending beside it.
bool waitForQueuedDatagram(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // FIONREAD gives the size of the next waiting datagram and does not consume a pending
        // error. An empty datagram would read as 0, the same as none, so what is waited for must
        // have content.
        int first = 0;
        if (::ioctl(fd, FIONREAD, &first) == 0 && first > 0) return true;
        ::poll(nullptr, 0, 5);
    }
    return false;
}

// A port on 127.0.0.1 that nothing listens on: bound once, then let go.
std::uint16_t closedPort() {
    const Peer gone;
    return gone.address().port;
}

// The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is 1792 +
// 1, which is 1 modulo 256. A block moved by 256 bytes therefore shows up in the comparison.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

TEST(UdpSocket, LargestDatagramCrossesWholeBothWays) {
    net::UdpSocket socket;
    Peer peer;
    const auto incoming = pattern(kLargestDatagram);
    peer.sendTo(socket.localPort(), incoming);
    ASSERT_TRUE(waitFor(socket.fd(), POLLIN));
    const auto datagram = socket.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes.size(), kLargestDatagram);
    EXPECT_TRUE(datagram->bytes == incoming);
    EXPECT_EQ(datagram->from, peer.address());

    int error = 0;
    // The same length as the incoming datagram but shifted by one byte, so the first payload
    // coming back by mistake would not compare equal.
    const auto outgoing = pattern(kLargestDatagram).substr(1) + 'z';
    ASSERT_EQ(socket.send(outgoing, peer.address(), error), net::UdpSocket::Sent::Yes);
    rcon::Address from;
    const auto got = peer.receive(from);
    EXPECT_TRUE(got == outgoing);
    EXPECT_EQ(from.port, socket.localPort());
}

// A burst of output must fit: 16 MiB, or as much as the system's cap allows without privilege.
TEST(UdpSocket, AsksForALargeReceiveBuffer) {
    net::UdpSocket socket;
    long cap = 0;
    if (std::FILE* file = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(file, "%ld", &cap) != 1) cap = 0;
        std::fclose(file);
    }
    // With a cap of 212,992 the buffer must be at least 425,984 bytes; with a cap of 16 MiB or
    // more, at least 32 MiB. If the cap cannot be read it stays 0, and the size check holds for
    // whatever was granted.
    int granted = 0;
    socklen_t size = sizeof granted;
    ASSERT_EQ(::getsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &granted, &size), 0);
    // The system doubles what it is asked for, for its own bookkeeping.
    EXPECT_GE(granted, 2 * std::min(16L << 20, cap));
}

TEST(UdpSocket, NothingWaitingGivesNothing) {
    net::UdpSocket socket;
    EXPECT_FALSE(socket.receive());
    int calls = 0;
    EXPECT_EQ(socket.drain([&](std::string_view, rcon::Address) { ++calls; }, 10), 0u);
    EXPECT_EQ(calls, 0);
}

// A refusal with nothing behind it must give no datagram; one with a real datagram behind it must
// give that datagram.
TEST(UdpSocket, RefusedSendIsNoDatagram) {
    net::UdpSocket socket;
    Peer peer;
    // Linux reports an ICMP error on an unconnected socket only with IP_RECVERR; with it the
    // next receive meets ECONNREFUSED, as it would elsewhere.
    const int on = 1;
    ASSERT_EQ(::setsockopt(socket.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    const rcon::Address nobody{kLoopback, closedPort()};
    int error = 0;

    ASSERT_EQ(socket.send("ping", nobody, error), net::UdpSocket::Sent::Yes);
    ASSERT_TRUE(waitFor(socket.fd(), POLLERR)) << "no ICMP error came back";
    // receive() takes the pending ECONNREFUSED, tries again and finds the queue empty. This also
    // clears the error, so the next wait for POLLERR sees only the second refusal.
    EXPECT_FALSE(socket.receive());

    // The refusal pending in front of a genuine datagram is passed over in the same call.
    ASSERT_EQ(socket.send("ping", nobody, error), net::UdpSocket::Sent::Yes);
    // The error has to be in place before the peer sends; otherwise receive() could return the
    // datagram without ever meeting the refusal.
    ASSERT_TRUE(waitFor(socket.fd(), POLLERR)) << "no ICMP error came back";
    peer.sendTo(socket.localPort(), "genuine");
    ASSERT_TRUE(waitForQueuedDatagram(socket.fd()));
    const auto datagram = socket.receive();
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->bytes, "genuine");
    EXPECT_EQ(datagram->from, peer.address());
}

TEST(UdpSocket, DrainReadsInOrderAndStopsAtMost) {
    net::UdpSocket socket;
    Peer peer;
    for (const char* text : {"zero", "one", "two", "three", "four"})
        peer.sendTo(socket.localPort(), text);
    ASSERT_TRUE(waitFor(socket.fd(), POLLIN));

    std::vector<std::string> seen;
    // The view points into the socket's reused buffers, so the sink copies the bytes out.
    const auto sink = [&](std::string_view bytes, rcon::Address from) {
        seen.emplace_back(bytes);
        EXPECT_EQ(from, peer.address());
    };
    // The limit is reached after three, and the other two stay queued in the system for the next
    // call, which asks for ten and stops after getting two.
    EXPECT_EQ(socket.drain(sink, 3), 3u);
    EXPECT_EQ(seen, (std::vector<std::string>{"zero", "one", "two"}));
    EXPECT_EQ(socket.drain(sink, 10), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"zero", "one", "two", "three", "four"}));
    EXPECT_EQ(socket.drain(sink, 10), 0u);
}

// More than one system call reads: the order holds across them, and `most` still bounds.
TEST(UdpSocket, DrainGoesOnPastOneReadsWorth) {
    net::UdpSocket socket;
    Peer peer;
    constexpr int kSent = 100;
    for (int i = 0; i < kSent; ++i) peer.sendTo(socket.localPort(), std::to_string(i));
    ASSERT_TRUE(waitFor(socket.fd(), POLLIN));

    std::vector<std::string> seen;
    const auto sink = [&](std::string_view bytes, rcon::Address) { seen.emplace_back(bytes); };
    // With 32 to a system call, 70 is read as 32, 32 and 6. The next call asks for 32, gets the
    // remaining 30 and stops there because that is fewer than it asked for.
    EXPECT_EQ(socket.drain(sink, 70), 70u);
    EXPECT_EQ(socket.drain(sink, 1000), static_cast<std::size_t>(kSent - 70));
    std::vector<std::string> expected;
    for (int i = 0; i < kSent; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(seen, expected);
}

// The batched read goes through a different system call from receive(), so its handling of a
// pending refusal is checked separately.
TEST(UdpSocket, DrainPassesOverARefusal) {
    net::UdpSocket socket;
    Peer peer;
    const int on = 1;
    ASSERT_EQ(::setsockopt(socket.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    int error = 0;
    ASSERT_EQ(socket.send("ping", {kLoopback, closedPort()}, error), net::UdpSocket::Sent::Yes);
    ASSERT_TRUE(waitFor(socket.fd(), POLLERR)) << "no ICMP error came back";
    peer.sendTo(socket.localPort(), "genuine");
    ASSERT_TRUE(waitForQueuedDatagram(socket.fd()));

    std::vector<std::string> seen;
    socket.drain([&](std::string_view bytes, rcon::Address) { seen.emplace_back(bytes); }, 10);
    EXPECT_EQ(seen, std::vector<std::string>{"genuine"});
}

// Queued datagrams go in order, past one system call's worth; one that cannot go (port 0 is
// no destination) is told by its place in the queue, and the rest still go.
TEST(UdpSocket, QueuedDatagramsGoInOrderAndOneThatCannotIsTold) {
    net::UdpSocket socket;
    Peer peer;
    // Index 33 falls in the second group of 32, behind one datagram that can go. sendQueued()
    // sends 0 to 31, then 32 alone, then fails on 33 and records it, then sends 34 to 39. This
    // shows that the reported index counts over the whole queue and not within a group.
    constexpr std::size_t kQueued = 40;
    constexpr std::size_t kNowhere = 33;
    for (std::size_t i = 0; i < kQueued; ++i)
        socket.queue(std::to_string(i),
                     i == kNowhere ? rcon::Address{kLoopback, 0} : peer.address());
    EXPECT_EQ(socket.queued(), kQueued);

    const auto unsent = socket.sendQueued();
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].index, kNowhere);
    EXPECT_EQ(unsent[0].why, net::UdpSocket::Sent::Failed);
    EXPECT_EQ(unsent[0].error, EINVAL);
    EXPECT_EQ(unsent[0].bytes, std::to_string(kNowhere));
    EXPECT_EQ(unsent[0].to, (rcon::Address{kLoopback, 0}));
    EXPECT_EQ(socket.queued(), 0u);
    // Loopback delivers within the call: every datagram that went is waiting.
    for (std::size_t i = 0; i < kQueued; ++i) {
        if (i == kNowhere) continue;
        rcon::Address from;
        ASSERT_TRUE(waitFor(peer.fd(), POLLIN));
        ASSERT_EQ(peer.receive(from), std::to_string(i));
        EXPECT_EQ(from.port, socket.localPort());
    }
    // The failed datagram was dropped with the rest, so a second call has nothing to retry.
    EXPECT_TRUE(socket.sendQueued().empty());
}

// The route is asked of the system; nothing leaves.
TEST(SourceAddress, ToALoopbackServerIsLoopback) {
    EXPECT_EQ(net::sourceAddressTo({INADDR_LOOPBACK, 27500}), INADDR_LOOPBACK);
}

TEST(UdpSocket, SetupFailureCarriesTheErrorNumber) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime itself needs free descriptors";
#endif
    // The child can report only through its exit status, so each outcome has its own code.
    enum : int { kProvoked = 0, kCannotLimit = 10, kOpened = 11, kWrongError = 12 };
    // The limit is lowered in a child so this process keeps its descriptors.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // With the limit at 0 no new descriptor can be opened, so the constructor's socket() call
        // fails with EMFILE. The child leaves by _exit, which skips exit handlers and does not
        // flush the output buffers it inherited from the test process.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(kCannotLimit);
        try {
            net::UdpSocket socket;
            _exit(kOpened);
        } catch (const net::SocketError& error) {
            const bool right =
                error.error() == EMFILE &&
                std::string(error.what()) == "Unknown Error No. " + std::to_string(EMFILE);
            _exit(right ? kProvoked : kWrongError);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    // Being unable to set the limit, or getting a socket in spite of it, says nothing about the
    // error path, so the test is skipped. A wrong errno or message still reaches the check below
    // and fails.
    if (WEXITSTATUS(status) == kCannotLimit || WEXITSTATUS(status) == kOpened)
        GTEST_SKIP() << "cannot run out of descriptors here";
    EXPECT_EQ(WEXITSTATUS(status), kProvoked);
}

}  // namespace
