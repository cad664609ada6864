// A stand-in QuakeWorld server that answers rcon over UDP on 127.0.0.1.
// Plain C++ and POSIX on purpose: the tests of every layer can use it, Qt or not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fakeqw {

// Every out-of-band datagram starts with these four bytes.
inline constexpr std::string_view kMarker{"\xff\xff\xff\xff", 4};
// marker + 'n' + 0x00 around the printed text.
inline constexpr std::size_t kPrintOverhead = 6;
// Printed-text limits per datagram for the commands that split their output.
inline constexpr std::size_t kCvarlistChunk = 1400;
inline constexpr std::size_t kBigprintChunk = 8000;
// No single reply datagram grows beyond this (well under the IPv4 UDP limit).
inline constexpr std::size_t kMaxDatagram = 65000;
inline constexpr std::size_t kMinBurstSize = 64;
// Keeps "burst" from eating all memory, since answer() builds every datagram up front.
inline constexpr std::size_t kMaxBurstBytes = 64u << 20;

struct RconRequest {
    std::string password;
    std::string command;
};

// The password and command of an rcon request datagram, or nothing if it isn't one.
std::optional<RconRequest> parseRequest(std::string_view datagram);

// marker + "n" + text + 0x00
std::string printDatagram(std::string_view text);

// Print datagrams whose text is at most maxText bytes, cut after a '\n' where possible
// (a longer line is cut hard). Empty text still gives one empty print.
std::vector<std::string> splitPrint(std::string_view text, std::size_t maxText);

// The datagrams the server answers to one request (pure; updates `password` on
// rcon_password). Empty for anything that is not an rcon request. Like real servers,
// an empty password refuses every request.
std::vector<std::string> answer(std::string& password, std::string_view request);

class FakeServer {
  public:
    // Binds a UDP socket to 127.0.0.1:port (0 = a free port) and serves on its own thread.
    // Throws std::system_error if the socket can't be set up.
    explicit FakeServer(std::string password, std::uint16_t port = 0);
    ~FakeServer();

    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string password() const;
    // Every datagram received so far, raw bytes, in arrival order.
    std::vector<std::string> requests() const;
    // Waits until at least `count` datagrams have arrived or `bound` passes; true if they did.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds bound) const;
    // Sends raw bytes to 127.0.0.1:clientPort from the server's socket, for tests that need
    // an unsolicited datagram. Throws std::system_error if the send fails.
    void sendTo(std::uint16_t clientPort, std::string_view bytes);

  private:
    void serve();

    int sock_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::string password_;
    std::vector<std::string> requests_;

    std::thread thread_;
};

}  // namespace fakeqw
