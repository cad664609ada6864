#include "tools/fakeqw/fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

namespace fakeqw {

namespace {

std::string_view firstWord(std::string_view s) {
    return s.substr(0, s.find(' '));
}

// What follows the first blank, or nothing if there is no blank.
std::string_view afterFirstBlank(std::string_view s) {
    const auto blank = s.find(' ');
    return blank == std::string_view::npos ? std::string_view{} : s.substr(blank + 1);
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint64_t> parseCount(std::string_view s) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::string> decodeHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::string statusText() {
    struct Player {
        int frags;
        int userid;
        int port;
        const char* name;
        int rate;
        int ping;
        double drop;
    };
    static constexpr std::array<Player, 5> players{{
        {31, 17, 27001, "Vamp1r3", 30000, 24, 0.0},
        {27, 21, 27002, "paradoks", 30000, 31, 0.0},
        {19, 9, 27003, "griffin", 25000, 48, 1.2},
        {4, 33, 27004, "[ ]newbie", 10000, 112, 3.5},
        {-2, 34, 27005, "lagmonster", 4000, 287, 11.8},
    }};
    std::string text =
        "net address      : 127.0.0.1:27500\n"
        "cpu utilization  :   3%\n"
        "avg response time: 1 ms\n"
        "packets/frame    : 0.84 (1211)\n"
        "current map      : dm6\n"
        "players          : 5 active (16 max)\n"
        "spectators       : 0\n"
        "frags userid address         name              rate ping  drop\n"
        "----- ------ --------------- ---------------- ----- ---- -----\n";
    for (const auto& p : players) {
        char row[128];
        std::snprintf(row, sizeof row, "%5d %6d 127.0.0.1:%-5d %-16s %5d %4d %5.1f\n", p.frags,
                      p.userid, p.port, p.name, p.rate, p.ping, p.drop);
        text += row;
    }
    return text;
}

std::string cvarlistText() {
    // Enough familiar names that it reads like the real thing; the rest pads to ~300.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 40> known{{
        {"sv_gravity", "800"},
        {"sv_maxspeed", "320"},
        {"sv_friction", "4"},
        {"sv_accelerate", "10"},
        {"sv_stopspeed", "100"},
        {"sv_waterfriction", "4"},
        {"sv_spectalk", "1"},
        {"sv_mintic", "0.013"},
        {"sv_maxtic", "0.1"},
        {"sv_timeout", "65"},
        {"sv_zombietime", "2"},
        {"sv_aim", "2"},
        {"timelimit", "20"},
        {"fraglimit", "0"},
        {"teamplay", "0"},
        {"deathmatch", "3"},
        {"samelevel", "0"},
        {"maxclients", "16"},
        {"maxspectators", "8"},
        {"hostname", "\"telvo test server\""},
        {"password", "\"\""},
        {"spectator_password", "\"\""},
        {"rcon_password", "\"\""},
        {"allow_download", "1"},
        {"allow_download_maps", "1"},
        {"allow_download_skins", "1"},
        {"allow_download_models", "1"},
        {"allow_download_sounds", "1"},
        {"pausable", "0"},
        {"floodprot", "4 8 30"},
        {"filterban", "1"},
        {"watervis", "0"},
        {"coop", "0"},
        {"skill", "1"},
        {"developer", "0"},
        {"pr_checkextensions", "1"},
        {"pm_bunnyspeedcap", "0"},
        {"pm_ktjump", "1"},
        {"pm_slidefix", "0"},
        {"serverinfo_update", "1"},
    }};
    static constexpr std::array<std::string_view, 5> prefixes{"sv_", "pm_", "k_", "qtv_", "net_"};
    static constexpr std::size_t kTotal = 300;

    std::string text;
    for (const auto& [name, value] : known) {
        text.append("  ").append(name).append(" ").append(value).append("\n");
    }
    for (std::size_t i = known.size(); i < kTotal; ++i) {
        text.append("  ")
            .append(prefixes[i % prefixes.size()])
            .append("extra")
            .append(std::to_string(i))
            .append(" ")
            .append(std::to_string(i * 37 % 1000))
            .append("\n");
    }
    text.append(std::to_string(kTotal)).append(" cvars\n");
    return text;
}

std::string bigprintText() {
    std::string text;
    for (int i = 1; i <= 480; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "bigprint %04d: ", i);
        text.append(head).append("the quick brown fox jumps over the lazy dog\n");
    }
    return text;
}

std::string linesText(std::uint64_t n) {
    std::string text;
    for (std::uint64_t i = 1; i <= n; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        if (kPrintOverhead + text.size() + line.size() > kMaxDatagram) break;
        text += line;
    }
    return text;
}

// One burst datagram of exactly `size` bytes: ~64-byte lines, the last one absorbing the rest.
std::string burstDatagram(std::uint64_t index, std::size_t size) {
    constexpr std::size_t kLine = 64;
    const std::size_t room = size - kPrintOverhead;
    const std::size_t count = room < kLine ? 1 : room / kLine;
    std::string text;
    text.reserve(room);
    for (std::size_t l = 1; l <= count; ++l) {
        const std::size_t len = l < count ? kLine : room - text.size();
        std::string line = "b" + std::to_string(index) + "." + std::to_string(l) + " ";
        if (line.size() + 1 > len) line.resize(len - 1);
        line.append(len - 1 - line.size(), 'x').push_back('\n');
        text += line;
    }
    return printDatagram(text);
}

std::vector<std::string> one(std::string_view text) {
    return {printDatagram(text)};
}

std::vector<std::string> run(std::string& password, std::string_view command) {
    const std::string_view name = firstWord(command);
    const std::string_view args = afterFirstBlank(command);

    if (command.empty()) return one("");
    if (name == "echo") return one(std::string(args) + "\n");
    if (name == "rcon_password") {
        if (command.find(' ') == std::string_view::npos) {
            return one("\"rcon_password\" is \"" + password + "\"\n");
        }
        password = std::string(args);
        return one("");
    }
    if (name == "status") return one(statusText());
    if (name == "cvarlist") return splitPrint(cvarlistText(), kCvarlistChunk);
    if (name == "bigprint") return splitPrint(bigprintText(), kBigprintChunk);
    if (name == "lines") {
        const auto n = parseCount(args);
        if (!n) return one("usage: lines N\n");
        return one(linesText(*n));
    }
    if (name == "burst") {
        const auto w = words(args);
        const auto count = w.size() == 2 ? parseCount(w[0]) : std::nullopt;
        const auto size = w.size() == 2 ? parseCount(w[1]) : std::nullopt;
        if (!count || !size || *count == 0 || *size < kMinBurstSize || *size > kMaxDatagram ||
            *count > kMaxBurstBytes / *size) {
            return one("usage: burst COUNT SIZE (COUNT >= 1, SIZE 64..65000, at most 64 MiB)\n");
        }
        std::vector<std::string> out;
        out.reserve(*count);
        for (std::uint64_t i = 1; i <= *count; ++i) {
            out.push_back(burstDatagram(i, static_cast<std::size_t>(*size)));
        }
        return out;
    }
    if (name == "raw") {
        auto bytes = decodeHex(args);
        if (!bytes || bytes->size() > kMaxDatagram) return one("usage: raw HEX\n");
        return {std::move(*bytes)};
    }
    return one("Unknown command \"" + std::string(name) + "\"\n");
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

std::optional<RconRequest> parseRequest(std::string_view datagram) {
    if (!datagram.starts_with(kMarker)) return std::nullopt;
    std::string_view text = datagram.substr(kMarker.size());
    text = text.substr(0, text.find('\0'));
    constexpr std::string_view kRcon = "rcon ";
    if (!text.starts_with(kRcon)) return std::nullopt;
    text.remove_prefix(kRcon.size());
    return RconRequest{std::string(firstWord(text)), std::string(afterFirstBlank(text))};
}

std::string printDatagram(std::string_view text) {
    std::string out;
    out.reserve(kPrintOverhead + text.size());
    out.append(kMarker).append("n").append(text).push_back('\0');
    return out;
}

std::vector<std::string> splitPrint(std::string_view text, std::size_t maxText) {
    std::vector<std::string> out;
    if (maxText == 0) maxText = 1;
    do {
        std::size_t take = text.size();
        if (take > maxText) {
            const auto cut = text.rfind('\n', maxText - 1);
            take = cut == std::string_view::npos ? maxText : cut + 1;
        }
        out.push_back(printDatagram(text.substr(0, take)));
        text.remove_prefix(take);
    } while (!text.empty());
    return out;
}

std::vector<std::string> answer(std::string& password, std::string_view request) {
    const auto parsed = parseRequest(request);
    if (!parsed) return {};
    if (password.empty() || parsed->password != password) return one("Bad rcon_password.\n");
    return run(password, parsed->command);
}

FakeServer::FakeServer(std::string password, std::uint16_t port) : password_(std::move(password)) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) fail("fakeqw: pipe");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    auto cleanup = [this] {
        const int saved = errno;
        if (sock_ >= 0) ::close(sock_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
        errno = saved;
    };

    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
        cleanup();
        fail("fakeqw: socket");
    }
    // Bursts go out back to back; big buffers keep the kernel from dropping them on our side.
    // The kernel may clamp these, which is fine: sendto blocks rather than fails.
    const int bufBytes = 8 << 20;
    ::setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);

    sockaddr_in addr = loopback(port);
    if (::bind(sock_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        cleanup();
        fail("fakeqw: bind");
    }
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        cleanup();
        fail("fakeqw: getsockname");
    }
    port_ = ntohs(addr.sin_port);

    thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
    stopping_.store(true);
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wakeWrite_, &byte, 1);
    thread_.join();
    ::close(sock_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::string FakeServer::password() const {
    std::lock_guard lock(mutex_);
    return password_;
}

std::vector<std::string> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool FakeServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void FakeServer::sendTo(std::uint16_t clientPort, std::string_view bytes) {
    const sockaddr_in to = loopback(clientPort);
    const auto sent = ::sendto(sock_, bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) fail("fakeqw: sendto");
}

void FakeServer::serve() {
    std::string buffer(65536, '\0');
    std::array<pollfd, 2> fds{{{sock_, POLLIN, 0}, {wakeRead_, POLLIN, 0}}};
    while (!stopping_.load()) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;

        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const auto got = ::recvfrom(sock_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) continue;  // EAGAIN/EINTR or a stray error: just poll again
        std::string request(buffer.data(), static_cast<std::size_t>(got));

        std::vector<std::string> replies;
        {
            std::lock_guard lock(mutex_);
            replies = answer(password_, request);
            requests_.push_back(std::move(request));
        }
        arrived_.notify_all();

        for (const auto& reply : replies) {
            if (stopping_.load()) return;
            // A lost reply is what UDP does anyway; the client under test has to cope.
            ::sendto(sock_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                     fromLen);
        }
    }
}

}  // namespace fakeqw
