/*
 * Implements a non-blocking IPv4 UDP socket that sends and receives either singly or in groups of
 * up to kBatch per system call. Outgoing datagrams can be collected in the outbox and sent
 * together; incoming ones land in the batch buffers, from which receive() copies one out and
 * drain() lends views to its sink. Both ways of reading share those buffers, so a view lasts only
 * until the next read. Addresses are in host byte order at the interface and network order in the
 * system structures. Interrupted calls are repeated, and an ICMP refusal met while reading is
 * skipped.
 */
#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace net {
namespace {

// Room for a burst of several megabytes of output, or a fleet's replies arriving together.
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
// The largest UDP payload over IPv4 is 65,507 bytes: servers send long output in big datagrams.
constexpr std::size_t kBufferBytes = 65536;

sockaddr_in toSockaddr(rcon::Address address) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(address.ip);
    out.sin_port = htons(address.port);
    return out;
}

// Why a datagram did not go.
UdpSocket::Sent sendFailure(int error) {
    // These errors mean there is no space at the moment, so the same datagram may go later.
    // Anything else counts as Failed; EINTR does not get here because the callers retry it first.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return UdpSocket::Sent::NoRoom;
    return UdpSocket::Sent::Failed;
}

}  // namespace

// Connecting a UDP socket sends nothing: it only asks the system for the route.
std::optional<std::uint32_t> sourceAddressTo(rcon::Address server) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const auto to = toSockaddr(server);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    // On connect the system picks the local address for the route, and getsockname reads it back.
    // The second call runs only if the first succeeded.
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &size) == 0;
    ::close(fd);
    if (!routed || from.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
    return ntohl(from.sin_addr.s_addr);
}

// The queued datagrams back to back, where each ends, and where each goes.
struct UdpSocket::Outbox {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<sockaddr_in> to;

    // Each start is the previous end: after queueing "ab" and "cde", ends is {2, 5}, and
    // datagram(1) is the 3 bytes from offset 2. The view points into `bytes`, so appending to the
    // queue can invalidate it.
    std::string_view datagram(std::size_t index) const {
        const auto begin = index == 0 ? 0 : ends[index - 1];
        return std::string_view(bytes).substr(begin, ends[index] - begin);
    }
};

// One slot per datagram of a group: buffer i, header i, piece i and sender i belong together. The
// buffers are one block of 32 times 65,536 bytes, 2 MiB, with slot 1 starting at 65,536.
// Allocating it for overwrite skips the zeroing, which would touch every page.
struct UdpSocket::Batch {
    Batch() : buffers(std::make_unique_for_overwrite<char[]>(kBatch * kBufferBytes)) {}

    char* buffer(std::size_t index) const { return buffers.get() + index * kBufferBytes; }

    std::unique_ptr<char[]> buffers;
    mmsghdr headers[kBatch]{};
    iovec pieces[kBatch]{};
    sockaddr_in senders[kBatch]{};
};

SocketError::SocketError(int error)
    : std::runtime_error("Unknown Error No. " + std::to_string(error)), error_(error) {}

UdpSocket::UdpSocket() : batch_(std::make_unique<Batch>()), outbox_(std::make_unique<Outbox>()) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw SocketError(errno);
    // The destructor does not run when the constructor throws, so the descriptor must be closed
    // here. errno is saved first because close() may change it.
    const auto fail = [this] {
        const int error = errno;
        ::close(fd_);
        throw SocketError(error);
    };
    // Beyond the system's cap only with the privilege; otherwise as much as the cap allows.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes) != 0 &&
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes) != 0)
        fail();
    const auto any = toSockaddr({INADDR_ANY, 0});
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) fail();
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) fail();
    localPort_ = ntohs(bound.sin_port);
}

// Defined here because destroying the two unique_ptr members needs the complete Batch and Outbox
// types, which the header only declares.
UdpSocket::~UdpSocket() {
    ::close(fd_);
}

// A result of 0 is a success too, for an empty datagram. `error` is written only when the datagram
// did not go.
UdpSocket::Sent UdpSocket::send(std::string_view bytes, rcon::Address to, int& error) {
    const auto address = toSockaddr(to);
    for (;;) {
        if (::sendto(fd_, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0)
            return Sent::Yes;
        if (errno == EINTR) continue;
        error = errno;
        return sendFailure(error);
    }
}

// The three containers grow together: entry i of `ends` and of `to` describe the same datagram,
// and `ends` takes the total size after the append.
void UdpSocket::queue(std::string_view bytes, rcon::Address to) {
    auto& box = *outbox_;
    box.bytes.append(bytes);
    box.ends.push_back(box.bytes.size());
    box.to.push_back(toSockaddr(to));
}

std::size_t UdpSocket::queued() const {
    return outbox_->to.size();
}

// Works through the queue in groups, moving `next` past whatever the system accepted. Every pass
// advances or repeats after an interrupt, so a datagram that fails is tried once and reported,
// NoRoom included, without waiting for space.
std::vector<UdpSocket::Unsent> UdpSocket::sendQueued() {
    auto& box = *outbox_;
    std::vector<Unsent> unsent;
    const auto count = box.to.size();
    for (std::size_t next = 0; next < count;) {
        const auto asked = std::min(kBatch, count - next);
        std::array<mmsghdr, kBatch> headers{};
        std::array<iovec, kBatch> pieces{};
        for (std::size_t i = 0; i < asked; ++i) {
            const auto bytes = box.datagram(next + i);
            // iov_base is not const, but sending only reads the bytes. The pointers into the
            // outbox stay good because nothing is queued during the loop.
            pieces[i] = {const_cast<char*>(bytes.data()), bytes.size()};
            headers[i].msg_hdr.msg_name = &box.to[next + i];
            headers[i].msg_hdr.msg_namelen = sizeof box.to[next + i];
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(asked), 0);
        if (sent > 0) {
            // The system may take fewer than asked; the rest go into the next group, starting with
            // the first one not sent.
            next += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR) continue;
        // The call stops at a datagram that cannot go, and errno is that one's.
        const int error = errno;
        const auto& to = box.to[next];
        unsent.push_back({next,
                          sendFailure(error),
                          error,
                          std::string(box.datagram(next)),
                          {ntohl(to.sin_addr.s_addr), ntohs(to.sin_port)}});
        ++next;
    }
    // Emptied even when some failed: the caller has their copies in `unsent`, and indexes start
    // again from 0.
    box.bytes.clear();
    box.ends.clear();
    box.to.clear();
    return unsent;
}

std::optional<UdpSocket::Datagram> UdpSocket::receive() {
    rcon::Address from;
    const auto size = receiveIntoBuffer(from);
    if (!size) return std::nullopt;
    return Datagram{std::string(batch_->buffer(0), *size), from};
}

// A size of 0 is a real, empty datagram, which is why "nothing" is an empty optional. `from` is
// set only when a datagram was read.
std::optional<std::size_t> UdpSocket::receiveIntoBuffer(rcon::Address& from) {
    for (;;) {
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const auto got = ::recvfrom(fd_, batch_->buffer(0), kBufferBytes, 0,
                                    reinterpret_cast<sockaddr*>(&sender), &size);
        if (got >= 0) {
            from = {ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)};
            return static_cast<std::size_t>(got);
        }
        // An ICMP error from an earlier send is reported here; it is no datagram.
        if (errno != EINTR && errno != ECONNREFUSED) return std::nullopt;
    }
}

// `most` must not exceed kBatch, the number of slots; drain() keeps to that. The headers are
// filled afresh each time because the system writes the sender's address length, flags and
// received size into them.
std::size_t UdpSocket::receiveBatch(std::size_t most) {
    auto& batch = *batch_;
    for (std::size_t i = 0; i < most; ++i) {
        batch.pieces[i] = {batch.buffer(i), kBufferBytes};
        batch.headers[i] = {};
        batch.headers[i].msg_hdr.msg_name = &batch.senders[i];
        batch.headers[i].msg_hdr.msg_namelen = sizeof batch.senders[i];
        batch.headers[i].msg_hdr.msg_iov = &batch.pieces[i];
        batch.headers[i].msg_hdr.msg_iovlen = 1;
    }
    // An empty queue ends the loop with EAGAIN and gives 0, which drain() sees as fewer than asked
    // and stops.
    for (;;) {
        const int got =
            ::recvmmsg(fd_, batch.headers, static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
        if (got >= 0) return static_cast<std::size_t>(got);
        // As in receiveIntoBuffer: an ICMP error from an earlier send is no datagram.
        if (errno != EINTR && errno != ECONNREFUSED) return 0;
    }
}

// Meaningful only for an index below the count receiveBatch() last returned, since msg_len is
// filled in for those slots alone.
std::string_view UdpSocket::batchBytes(std::size_t index) const {
    return {batch_->buffer(index), batch_->headers[index].msg_len};
}

rcon::Address UdpSocket::batchSender(std::size_t index) const {
    const auto& sender = batch_->senders[index];
    return {ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port)};
}

}  // namespace net
