/*
 * Exchanges whole datagrams with one server port on loopback. The constructor binds first and
 * connects after, so the local port is known before anything is sent and the kernel passes on only
 * that server's datagrams. receive() waits in poll for a limited time, then reads a single
 * datagram.
 */
#include "tests/peer/udp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tests/peer/loopback.hpp"

namespace peer {
namespace {

// Larger than any datagram the server sends.
constexpr std::size_t kReceiveSize = 65536;

}  // namespace

UdpPeer::UdpPeer(std::uint16_t serverPort) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw systemError("socket");
    auto local = loopback(0);
    socklen_t size = sizeof local;
    const auto server = loopback(serverPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        // Built before close(), which may change errno. The destructor does not run after a throw
        // here, so the socket is closed by hand.
        const auto error = systemError("bind/connect");
        ::close(fd_);
        throw error;
    }
    localPort_ = ntohs(local.sin_port);
}

UdpPeer::~UdpPeer() {
    ::close(fd_);
}

void UdpPeer::send(std::string_view datagram) {
    if (::send(fd_, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size()))
        throw systemError("send");
}

std::optional<std::string> UdpPeer::receive(std::chrono::milliseconds bound) {
    pollfd ready{fd_, POLLIN, 0};
    const auto count = ::poll(&ready, 1, static_cast<int>(bound.count()));
    if (count < 0) throw systemError("poll");
    // Nothing means the time ran out; an empty datagram would come back as an empty string.
    if (count == 0) return std::nullopt;
    std::string datagram(kReceiveSize, '\0');
    const auto size = ::recv(fd_, datagram.data(), datagram.size(), 0);
    if (size < 0) throw systemError("recv");
    datagram.resize(static_cast<std::size_t>(size));
    return datagram;
}

}  // namespace peer
