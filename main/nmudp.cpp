#include "main/nmudp.hpp"

#include <QHostInfo>

namespace {

// Datagrams read per wake-up before the event loop gets a turn; more stay in the socket.
constexpr std::size_t kReadsPerWake = 4096;

// The window's own error, raised here so that it records a caller in the window's code.
net::UdpSocket openSocket() {
    try {
        return net::UdpSocket();
    } catch (const net::SocketError& error) {
        throw UDPSockError(error.what());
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

std::optional<std::uint32_t> firstIPv4(const QList<QHostAddress>& addresses) {
    for (const auto& address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) return address.toIPv4Address();
    }
    return std::nullopt;
}

TNMUDP::TNMUDP(Sink sink, QObject* parent)
    : QObject(parent),
      sink_(std::move(sink)),
      socket_(openSocket()),
      readable_(socket_.fd(), QSocketNotifier::Read),
      writable_(socket_.fd(), QSocketNotifier::Write) {
    writable_.setEnabled(false);
    connect(&readable_, &QSocketNotifier::activated, this, &TNMUDP::drainSocket);
    connect(&writable_, &QSocketNotifier::activated, this, [this] {
        writable_.setEnabled(false);
        emit writable();
    });
}

// The notifiers go quiet before the socket closes.
TNMUDP::~TNMUDP() {
    readable_.setEnabled(false);
    writable_.setEnabled(false);
}

bool TNMUDP::SendBuffer(std::string_view bytes, rcon::Address to) {
    int error = 0;
    return socket_.send(bytes, to, error) != net::UdpSocket::Sent::NoRoom;
}

void TNMUDP::watchWritable() {
    writable_.setEnabled(true);
}

// Emptied at once, so the system never drops a burst while lines are shown.
void TNMUDP::drainSocket() {
    if (socket_.drain(sink_, kReadsPerWake) > 0) emit DataReceived();
}
