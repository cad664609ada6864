// One IPv4 UDP socket, shared by the window and telvo-rcon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

    struct Datagram {
        std::string bytes;
        rcon::Address from;
    };
    // One datagram waiting on the socket, if any.
    std::optional<Datagram> receive();

    // Up to `most` waiting datagrams, each handed to sink(std::string_view bytes,
    // rcon::Address from); the bytes are valid only during that call. Returns how many.
    template <class Sink>
    std::size_t drain(Sink&& sink, std::size_t most) {
        std::size_t read = 0;
        rcon::Address from;
        for (; read < most; ++read) {
            const auto size = receiveIntoBuffer(from);
            if (!size) break;
            sink(std::string_view(buffer_.get(), *size), from);
        }
        return read;
    }

    int fd() const { return fd_; }
    std::uint16_t localPort() const { return localPort_; }

  private:
    // The next datagram's size, its bytes in buffer_.
    std::optional<std::size_t> receiveIntoBuffer(rcon::Address& from);

    int fd_ = -1;
    std::uint16_t localPort_ = 0;
    // On the heap: the socket often lives on the stack, and this is 64 KiB.
    std::unique_ptr<char[]> buffer_;
};

}  // namespace net
