// The baseline of the File.. figure: sends each line of FILE as a hashed rcon request and waits
// for the first datagram of its reply (at most 1 s) before sending the next.
//   lockstep_client HOST PORT PASSWORD FILE
// Prints the lines answered (refusals among them) and the seconds taken.

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "rcon/hashed.hpp"
#include "rcon/reply.hpp"

namespace {

constexpr int kReplyWaitMs = 1000;
constexpr std::size_t kReceiveSize = 65536;

int connectedSocket(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (const int error = ::getaddrinfo(host, port, &hints, &found); error != 0) {
        std::cerr << "lockstep_client: " << host << ": " << ::gai_strerror(error) << "\n";
        return -1;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        std::perror("lockstep_client: socket");
        if (fd >= 0) ::close(fd);
        ::freeaddrinfo(found);
        return -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

// The rest of a longer reply must not pass for the answer to the next line.
void dropWaiting(int fd, std::string& buffer) {
    while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
    }
}

// The first datagram of the reply; nothing when none came in time.
std::optional<std::string_view> reply(int fd, std::string& buffer) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, kReplyWaitMs) != 1) return std::nullopt;
    const auto size = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (size < 0) return std::nullopt;
    return std::string_view(buffer).substr(0, static_cast<std::size_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: lockstep_client HOST PORT PASSWORD FILE\n";
        return 2;
    }
    const std::string password = argv[3];
    std::ifstream file(argv[4], std::ios::binary);
    if (!file) {
        std::cerr << "lockstep_client: cannot read " << argv[4] << "\n";
        return 1;
    }
    const int fd = connectedSocket(argv[1], argv[2]);
    if (fd < 0) return 1;

    std::string buffer(kReceiveSize, '\0');
    std::size_t lines = 0;
    std::size_t answered = 0;
    std::size_t refused = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::string line; std::getline(file, line);) {
        if (line.ends_with('\r')) line.pop_back();
        ++lines;
        try {
            const auto request = rcon::buildHashedRequest(password, line, std::time(nullptr));
            dropWaiting(fd, buffer);
            if (::send(fd, request.data(), request.size(), 0) < 0) continue;
            if (const auto datagram = reply(fd, buffer)) {
                ++answered;
                if (rcon::isBadPasswordReply(*datagram)) ++refused;
            }
        } catch (const std::exception& error) {
            std::cerr << "lockstep_client: line " << lines << ": " << error.what() << "\n";
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);

    std::printf("answered %zu of %zu lines (%zu refused) in %.6f s (%.0f lines/s)\n", answered,
                lines, refused, elapsed.count(),
                elapsed.count() > 0 ? answered / elapsed.count() : 0.0);
    return 0;
}
