#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/udp_socket.hpp"
#include "rcon/address.hpp"

// The transport's own failure: no socket.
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
// replies come back to it. It neither waits nor decides: readiness is reported
// as signals, datagrams go to the sink as they are read.
class TNMUDP : public QObject {
    Q_OBJECT

  public:
    // Each datagram read, with its sender; the sink decides what to keep.
    using Sink = std::function<void(std::string_view bytes, rcon::Address from)>;

    // Throws UDPSockError when the socket can't be set up.
    TNMUDP(Sink sink, QObject* parent = nullptr);
    ~TNMUDP() override;

    // Hands one datagram to the system. False when its send buffer is full;
    // any other failure loses the datagram, as UDP may.
    bool SendBuffer(std::string_view bytes, rcon::Address to);
    // Signals writable() once the send buffer has room.
    void watchWritable();

    quint16 localPort() const { return socket_.localPort(); }

  signals:
    // Datagrams were read and handed to the sink.
    void DataReceived();
    void writable();

  private:
    void drainSocket();

    Sink sink_;
    net::UdpSocket socket_;
    QSocketNotifier readable_;
    QSocketNotifier writable_;
};

// The first IPv4 address of a lookup's answer, in host byte order.
std::optional<std::uint32_t> firstIPv4(const QList<QHostAddress>& addresses);
