#include "main/nmudp.hpp"

#include <QHostInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

// Ask for room to hold a burst of several megabytes of output.
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagram = 65507;
// Datagrams read per wake-up before the event loop gets a turn; more stay in the socket.
constexpr int kReadsPerWake = 4096;

[[noreturn]] void failSetup(int error) {
    throw UDPSockError("Unknown Error No. " + std::to_string(error));
}

// IPv4, all local addresses, a port the system picks, and room for bursts.
int openBoundSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) failSetup(errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        const int error = errno;
        ::close(fd);
        failSetup(error);
    }
    // Beyond the system's cap only with the privilege; otherwise as much as the cap allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                   sizeof kReceiveBufferBytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    return fd;
}

quint16 boundPort(int fd) {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        const int error = errno;
        ::close(fd);
        failSetup(error);
    }
    return ntohs(bound.sin_port);
}

}  // namespace

[[gnu::noinline]] UDPSockError::UDPSockError(const std::string& message)
    : std::runtime_error(message), raisedAt_(__builtin_return_address(0)) {}

void QtHostResolver::lookupHost(const QString& host, Done done) {
    QHostInfo::lookupHost(host, [done = std::move(done)](const QHostInfo& info) {
        done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
    });
}

std::optional<std::uint32_t> firstIPv4(const QList<QHostAddress>& addresses) {
    for (const auto& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) return address.toIPv4Address();
    }
    return std::nullopt;
}

TNMUDP::TNMUDP(Sink sink, QObject* parent)
    : QObject(parent),
      sink_(std::move(sink)),
      // Opened by hand so that a failure reports the system's own error number.
      fd_(openBoundSocket()),
      localPort_(boundPort(fd_)),
      readable_(fd_, QSocketNotifier::Read),
      writable_(fd_, QSocketNotifier::Write) {
    writable_.setEnabled(false);
    connect(&readable_, &QSocketNotifier::activated, this, &TNMUDP::drainSocket);
    connect(&writable_, &QSocketNotifier::activated, this, [this] {
        writable_.setEnabled(false);
        emit writable();
    });
}

TNMUDP::~TNMUDP() {
    readable_.setEnabled(false);
    writable_.setEnabled(false);
    ::close(fd_);
}

bool TNMUDP::SendBuffer(std::string_view bytes, rcon::Address to) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.ip);
    address.sin_port = htons(to.port);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) >= 0)
        return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS;
}

void TNMUDP::watchWritable() {
    writable_.setEnabled(true);
}

// Emptied at once, so the system never drops a burst while lines are shown.
void TNMUDP::drainSocket() {
    static_assert(kMaxDatagram < 65536);
    std::array<char, 65536> buffer;
    int read = 0;
    for (; read < kReadsPerWake; ++read) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const auto count = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&from), &size);
        if (count < 0) break;
        sink_(std::string_view(buffer.data(), static_cast<std::size_t>(count)),
              rcon::Address{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
    }
    if (read > 0) emit DataReceived();
}
