// One IPv4 UDP socket, shared by the window and telvo-rcon.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rcon/address.hpp"

namespace net {

// The socket could not be set up; error() is the errno.
class SocketError : public std::runtime_error {
  public:
    explicit SocketError(int error);
    int error() const noexcept { return error_; }

  private:
    int error_;
};

// The address of this computer that a datagram to `server` would leave from now, as the
// system routes it; nothing is sent. None without a route.
std::optional<std::uint32_t> sourceAddressTo(rcon::Address server);

// Non-blocking, bound to all local addresses on a port the system picks.
class UdpSocket {
  public:
    // Throws SocketError.
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    enum class Sent { Yes, NoRoom, Failed };
    // NoRoom when the send buffer is full; on Failed, `error` holds the errno.
    Sent send(std::string_view bytes, rcon::Address to, int& error);

    // A fleet's sends go several to a system call: queue() keeps a copy of the datagram,
    // sendQueued() hands what is queued to the system in order and empties the queue.
    void queue(std::string_view bytes, rcon::Address to);
    std::size_t queued() const;
    struct Unsent {
        // Counted from the first queued since the last sendQueued().
        std::size_t index;
        Sent why;  // NoRoom or Failed
        int error;
        std::string bytes;
        rcon::Address to;
    };
    // Those that did not go, in order; mostly none.
    std::vector<Unsent> sendQueued();

    struct Datagram {
        std::string bytes;
        rcon::Address from;
    };
    // One datagram waiting on the socket, if any.
    std::optional<Datagram> receive();

    // Up to `most` waiting datagrams, each handed to sink(std::string_view bytes,
    // rcon::Address from); the bytes are valid only during that call. Returns how many.
    // Read several to a system call: a fleet's replies arrive together.
    template <class Sink>
    std::size_t drain(Sink&& sink, std::size_t most) {
        std::size_t read = 0;
        while (read < most) {
            const auto asked = std::min(most - read, kBatch);
            const auto got = receiveBatch(asked);
            for (std::size_t i = 0; i < got; ++i) sink(batchBytes(i), batchSender(i));
            read += got;
            // Fewer than asked: nothing more was waiting.
            if (got < asked) break;
        }
        return read;
    }

    int fd() const { return fd_; }
    std::uint16_t localPort() const { return localPort_; }

  private:
    // Datagrams read by one call of drain's, and sent by one of sendQueued's.
    static constexpr std::size_t kBatch = 32;
    struct Batch;
    struct Outbox;

    // The next datagram's size, its bytes in the first buffer.
    std::optional<std::size_t> receiveIntoBuffer(rcon::Address& from);
    // Reads up to `most` (at most kBatch) waiting datagrams into the buffers: how many.
    std::size_t receiveBatch(std::size_t most);
    std::string_view batchBytes(std::size_t index) const;
    rcon::Address batchSender(std::size_t index) const;

    int fd_ = -1;
    std::uint16_t localPort_ = 0;
    // On the heap: the socket often lives on the stack, and this is kBatch times 64 KiB, of
    // which only the pages datagrams reach are ever touched.
    std::unique_ptr<Batch> batch_;
    std::unique_ptr<Outbox> outbox_;
};

}  // namespace net
