// fakeqw: the test server as a program, for trying Telvo by hand.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "tools/fakeqw/fake_server.hpp"

namespace {

int usage(std::FILE* out, int code) {
    std::fprintf(out,
                 "usage: fakeqw [--port N] [--password PW]\n"
                 "Answers rcon on 127.0.0.1:N (default: a free port), password \"secret\" by "
                 "default.\n"
                 "Extra commands for testing: lines N, burst COUNT SIZE, raw HEX, bigprint.\n");
    return code;
}

// Shows what arrives, so a session by hand can be followed from the terminal.
void logRequest(const std::string& datagram) {
    const auto parsed = fakeqw::parseRequest(datagram);
    if (!parsed) {
        std::fprintf(stderr, "fakeqw: ignored a %zu-byte datagram that is not rcon\n",
                     datagram.size());
    } else {
        std::fprintf(stderr, "fakeqw: rcon \"%s\"\n", parsed->command.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string password = "secret";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(stdout, 0);
        if (i + 1 >= argc) return usage(stderr, 2);
        const std::string_view value = argv[++i];
        if (arg == "--port") {
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (ec != std::errc{} || end != value.data() + value.size()) {
                std::fprintf(stderr, "fakeqw: bad port \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (arg == "--password") {
            password = value;
        } else {
            return usage(stderr, 2);
        }
    }

    // Blocked before the server thread starts so that only this thread ever sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        fakeqw::FakeServer server(password, port);
        std::printf("fakeqw listening on 127.0.0.1:%u password %s\n", unsigned{server.port()},
                    password.c_str());
        std::fflush(stdout);

        std::size_t seen = 0;
        const timespec noWait{0, 0};
        while (sigtimedwait(&stopSignals, nullptr, &noWait) < 0) {
            if (server.waitForRequests(seen + 1, std::chrono::milliseconds(100))) {
                const auto all = server.requests();
                for (; seen < all.size(); ++seen) logRequest(all[seen]);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
