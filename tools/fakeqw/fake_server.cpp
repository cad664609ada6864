/*
 * Plays a QuakeWorld server on one or many loopback ports, answering rcon commands and status
 * queries with made-up text. One thread receives and answers: on arrival through epoll or
 * io_uring, or once a frame when a backlog is set. These paths meet in handleBatch, which takes
 * the mutex, passes datagrams to their port's Responder and counts the outcomes; the replies go
 * out after the lock is released. The Responder weighs flooding, the rate limit and the password
 * before a command runs. Each port has its own Responder, so a password changed on one port leaves
 * the others alone.
 */
#include "tools/fakeqw/fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "rcon/hashed.hpp"
#include "tools/fakeqw/ring.hpp"

namespace fakeqw {

namespace {

// Without a blank the whole text is the word; with a leading blank the word is empty.
std::string_view firstWord(std::string_view s) {
    return s.substr(0, s.find(' '));
}

// What follows the first blank, or nothing if there is no blank.
std::string_view afterFirstBlank(std::string_view s) {
    const auto blank = s.find(' ');
    // Without this test, npos + 1 would wrap to 0 and give back the whole text.
    return blank == std::string_view::npos ? std::string_view{} : s.substr(blank + 1);
}

// Runs of blanks make no empty words: "  10  64 " gives "10" and "64". The views point into the
// caller's text, which must outlive them.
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

// The whole text must be a number that fits: "", "-1", "12x" and anything beyond 64 bits give
// nothing.
std::optional<std::uint64_t> parseCount(std::string_view s) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Either case of digit is taken. An odd length or a foreign character gives nothing, while empty
// input gives an empty string.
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
        // For "6e" this is 6 * 16 + 14 = 110, the letter n.
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

struct Player {
    int frags;
    int userid;
    int port;
    const char* name;
    int rate;
    int ping;
    double drop;
    int minutes;
    int top;
    int bottom;
};

// Both status texts are built from these rows. The count "5 active" in statusText is written by
// hand and must change with them. One name holds a blank, so a reader that splits rows on blanks
// finds a field too many there.
constexpr std::array<Player, 5> kPlayers{{
    {31, 17, 27001, "Vamp1r3", 30000, 24, 0.0, 14, 4, 4},
    {27, 21, 27002, "paradoks", 30000, 31, 0.0, 12, 13, 13},
    {19, 9, 27003, "griffin", 25000, 48, 1.2, 9, 0, 3},
    {4, 33, 27004, "[ ]newbie", 10000, 112, 3.5, 3, 11, 11},
    {-2, 34, 27005, "lagmonster", 4000, 287, 11.8, 1, 2, 7},
}};

// What the rcon command "status" prints.
std::string statusText() {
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
    for (const auto& p : kPlayers) {
        // These rows take 63 bytes. One longer than 127 would be cut by snprintf and lose its line
        // end.
        char row[128];
        std::snprintf(row, sizeof row, "%5d %6d 127.0.0.1:%-5d %-16s %5d %4d %5.1f\n", p.frags,
                      p.userid, p.port, p.name, p.rate, p.ping, p.drop);
        text += row;
    }
    return text;
}

// The answer to the connectionless status query: serverinfo, then a line per player.
std::string statusQueryText(std::string_view version) {
    const std::array<std::pair<std::string_view, std::string_view>, 10> serverinfo{{
        {"hostname", "telvo test server"},
        {"maxclients", "16"},
        {"maxspectators", "8"},
        {"deathmatch", "3"},
        {"teamplay", "0"},
        {"timelimit", "20"},
        {"fraglimit", "0"},
        {"*gamedir", "qw"},
        {"*version", version},
        {"map", "dm6"},
    }};
    std::string text;
    // Makes one line of the form \hostname\telvo test server\maxclients\16 and so on, in the order
    // of the table.
    for (const auto& [key, value] : serverinfo)
        text.append("\\").append(key).append("\\").append(value);
    text += '\n';
    for (const auto& p : kPlayers) {
        char row[128];
        // The userid comes before the frags here, the other way round from statusText. The first
        // player reads: 17 31 14 24 "Vamp1r3" "base" 4 4.
        std::snprintf(row, sizeof row, "%d %d %d %d \"%s\" \"base\" %d %d\n", p.userid, p.frags,
                      p.minutes, p.ping, p.name, p.top, p.bottom);
        text += row;
    }
    return text;
}

// mvdsv's pattern rules: '*' any run, '?' any one character, the rest without case.
bool globMatches(std::string_view pattern, std::string_view name) {
    // Each call shortens the pattern or the name, so the recursion ends. A '*' either matches
    // nothing and is dropped, or swallows one character and stays: "SV_G*" matches "sv_gravity"
    // that way.
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '*')
        return globMatches(pattern.substr(1), name) ||
               (!name.empty() && globMatches(pattern, name.substr(1)));
    if (name.empty()) return false;
    // The cast is needed because tolower is undefined for a negative char, which a byte above 127
    // can be.
    const auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    if (pattern.front() != '?' && lower(pattern.front()) != lower(name.front())) return false;
    return globMatches(pattern.substr(1), name.substr(1));
}

// As mvdsv 0.35 lists them: every value, passwords too, and with a pattern only the names
// it matches.
std::string cvarlistText(std::string_view pattern, const std::string& password) {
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
        {"rcon_password", ""},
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
    // The known names and the padding together, before a pattern thins them out.
    static constexpr std::size_t kTotal = 300;

    std::string text;
    std::size_t matching = 0;
    // Counts just what it lists, so that the closing line agrees with the lines above it.
    const auto add = [&](const std::string& name, std::string_view value) {
        // An empty pattern stands for no pattern; globMatches would let it match nothing but an
        // empty name.
        if (!pattern.empty() && !globMatches(pattern, name)) return;
        ++matching;
        text.append("  ").append(name).append(" ").append(value).append("\n");
    };
    // The table's entry for rcon_password is a placeholder for the current password.
    for (const auto& [name, value] : known)
        add(std::string(name), name == "rcon_password" ? std::string_view(password) : value);
    // Starts at 40, behind the known names. The first one is "sv_extra40 480": 40 % 5 picks the
    // first prefix, and 40 * 37 = 1480 leaves 480.
    for (std::size_t i = known.size(); i < kTotal; ++i)
        add(std::string(prefixes[i % prefixes.size()]) + "extra" + std::to_string(i),
            std::to_string(i * 37 % 1000));
    text.append(std::to_string(matching)).append(" cvars\n");
    return text;
}

// 480 lines of 59 bytes make 28320 bytes, which run() then splits into several datagrams.
std::string bigprintText() {
    std::string text;
    for (int i = 1; i <= 480; ++i) {
        char head[32];
        std::snprintf(head, sizeof head, "bigprint %04d: ", i);
        text.append(head).append("the quick brown fox jumps over the lazy dog\n");
    }
    return text;
}

// The text is kept to what fits one datagram, so a huge N ends early at a whole line instead of
// looping on. N = 0 gives an empty text.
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
    // The size must be larger than the overhead, or this wraps; run() checks the range before it
    // calls.
    const std::size_t room = size - kPrintOverhead;
    // A room of 150 bytes gives two lines, of 64 and 86 bytes. A room under 64 is a single short
    // line.
    const std::size_t count = room < kLine ? 1 : room / kLine;
    std::string text;
    text.reserve(room);
    for (std::size_t l = 1; l <= count; ++l) {
        const std::size_t len = l < count ? kLine : room - text.size();
        // Appended piece by piece: GCC 12 at -O3 warns of an overlap in the concatenation.
        std::string line = "b";
        line.append(std::to_string(index)).append(".").append(std::to_string(l)).append(" ");
        // The head, such as "b12.3 ", is cut if it leaves no place for the line end; otherwise the
        // next step pads it with x.
        if (line.size() + 1 > len) line.resize(len - 1);
        line.append(len - 1 - line.size(), 'x').push_back('\n');
        text += line;
    }
    return printDatagram(text);
}

std::vector<std::string> one(std::string_view text) {
    return {printDatagram(text)};
}

// Returns the replies in the order they are to be sent. The password comes by reference because
// rcon_password may change it, and the next request is then checked against the new one.
std::vector<std::string> run(std::string& password, std::string_view command) {
    const std::string_view name = firstWord(command);
    const std::string_view args = afterFirstBlank(command);

    // An empty command gets an empty print instead of the "Unknown command" reply.
    if (command.empty()) return one("");
    if (name == "echo") return one(std::string(args) + "\n");
    if (name == "rcon_password") {
        // The blank decides, not the argument: "rcon_password " with nothing after the blank sets
        // an empty password, and acceptedCommand then refuses every request.
        if (command.find(' ') == std::string_view::npos) {
            return one("\"rcon_password\" is \"" + password + "\"\n");
        }
        password = std::string(args);
        return one("");
    }
    if (name == "status") return one(statusText());
    // Just the first word after the command is the pattern; without one, everything is listed.
    if (name == "cvarlist")
        return splitPrint(cvarlistText(firstWord(args), password), kCvarlistChunk);
    // The names and the 9/9 are written by hand, so a new command here must be added to both.
    if (name == "cmdlist")
        return one(
            "List of commands:\nbigprint\nburst\ncmdlist\ncvarlist\necho\nlines\nraw\n"
            "rcon_password\nstatus\n------------\n9/9 commands\n");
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
        // The size is checked before the division, which therefore cannot divide by zero. Dividing
        // the limit, rather than multiplying count by size, avoids an overflow with a huge count.
        // By the 64 MiB of the usage text, a size of 65000 allows a count of 1032.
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
        // Sent as decoded, without the marker and print byte that the other replies get. Without
        // an argument this is an empty datagram.
        return {std::move(*bytes)};
    }
    return one("Unknown command \"" + std::string(name) + "\"\n");
}

// Reads errno, so it must be called straight after the call that failed, before anything else can
// overwrite it.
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

// The text of an out-of-band datagram (after the marker, up to the first 0x00), or nothing.
std::optional<std::string_view> outOfBandText(std::string_view datagram) {
    // The result is a view into the datagram and is valid as long as the datagram's bytes are.
    // Text without a closing 0x00 is taken whole.
    if (!datagram.starts_with(kMarker)) return std::nullopt;
    const auto text = datagram.substr(kMarker.size());
    return text.substr(0, text.find('\0'));
}

// The blank belongs to the word, so a bare "rcon" or "rconx" is not an rcon request.
constexpr std::string_view kRconWord = "rcon ";

// "status", "status 23" and "status\n" all count as the query; "statusx" does not.
bool isStatusQuery(std::string_view text) {
    return text.substr(0, text.find_first_of(" \t\r\n")) == "status";
}

// Asks for a free file descriptor per port and a few for the rest.
void raiseFileLimit(std::size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    // Raises the soft limit as far as the hard one goes, for the whole process.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // if this fails, socket() says so with EMFILE
}

constexpr std::size_t kSpareFiles = 32;
// Reads per port and turn when answering on arrival, so one busy port can't starve the rest.
constexpr std::size_t kReadsPerTurn = 64;
// Also the number of slots in buffer_, 8 * 65536 = 524288 bytes in all, so take() must not ask for
// more at once.
constexpr std::size_t kReadsPerCall = 8;
// A UDP datagram is smaller than this, so none is cut off on reading.
constexpr std::size_t kDatagramBytes = 65536;
// Epoll's tag for the wake pipe. Sockets carry their index in endpoints_, which stays far below
// this, as there are at most 65535 ports.
constexpr std::uint32_t kWakeTag = UINT32_MAX;

void tally(Counts& counts, Outcome outcome) {
    switch (outcome) {
        case Outcome::Run:
            ++counts.run;
            break;
        case Outcome::Refused:
            ++counts.refused;
            break;
        case Outcome::Status:
            ++counts.status;
            break;
        case Outcome::Ignored:
            ++counts.ignored;
            break;
    }
}

}  // namespace

namespace detail {

Fd& Fd::operator=(Fd&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Leaving -1 behind makes sure that one object alone closes the descriptor.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace detail

// Splits the plain form without checking the password: "rcon secret echo hi" gives "secret" and
// "echo hi". Anything but an out-of-band rcon request gives nothing.
std::optional<RconRequest> parseRequest(std::string_view datagram) {
    auto text = outOfBandText(datagram);
    if (!text || !text->starts_with(kRconWord)) return std::nullopt;
    text->remove_prefix(kRconWord.size());
    return RconRequest{std::string(firstWord(*text)), std::string(afterFirstBlank(*text))};
}

std::string floodNotice() {
    // Put together here because printDatagram would add a closing 0x00.
    return std::string(kMarker) + "n" + std::string(kFloodNotice);
}

// kPrintOverhead must equal the bytes added around the text here; linesText and burstDatagram
// count on it for their sizes.
std::string printDatagram(std::string_view text) {
    std::string out;
    out.reserve(kPrintOverhead + text.size());
    out.append(kMarker).append("n").append(text).push_back('\0');
    return out;
}

// Cuts behind the last line end that fits, or in mid-line if none does. With a limit of 5,
// "ab\ncd\nef" becomes "ab\n" and "cd\nef". The pieces joined give the text again.
std::vector<std::string> splitPrint(std::string_view text, std::size_t maxText) {
    std::vector<std::string> out;
    // With a limit of 0, a text without line ends would shrink by nothing per turn and loop
    // forever.
    if (maxText == 0) maxText = 1;
    // The test comes at the end so that an empty text still makes one empty print.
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

Arrival arrivalNow(std::uint32_t sender) {
    // Two clocks are needed: wall time to compare with the stamp of a hashed request, and steady
    // time for the rate and flood windows, which a clock change must not disturb.
    const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return Arrival{unix.count(), std::chrono::steady_clock::now(), sender};
}

Responder::Responder(Settings settings) : settings_(std::move(settings)) {
    if (settings_.versionString.empty())
        settings_.versionString = settings_.fte ? kFteVersion : kDefaultVersion;
}

Handled Responder::handle(std::string_view datagram, const Arrival& arrival) {
    const auto text = outOfBandText(datagram);
    if (!text) return {};
    const bool rcon = text->starts_with(kRconWord);
    // Other datagrams are turned away before the flood check and so do not count towards it.
    if (!rcon && !isStatusQuery(*text)) return {};
    if (settings_.fte) {
        // The sender that trips the check gets one notice, and silence from then on. Status
        // queries count as well as rcon requests.
        if (blocked_.contains(arrival.sender)) return {};
        if (floods(arrival.sender, arrival.at)) return {Outcome::Ignored, {floodNotice()}};
    }
    if (!rcon) return {Outcome::Status, {printDatagram(statusQueryText(settings_.versionString))}};
    return handleRcon(*text, arrival);
}

Handled Responder::handleRcon(std::string_view text, const Arrival& arrival) {
    // mvdsv counts before it looks at the password, so a flood of wrong ones uses the limit up.
    if (overRconLimit(arrival.at)) return refusal();
    const auto command = acceptedCommand(text, arrival.unixSeconds);
    if (!command) return refusal();
    // The command works on the Responder's own password, so a change holds from the next request
    // on.
    return {Outcome::Run, run(settings_.password, *command)};
}

// A fixed window that opens with the first request after the last one ran out. Refused requests
// add to the count as well. The limit itself is still allowed: at a cost of 2 and a limit of 10,
// the fifth request passes and the sixth is refused.
bool Responder::overRconLimit(std::chrono::steady_clock::time_point at) {
    if (settings_.rconlim == 0) return false;
    if (!limitWindowStart_ || at - *limitWindowStart_ > kRconLimitWindow) {
        limitWindowStart_ = at;
        limitCount_ = 0;
    }
    limitCount_ += kRconLimitCostPerRequest;
    return limitCount_ > settings_.rconlim;
}

// A sliding window for each sender: the times are in order, so the old ones are dropped from the
// front. The packet that brings the count to kFloodPackets is the one that trips it.
bool Responder::floods(std::uint32_t sender, std::chrono::steady_clock::time_point at) {
    auto& times = recent_[sender];
    while (!times.empty() && at - times.front() >= kFloodWindow) times.pop_front();
    times.push_back(at);
    if (times.size() < kFloodPackets) return false;
    // This leaves the reference times dangling, so nothing may use it from here on.
    recent_.erase(sender);
    blocked_.insert(sender);
    return true;
}

std::optional<std::string> Responder::acceptedCommand(std::string_view text,
                                                      std::int64_t unixSeconds) const {
    const auto& password = settings_.password;
    // With no password set, every request is refused, even one that sends an empty password.
    if (password.empty()) return std::nullopt;
    if (settings_.crypt != Crypt::PlainOnly) {
        const auto hashed = rcon::parseHashedRequest(text);
        const auto stamped = hashed ? rcon::stampTime(hashed->stamp) : std::nullopt;
        // Stamps exactly at either end of the window are accepted. A stamp exists only if the
        // request parsed as hashed, so hashed can be read here. The digest is worked out from the
        // stamp and the command, so changing either one spoils it.
        if (stamped && *stamped >= unixSeconds - kTimeStampWindowSeconds &&
            *stamped <= unixSeconds + kTimeStampWindowSeconds &&
            hashed->digest == rcon::rconDigest(password, hashed->stamp, hashed->command))
            return hashed->command;
    }
    // A request that fails as hashed is still tried as plain where the setting allows both. The
    // password is compared with a single word, so one that holds a blank cannot match.
    if (settings_.crypt != Crypt::HashedOnly) {
        const auto words = text.substr(kRconWord.size());
        if (firstWord(words) == password) return std::string(afterFirstBlank(words));
    }
    return std::nullopt;
}

// The rate limit and a wrong password give the same reply, so a client cannot tell them apart. In
// fte mode there is none.
Handled Responder::refusal() const {
    if (settings_.fte) return {Outcome::Refused, {}};
    return {Outcome::Refused, {printDatagram(kBadPassword)}};
}

// Uses a fresh Responder per call, so no rate or flood count carries over. The password does: it
// is written back, changed or not.
std::vector<std::string> answer(std::string& password, std::string_view request) {
    Responder responder(Settings{.password = password});
    auto handled = responder.handle(request, arrivalNow());
    password = responder.password();
    // The move is needed because a member of a local is not moved on return by itself, and the
    // replies would be copied.
    return std::move(handled.replies);
}

struct FakeServer::Endpoint {
    detail::Fd socket;
    std::uint16_t port = 0;
    Responder responder;
};

struct FakeServer::Datagram {
    std::string bytes;
    sockaddr_in from{};
};

FakeServer::FakeServer(std::string password, std::uint16_t port)
    : FakeServer(Settings{.password = std::move(password), .port = port}) {}

FakeServer::FakeServer(Settings settings)
    : settings_(std::move(settings)), buffer_(kReadsPerCall * kDatagramBytes, '\0') {
    // The last port is port + ports - 1: 7 ports from 65530 would end at 65536 and are refused.
    // With port 0 the kernel picks each port, so there is no range to check.
    if (settings_.ports == 0 ||
        (settings_.port != 0 && settings_.port + settings_.ports - 1 > 65535))
        throw std::invalid_argument("fakeqw: the ports must lie within 1..65535");
    // Must come before the first socket is opened, as each port takes a descriptor.
    raiseFileLimit(settings_.ports + kSpareFiles);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) fail("fakeqw: pipe");
    wakeRead_ = detail::Fd(pipeFds[0]);
    wakeWrite_ = detail::Fd(pipeFds[1]);
    epoll_ = detail::Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0) fail("fakeqw: epoll_create1");
    // The pipe lies in the same epoll set as the sockets, so that a wait without a time limit can
    // still be ended by the destructor.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = kWakeTag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeRead_.get(), &wake) != 0)
        fail("fakeqw: epoll_ctl");

    openEndpoints();
    // Started last: the thread uses endpoints_ without a lock, so the vector must be complete and
    // stay as it is from here on.
    thread_ = std::thread([this] { serve(); });
}

void FakeServer::openEndpoints() {
    endpoints_.reserve(settings_.ports);
    for (std::size_t i = 0; i < settings_.ports; ++i) {
        detail::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (sock.get() < 0) fail("fakeqw: socket");
        // Bursts go out back to back; big buffers keep the kernel from dropping them on our
        // side. The kernel may clamp these, which is fine: sendto then waits, it doesn't fail.
        const int bufBytes = 8 << 20;
        ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);

        const auto wanted =
            settings_.port == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(settings_.port + i);
        sockaddr_in addr = loopback(wanted);
        if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            fail("fakeqw: bind");
        socklen_t len = sizeof addr;
        // Reads back the real port, which is not known beforehand when port 0 was asked for.
        if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            fail("fakeqw: getsockname");

        epoll_event ready{};
        ready.events = EPOLLIN;
        // The tag must equal the place this endpoint gets in endpoints_ below, since the serving
        // loops index with it.
        ready.data.u32 = static_cast<std::uint32_t>(i);
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock.get(), &ready) != 0)
            fail("fakeqw: epoll_ctl");

        ports_.push_back(ntohs(addr.sin_port));
        endpoints_.push_back(Endpoint{std::move(sock), ports_.back(), Responder(settings_)});
    }
}

FakeServer::~FakeServer() {
    // Set before the byte is written, so that the woken thread finds it true. The join keeps the
    // sockets open until the thread is done with them.
    stopping_.store(true);
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wakeWrite_.get(), &byte, 1);
    thread_.join();
}

std::string FakeServer::password() const {
    std::lock_guard lock(mutex_);
    // Speaks for the first port; a password changed through another port does not show here.
    return endpoints_.front().responder.password();
}

std::vector<std::string> FakeServer::requests() const {
    return requestsFrom(0);
}

std::vector<std::string> FakeServer::requestsFrom(std::size_t first) const {
    std::lock_guard lock(mutex_);
    // An index past the end gives an empty list, so a caller can ask again from where it left off.
    if (first >= requests_.size()) return {};
    return {requests_.begin() + static_cast<std::ptrdiff_t>(first), requests_.end()};
}

Counts FakeServer::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

bool FakeServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so requests already in count at once. Ignored
    // and dropped datagrams count as received too. False means that the time ran out.
    return arrived_.wait_for(lock, bound, [&] { return counts_.received >= count; });
}

void FakeServer::sendTo(std::uint16_t clientPort, std::string_view bytes) {
    const sockaddr_in to = loopback(clientPort);
    // Goes out from the first port's socket, so the client sees it come from there. Unlike a
    // reply's, a failure here is thrown.
    const auto sent = ::sendto(endpoints_.front().socket.get(), bytes.data(), bytes.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) fail("fakeqw: sendto");
}

void FakeServer::serve() {
    if (settings_.backlog == 0) {
        // A single port goes straight to epoll. If the ring cannot be opened or fails later, the
        // call returns false and epoll takes over.
        if (endpoints_.size() > 1 && serveThroughRing()) return;
        serveOnArrival();
    } else {
        serveInFrames();
    }
}

void FakeServer::serveOnArrival() {
    while (!stopping_.load()) {
        for (const auto index : readyEndpoints(-1)) {
            if (stopping_.load()) return;
            // What is left beyond kReadsPerTurn is not lost: epoll reports the socket again on the
            // next turn.
            answerBatch(endpoints_[index], take(endpoints_[index], kReadsPerTurn));
        }
    }
}

// False where io_uring is not to be had: epoll serves then.
bool FakeServer::serveThroughRing() {
    auto ring = detail::Ring::open(kDatagramBytes);
    if (!ring) return false;
    ring->watchForStop(wakeRead_.get());
    // The index given here comes back with each arrival and finds the endpoint again.
    for (std::size_t i = 0; i < endpoints_.size(); ++i)
        ring->receive(endpoints_[i].socket.get(), i);
    std::vector<detail::Ring::Arrived> arrived;
    std::vector<Datagram> batch(1);
    for (;;) {
        arrived.clear();
        const auto waited = ring->wait(arrived);
        // The stop is tested before the failure, so that a ring failing during shutdown does not
        // send the thread on to epoll.
        if (stopping_.load() || waited == detail::Ring::Waited::Stop) return true;
        if (waited == detail::Ring::Waited::Failed) return false;
        for (auto& datagram : arrived) {
            auto& endpoint = endpoints_[datagram.endpoint];
            batch.front() = {std::move(datagram.bytes), datagram.from};
            for (auto& [to, datagrams] : handleBatch(endpoint, batch))
                ring->send(endpoint.socket.get(), to, std::move(datagrams));
        }
    }
}

// Idle, the server sleeps until something arrives; from then on it takes what has arrived
// once a frame, until a frame finds nothing. So a burst that reaches an idle server lands in
// one frame whole.
void FakeServer::serveInFrames() {
    while (waitForTraffic()) {
        auto next = std::chrono::steady_clock::now() + kFrame;
        bool busy = true;
        while (busy) {
            if (!sleepUntil(next)) return;
            busy = false;
            // A time-out of 0 looks without sleeping; the waiting was done by sleepUntil.
            for (const auto index : readyEndpoints(0)) {
                // The |= makes the call for every ready port; a short-circuiting "or" would skip
                // the rest after the first busy one. Taking the whole queue lets handleBatch drop
                // what exceeds the backlog.
                busy |= answerBatch(endpoints_[index], take(endpoints_[index], SIZE_MAX));
                if (stopping_.load()) return;
            }
            // Keeps the beat when the work was quick, but does not catch up on missed frames. With
            // 10 ms frames, one due at 100 ms and finished at 125 is followed by one at 125, not
            // 110.
            next = std::max(next + kFrame, std::chrono::steady_clock::now());
        }
    }
}

// True means that a datagram is waiting, and it is left in its socket for the next frame. False
// means stop.
bool FakeServer::waitForTraffic() {
    while (!stopping_.load()) {
        epoll_event event{};
        const int n = ::epoll_wait(epoll_.get(), &event, 1, -1);
        if (n < 0 && errno != EINTR) return false;
        if (n == 1) return event.data.u32 != kWakeTag;
    }
    return false;
}

bool FakeServer::sleepUntil(std::chrono::steady_clock::time_point when) {
    // Just the wake pipe is watched, so datagrams arriving within a frame do not cut the sleep
    // short.
    pollfd wake{wakeRead_.get(), POLLIN, 0};
    for (;;) {
        if (stopping_.load()) return false;
        // Rounded up: 0.4 ms rounded down would be 0 and end the sleep too early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        const int n = ::poll(&wake, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) return false;
        if (n == 1) return false;
    }
}

std::vector<std::size_t> FakeServer::readyEndpoints(int timeoutMs) {
    // Room for all the sockets and the wake pipe, so one call can report everything that is ready.
    events_.resize(endpoints_.size() + 1);
    const int n =
        ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), timeoutMs);
    std::vector<std::size_t> ready;
    // A failed wait gives n = -1 and so an empty list; the caller simply tries again.
    for (int i = 0; i < n; ++i) {
        if (events_[i].data.u32 != kWakeTag) ready.push_back(events_[i].data.u32);
    }
    return ready;
}

// Several to a system call: a fleet's requests come one to a port, and a read that finds
// nothing more costs as much as one that finds a datagram.
std::vector<FakeServer::Datagram> FakeServer::take(Endpoint& endpoint, std::size_t most) {
    std::vector<Datagram> batch;
    while (batch.size() < most) {
        // Limited by what is still wanted, so the batch never grows beyond most.
        const auto asked = std::min(kReadsPerCall, most - batch.size());
        std::array<mmsghdr, kReadsPerCall> headers{};
        std::array<iovec, kReadsPerCall> pieces{};
        std::array<sockaddr_in, kReadsPerCall> senders{};
        for (std::size_t i = 0; i < asked; ++i) {
            pieces[i] = {buffer_.data() + i * kDatagramBytes, kDatagramBytes};
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_namelen = sizeof senders[i];
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(endpoint.socket.get(), headers.data(),
                                   static_cast<unsigned>(asked), MSG_DONTWAIT, nullptr);
        if (got <= 0) break;  // EAGAIN: all taken (or a stray error: the next turn retries)
        // The bytes are copied out here because the next call reads into the same buffer.
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i)
            batch.push_back(
                {std::string(buffer_.data() + i * kDatagramBytes, headers[i].msg_len), senders[i]});
        // Fewer than asked for means that the queue is empty: with 3 datagrams waiting, one call
        // is enough.
        if (static_cast<std::size_t>(got) < asked) break;
    }
    return batch;
}

// Answers the batch and sends the replies; false if the batch was empty.
bool FakeServer::answerBatch(Endpoint& endpoint, std::vector<Datagram> batch) {
    if (batch.empty()) return false;
    for (const auto& [to, datagrams] : handleBatch(endpoint, batch)) {
        for (const auto& reply : datagrams) {
            // Tested before each reply, so a long burst does not hold up the destructor.
            if (stopping_.load()) return true;
            // A lost reply is what UDP does anyway; the client under test has to cope.
            ::sendto(endpoint.socket.get(), reply.data(), reply.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
    return true;
}

// The replies to the first `backlog` datagrams of the batch (all without a backlog); the rest
// are dropped.
FakeServer::Replies FakeServer::handleBatch(Endpoint& endpoint, std::vector<Datagram>& batch) {
    const std::size_t answered = settings_.backlog == 0 ? batch.size() : settings_.backlog;
    Replies replies;
    {
        // The lock also covers the Responder's work, because password() reads the same state from
        // other threads.
        std::lock_guard lock(mutex_);
        // Taken once, so the whole batch counts as having arrived at the same moment for the
        // windows.
        auto arrival = arrivalNow();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& datagram = batch[i];
            ++counts_.received;
            if (i >= answered) {
                ++counts_.dropped;
            } else {
                // The address without the port: clients on one machine count as a single sender in
                // the flood check.
                arrival.sender = ntohl(datagram.from.sin_addr.s_addr);
                auto handled = endpoint.responder.handle(datagram.bytes, arrival);
                tally(counts_, handled.outcome);
                if (!handled.replies.empty())
                    replies.emplace_back(datagram.from, std::move(handled.replies));
            }
            // Comes last because it moves the bytes away. Dropped datagrams are kept as well.
            if (settings_.keepRequests) requests_.push_back(std::move(datagram.bytes));
        }
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    arrived_.notify_all();
    return replies;
}

}  // namespace fakeqw
