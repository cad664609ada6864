#include "cli/transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace cli {
namespace {

// The largest UDP payload over IPv4: servers send long output in big datagrams.
constexpr std::size_t kLargestDatagram = 65507;
// A fleet's replies arrive together; ask for room for many of them (the system caps it).
constexpr int kReceiveBufferBytes = 8 << 20;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

UdpSocket::UdpSocket() : buffer_(kLargestDatagram + 1, '\0') {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd_);
        errno = error;
        fail("bind");
    }
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
}

UdpSocket::Sent UdpSocket::send(std::string_view bytes, rcon::Address to, int& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.ip);
    address.sin_port = htons(to.port);
    for (;;) {
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                     sizeof address) >= 0)
            return Sent::Yes;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == ENOBUFS) return Sent::NoRoom;
        error = errno;
        return Sent::Failed;
    }
}

std::optional<UdpSocket::Datagram> UdpSocket::receive() {
    for (;;) {
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const auto got = ::recvfrom(fd_, buffer_.data(), buffer_.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got >= 0) {
            return Datagram{buffer_.substr(0, static_cast<std::size_t>(got)),
                            {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
        }
        // An ICMP error from an earlier send is reported here; it is no datagram.
        if (errno != EINTR && errno != ECONNREFUSED) return std::nullopt;
    }
}

std::uint16_t UdpSocket::localPort() const {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

std::optional<std::uint32_t> SystemResolver::lookUp(const std::string& host) {
    if (const auto it = known_.find(host); it != known_.end()) return it->second;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    std::optional<std::uint32_t> ip;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
        ip = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
        ::freeaddrinfo(found);
    }
    known_.emplace(host, ip);
    return ip;
}

}  // namespace cli
