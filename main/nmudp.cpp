#include "main/nmudp.hpp"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostInfo>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// Ask for room to hold a burst of several megabytes of output.
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
// Longest stretch of delivering datagrams before the window gets a turn.
constexpr qint64 kDeliveryBudgetMs = 20;

std::optional<quint32> firstIPv4(const QList<QHostAddress>& addresses) {
    for (const auto& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) return address.toIPv4Address();
    }
    return std::nullopt;
}

// inet_aton's forms are used without a lookup; 255.255.255.255 is looked up,
// as its value can't be told from inet_addr's failure.
std::optional<quint32> numericAddress(const std::string& host) {
    if (host.find('\0') != std::string::npos) return std::nullopt;
    in_addr address{};
    if (inet_aton(host.c_str(), &address) == 0 || address.s_addr == INADDR_NONE)
        return std::nullopt;
    return ntohl(address.s_addr);
}

// IPv4, all local addresses, a port the system picks, and room for bursts.
int openBoundSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw UDPSockError("Unknown Error No. " + std::to_string(errno));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        const int error = errno;
        ::close(fd);
        throw UDPSockError("Unknown Error No. " + std::to_string(error));
    }
    // Beyond the system's cap only with the privilege; otherwise as much as the cap allows.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                   sizeof kReceiveBufferBytes) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    return fd;
}

// The socket doesn't block, so a full send queue (a long config file to a slow
// link) would drop lines; wait a little for room instead, never long.
void sendWithBackpressure(int fd, std::string_view bytes, const sockaddr_in& to) {
    constexpr int kWaitsForRoom = 20;
    constexpr int kWaitMs = 10;
    for (int wait = 0;; ++wait) {
        if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) >= 0)
            return;
        const bool full = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
        if (!full || wait == kWaitsForRoom) return;
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, kWaitMs);
    }
}

}  // namespace

[[gnu::noinline]] UDPSockError::UDPSockError(const std::string& message)
    : std::runtime_error(message), raisedAt_(__builtin_return_address(0)) {}

void QtHostResolver::lookupHost(const QString& host, Done done) {
    QHostInfo::lookupHost(host, [done = std::move(done)](const QHostInfo& info) {
        done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
    });
}

TNMUDP::TNMUDP(HostResolver& resolver, QObject* parent)
    : QObject(parent), resolver_(resolver), socket_(this), deliveryTimer_(this) {
    // Opened by hand so that a failure reports the system's own error number.
    const int fd = openBoundSocket();
    if (!socket_.setSocketDescriptor(fd, QAbstractSocket::BoundState)) {
        ::close(fd);
        throw UDPSockError("Unknown Error No. " + std::to_string(EBADF));
    }
    connect(&socket_, &QUdpSocket::readyRead, this, &TNMUDP::drainSocket);
    // A zero timer, not a posted call: Qt lets timers and paints in between its turns.
    deliveryTimer_.setSingleShot(true);
    deliveryTimer_.setInterval(0);
    connect(&deliveryTimer_, &QTimer::timeout, this, &TNMUDP::deliverPending);
}

void TNMUDP::SendBuffer(std::string_view bytes) {
    // This send keeps its own host and port, even if another send starts during the lookup.
    const auto host = RemoteHost;
    const auto port = static_cast<quint16>(RemotePort);
    const auto address = resolve(host);
    if (address == 0) throw UDPSockError("Null Remote Address");

    last_ = Destination{address, port};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    // Straight to the system: a config file sends thousands of these in a row.
    // A failed send is not reported: the datagram is simply lost, as UDP may.
    sendWithBackpressure(static_cast<int>(socket_.socketDescriptor()), bytes, to);
}

quint32 TNMUDP::resolve(const std::string& host) {
    if (const auto address = numericAddress(host)) return *address;
    const auto name = QString::fromLatin1(host.data(), static_cast<qsizetype>(host.size()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const auto address = firstIPv4(lookUp(name))) return *address;
    }
    throw UDPSockError("Host Lookup Canceled");
}

QList<QHostAddress> TNMUDP::lookUp(const QString& host) {
    // Shared with the callback, which may outlive this call if the loop is left early.
    struct Answer {
        std::optional<QList<QHostAddress>> addresses;
        QEventLoop* loop = nullptr;
    };
    auto answer = std::make_shared<Answer>();
    resolver_.lookupHost(host, [answer](const QList<QHostAddress>& found) {
        answer->addresses = found;
        if (answer->loop) answer->loop->quit();
    });
    if (!answer->addresses) {
        QEventLoop loop;
        answer->loop = &loop;
        loop.exec();
        answer->loop = nullptr;
    }
    return answer->addresses.value_or(QList<QHostAddress>{});
}

void TNMUDP::drainSocket() {
    while (socket_.hasPendingDatagrams()) {
        auto datagram = socket_.receiveDatagram();
        if (datagram.isValid()) pending_.push_back(std::move(datagram));
    }
    if (!pending_.empty() && !deliveryTimer_.isActive()) deliveryTimer_.start();
}

void TNMUDP::deliverPending() {
    QElapsedTimer stretch;
    stretch.start();
    while (!pending_.empty()) {
        if (stretch.elapsed() >= kDeliveryBudgetMs) {
            deliveryTimer_.start();
            return;
        }
        const auto datagram = std::move(pending_.front());
        pending_.pop_front();
        emit DataReceived(datagram.data(), datagram.senderAddress(),
                          static_cast<quint16>(datagram.senderPort()));
    }
}
