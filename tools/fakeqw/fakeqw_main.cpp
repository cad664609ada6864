// fakeqw: the test server as a program, for trying Telvo by hand and for benchmarks.
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tools/fakeqw/fake_server.hpp"

namespace {

int usage(std::FILE* out, int code) {
    std::fprintf(
        out,
        "usage: fakeqw [--port N] [--ports COUNT] [--password PW] [--crypt 1|0] [--rconlim N]\n"
        "              [--backlog N] [--fte] [--version-string S] [--quiet]\n"
        "Answers rcon and the status query on 127.0.0.1, like a QuakeWorld server.\n"
        "  --port N            the port (default: a free one)\n"
        "  --ports COUNT       serve COUNT ports from one thread: N .. N+COUNT-1, or COUNT free\n"
        "                      ones with --port 0; after the \"listening\" line each port is\n"
        "                      printed on a line of its own\n"
        "  --password PW       the rcon password (default \"secret\"; \"rcon_password NEW\"\n"
        "                      changes it, per port)\n"
        "  --crypt 1|0         1: hashed requests only (mvdsv's sv_crypt_rcon 1), 0: plain\n"
        "                      only; unset: both, as FTE does\n"
        "  --rconlim N         mvdsv's sv_rconlim: every request counts twice against N in\n"
        "                      a window of a second shared by all senders, so N/2 run; the\n"
        "                      rest are refused like a wrong password (0: no limit, default)\n"
        "  --backlog N         take what arrived once a frame (10 ms), answer the first N of\n"
        "                      it and drop the rest unanswered, as a full socket buffer does\n"
        "  --fte               FTE's ways: \"*version\" FTE fakeqw, no answer to a wrong\n"
        "                      password, an address sending its 15th rcon or status packet\n"
        "                      within 30 s told \"Probable ddos amplification attack\" and\n"
        "                      ignored from then on\n"
        "  --version-string S  the status answer's \"*version\" (default \"fakeqw 1.0\")\n"
        "  --quiet             log nothing and keep no requests (for long benchmark runs)\n"
        "On SIGINT or SIGTERM it prints what it received and what became of it, and exits.\n"
        "Extra commands for testing: lines N, burst COUNT SIZE, raw HEX, bigprint.\n");
    return code;
}

// Shows what arrives, so a session by hand can be followed from the terminal.
void logRequest(const std::string& datagram) {
    // Rcon is tried first; what fails to parse is a status query if it begins with the marker and
    // "status", whatever follows. Anything else is reported by size alone, so stray bytes never
    // reach the terminal.
    const auto parsed = fakeqw::parseRequest(datagram);
    if (parsed) {
        std::fprintf(stderr, "fakeqw: rcon \"%s\"\n", parsed->command.c_str());
    } else if (datagram.starts_with(std::string(fakeqw::kMarker) + "status")) {
        std::fprintf(stderr, "fakeqw: status query\n");
    } else {
        std::fprintf(stderr,
                     "fakeqw: ignored a %zu-byte datagram that is neither rcon nor status\n",
                     datagram.size());
    }
}

// Accepts the text only if the whole of it is one number that fits Number. "12x" stops at the x,
// so `end` falls short; 70000 for a 16-bit Number sets `ec` to out of range. Both give nothing, as
// does empty text.
template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct Options {
    fakeqw::Settings settings;
    bool quiet = false;
    bool listPorts = false;
};

// The option's value into `out`; false if it isn't a number of that type.
template <typename Number>
bool takeNumber(std::string_view value, Number& out) {
    const auto parsed = parseNumber<Number>(value);
    // On failure `out` keeps its earlier value.
    if (parsed) out = *parsed;
    return parsed.has_value();
}

// Nothing if the options are bad (the reason already printed), or the program should exit
// with `exitCode` (--help).
std::optional<Options> parseOptions(int argc, char** argv, int& exitCode) {
    Options options;
    auto& s = options.settings;
    // Stands for every bad-option return below; only --help replaces it, with 0. After a
    // successful parse the caller doesn't use it.
    exitCode = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            exitCode = usage(stdout, 0);
            return std::nullopt;
        }
        if (arg == "--fte") {
            s.fte = true;
            continue;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        // Every option from here on takes a value, so a last argument without one gets the usage
        // text, known or not.
        if (i + 1 >= argc) {
            usage(stderr, 2);
            return std::nullopt;
        }
        // Takes the next argument whatever it looks like: "--port --quiet" reads "--quiet" as the
        // port and is rejected as a bad value.
        const std::string_view value = argv[++i];
        bool ok = true;
        if (arg == "--port") {
            ok = takeNumber(value, s.port);
        } else if (arg == "--ports") {
            ok = takeNumber(value, s.ports) && s.ports > 0;
            // Set even for "--ports 1", so whoever passes --ports gets the list whatever the
            // count.
            options.listPorts = true;
        } else if (arg == "--password") {
            s.password = value;
        } else if (arg == "--crypt") {
            ok = value == "1" || value == "0";
            s.crypt = value == "1" ? fakeqw::Crypt::HashedOnly : fakeqw::Crypt::PlainOnly;
        } else if (arg == "--rconlim") {
            ok = takeNumber(value, s.rconlim);
        } else if (arg == "--backlog") {
            ok = takeNumber(value, s.backlog);
        } else if (arg == "--version-string") {
            s.versionString = value;
        } else {
            usage(stderr, 2);
            return std::nullopt;
        }
        if (!ok) {
            // `i` already stands on the value here, so the option's name is one before it.
            std::fprintf(stderr, "fakeqw: bad value \"%s\" for %s\n", argv[i], argv[i - 1]);
            return std::nullopt;
        }
    }
    // Must stay the opposite of quiet: the logging loop gets its datagrams from the kept requests.
    s.keepRequests = !options.quiet;
    return options;
}

void printListening(const fakeqw::FakeServer& server, const Options& options) {
    std::printf("fakeqw listening on 127.0.0.1:%u password %s\n", unsigned{server.port()},
                options.settings.password.c_str());
    if (options.listPorts) {
        for (const auto port : server.ports()) std::printf("%u\n", unsigned{port});
    }
    // Stdout into a pipe is fully buffered; without the flush a script waiting for the port would
    // see nothing while the server runs.
    std::fflush(stdout);
}

void printCounts(const fakeqw::Counts& c) {
    std::fprintf(stderr,
                 "fakeqw: received %zu: run %zu, refused %zu, status %zu, dropped %zu, "
                 "ignored %zu\n",
                 c.received, c.run, c.refused, c.status, c.dropped, c.ignored);
}

// Until SIGINT or SIGTERM; logs what arrives unless quiet.
void serveUntilStopped(const fakeqw::FakeServer& server, const sigset_t& stopSignals, bool quiet) {
    // With nothing to log, the thread sleeps in sigwait and takes no time from a benchmark.
    if (quiet) {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        return;
    }
    std::size_t seen = 0;
    // A zero timeout makes sigtimedwait a mere check for a pending signal, negative when there is
    // none. The waiting happens in waitForRequests, so an idle server notices a stop within about
    // 100 ms.
    const timespec noWait{0, 0};
    while (sigtimedwait(&stopSignals, nullptr, &noWait) < 0) {
        // `seen` counts the requests already logged. With 3 logged it waits for a fourth; if two
        // have come by then, both are logged and `seen` becomes 5.
        if (server.waitForRequests(seen + 1, std::chrono::milliseconds(100))) {
            const auto fresh = server.requestsFrom(seen);
            for (const auto& datagram : fresh) logRequest(datagram);
            seen += fresh.size();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    const auto options = parseOptions(argc, argv, exitCode);
    if (!options) return exitCode;

    // Blocked before the server thread starts so that only this thread ever sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits this mask. A signal that comes before the wait starts stays pending
    // and ends it at once, instead of killing the program without its counts.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        fakeqw::FakeServer server(options->settings);
        printListening(server, *options);
        serveUntilStopped(server, stopSignals, options->quiet);
        // Read while the server still exists; it is destroyed at the end of this block.
        printCounts(server.counts());
    } catch (const std::exception& e) {
        // A server that can't be set up ends here with 1, which a caller can tell from the 2 of
        // bad options.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
