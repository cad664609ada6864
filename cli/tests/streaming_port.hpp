// A UDP port on 127.0.0.1 that answers every rcon request with a datagram each `every`,
// without end: a reply that is never quiet. The status query gets no answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "cli/tests/loopback_socket.hpp"
#include "rcon/exchange.hpp"

class StreamingPort {
  public:
    explicit StreamingPort(std::chrono::milliseconds every) : every_(every) {
        fd_ = loopbackSocket(port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingPort() {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    StreamingPort(const StreamingPort&) = delete;
    StreamingPort& operator=(const StreamingPort&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t requests() const { return requests_; }

    // The text of the datagram sent `count`-th: as long as the middle of a reply, so that
    // more of it is waited for.
    static std::string tick(std::size_t count) {
        auto text = "tick " + std::to_string(count);
        text.resize(rcon::kReplyMayContinue, ' ');
        return text;
    }

  private:
    using Clock = std::chrono::steady_clock;

    void serve() {
        std::size_t sent = 0;
        sockaddr_in client{};
        bool streaming = false;
        auto next = Clock::now();
        while (!stopping_) {
            // Short polls, so that the destructor is never kept waiting.
            pollfd readable{fd_, POLLIN, 0};
            ::poll(&readable, 1, 5);
            if (takeRequests(client)) {
                if (!streaming) next = Clock::now();
                streaming = true;
            }
            if (streaming && Clock::now() >= next) {
                const auto datagram = "\xFF\xFF\xFF\xFFn" + tick(++sent) + "\n" + '\0';
                ::sendto(fd_, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&client), sizeof client);
                next += every_;
            }
        }
    }

    // Whether an rcon request came; `client` is its sender.
    bool takeRequests(sockaddr_in& client) {
        constexpr std::string_view kRcon{"\xFF\xFF\xFF\xFFrcon ", 9};
        bool any = false;
        char buffer[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const auto got = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                        reinterpret_cast<sockaddr*>(&from), &size);
            if (got < 0) return any;
            if (!std::string_view(buffer, static_cast<std::size_t>(got)).starts_with(kRcon))
                continue;
            ++requests_;
            client = from;
            any = true;
        }
    }

    std::chrono::milliseconds every_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> requests_{0};
    std::thread thread_;
};
