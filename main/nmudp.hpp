#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The transport's own failures: unresolvable or null address, no socket.
class UDPSockError : public std::runtime_error {
  public:
    explicit UDPSockError(const std::string& message);
    // Where it was raised, for the start-up failure report.
    const void* raisedAt() const noexcept { return raisedAt_; }

  private:
    const void* raisedAt_;
};

// Host-name lookups, replaceable so tests never wait on real DNS.
class HostResolver {
  public:
    using Done = std::function<void(const QList<QHostAddress>&)>;
    virtual ~HostResolver() = default;
    // Asynchronous: `done` is called later (or at once) with the addresses found, none on failure.
    virtual void lookupHost(const QString& host, Done done) = 0;
};

class QtHostResolver : public HostResolver {
  public:
    void lookupHost(const QString& host, Done done) override;
};

// One IPv4 UDP socket for the life of the window: requests leave from it and
// replies come back to it.
class TNMUDP : public QObject {
    Q_OBJECT

  public:
    struct Destination {
        quint32 address;
        quint16 port;
    };

    // Throws UDPSockError when the socket can't be set up.
    explicit TNMUDP(HostResolver& resolver, QObject* parent = nullptr);

    std::string RemoteHost;
    int RemotePort = 0;

    // Resolves RemoteHost and hands the bytes to the system as one datagram to
    // RemoteHost:RemotePort. A name lookup keeps the event loop running until it
    // answers. Throws UDPSockError for a host that can't be resolved or is 0.0.0.0.
    void SendBuffer(std::string_view bytes);

    // The destination of the datagram handed over most recently, if any.
    std::optional<Destination> lastDestination() const { return last_; }
    quint16 localPort() const { return socket_.localPort(); }

  signals:
    // One datagram from the socket, in arrival order.
    void DataReceived(const QByteArray& bytes, const QHostAddress& from, quint16 port);

  private:
    // The IPv4 address in host byte order.
    quint32 resolve(const std::string& host);
    QList<QHostAddress> lookUp(const QString& host);
    void drainSocket();
    void deliverPending();

    HostResolver& resolver_;
    QUdpSocket socket_;
    std::optional<Destination> last_;
    // Datagrams read from the socket but not yet handed on: the socket is
    // emptied at once so the system never drops a burst while lines are shown.
    std::deque<QNetworkDatagram> pending_;
    QTimer deliveryTimer_;
};
