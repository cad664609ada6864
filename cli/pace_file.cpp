#include "cli/pace_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace cli {
namespace {

// Far beyond what a fleet leaves in 30 s (10,000 servers at FTE's limit leave about 2 MB);
// the rest of a bigger file is not read.
constexpr std::size_t kMostBytesRead = 16u << 20;

constexpr std::pair<rcon::ServerKind, std::string_view> kKindWords[] = {
    {rcon::ServerKind::Fte, "fte"},
    {rcon::ServerKind::NotFte, "other"},
    {rcon::ServerKind::Unknown, "unknown"},
};

// The next word of `rest`, taken off its front; empty at the end. Words are read in place:
// a fleet's file has a line for each of thousands of servers.
std::string_view nextWord(std::string_view& rest) {
    constexpr std::string_view kBlanks = " \t\r";
    const auto start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto word = rest.substr(0, std::min(rest.find_first_of(kBlanks), rest.size()));
    rest.remove_prefix(word.size());
    return word;
}

// A port as to_chars writes it: digits only, no leading zero.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Only the form formatAddress writes, so that one server has one key.
std::optional<rcon::Address> parseAddress(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto ip = rcon::plainDottedQuad(text.substr(0, colon));
    const auto port = parsePort(text.substr(colon + 1));
    if (!ip || !port || *port == 0) return std::nullopt;
    return rcon::Address{*ip, *port};
}

std::optional<rcon::ServerKind> parseKind(std::string_view word) {
    for (const auto& [kind, text] : kKindWords)
        if (word == text) return kind;
    return std::nullopt;
}

std::string_view kindWord(rcon::ServerKind kind) {
    for (const auto& [known, text] : kKindWords)
        if (known == kind) return text;
    return "unknown";
}

std::optional<std::int64_t> parseTime(std::string_view word) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

std::optional<std::pair<rcon::Address, rcon::ServerRecord>> parseLine(std::string_view line) {
    auto rest = line;
    const auto address = parseAddress(nextWord(rest));
    const auto kind = parseKind(nextWord(rest));
    if (!address || !kind) return std::nullopt;
    rcon::ServerRecord record{*kind, {}};
    record.packets.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ' ')));
    for (auto word = nextWord(rest); !word.empty(); word = nextWord(rest)) {
        const auto time = parseTime(word);
        if (!time) return std::nullopt;
        record.packets.push_back(*time);
    }
    std::sort(record.packets.begin(), record.packets.end());
    return std::pair{*address, std::move(record)};
}

// Written straight into the text: a fleet's file has a line for each of thousands of servers.
template <typename Number>
void appendNumber(std::string& text, Number number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, end);
}

// `record`'s packets added to those kept for `address`; a kind it knows replaces the one before.
void mergeInto(PaceRecords& records, rcon::Address address, const rcon::ServerRecord& record) {
    auto& kept = records[address];
    if (record.kind != rcon::ServerKind::Unknown) kept.kind = record.kind;
    kept.packets.insert(kept.packets.end(), record.packets.begin(), record.packets.end());
    std::sort(kept.packets.begin(), kept.packets.end());
}

// Opened without following a link, and without waiting on a FIFO put in its place.
int openRegular(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Read whole in one go where the size is known: a fleet's file is a megabyte or more.
std::string readAll(int fd) {
    struct stat info {};
    const auto size = ::fstat(fd, &info) == 0 && info.st_size > 0
                          ? std::min(static_cast<std::size_t>(info.st_size), kMostBytesRead)
                          : std::size_t{0};
    std::string text(size + 1, '\0');
    std::size_t done = 0;
    // A byte more than its size, to see whether it grew since; beyond that, in growing pieces.
    while (done < kMostBytesRead) {
        if (done == text.size()) text.resize(std::min(text.size() * 2 + 8192, kMostBytesRead));
        const auto got =
            ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

bool writeAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const auto wrote =
            ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// The descriptor, closed however the scope is left.
struct Closing {
    int fd;
    ~Closing() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> pacePath(const Environment& environment) {
    return stateFilePath(environment, "fte-pace");
}

PaceRecords pruned(PaceRecords records, std::int64_t nowUnixMs) {
    // Compared with the window's start, not aged: a time from the future has no age yet.
    const auto windowStart = nowUnixMs - rcon::kFteWindow.count();
    for (auto it = records.begin(); it != records.end();) {
        auto& packets = it->second.packets;
        std::erase_if(packets, [&](std::int64_t at) { return at <= windowStart; });
        std::sort(packets.begin(), packets.end());
        if (packets.size() > rcon::kFteRequestsPerWindow)
            packets.erase(packets.begin(), packets.end() - rcon::kFteRequestsPerWindow);
        it = packets.empty() ? records.erase(it) : std::next(it);
    }
    return records;
}

PaceRecords merged(PaceRecords older, const PaceRecords& newer) {
    for (const auto& [address, record] : newer) mergeInto(older, address, record);
    return older;
}

PaceRecords parsePace(std::string_view text) {
    PaceRecords records;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        if (auto line = parseLine(text.substr(start, end - start))) {
            // Written in order, a line goes at the end, found at once; any other order is
            // merged.
            if (records.empty() || std::prev(records.end())->first < line->first)
                records.emplace_hint(records.end(), std::move(*line));
            else
                mergeInto(records, line->first, line->second);
        }
        start = end + 1;
    }
    return records;
}

std::string formatPace(const PaceRecords& records) {
    std::string text;
    for (const auto& [address, record] : records) {
        rcon::appendAddress(text, address);
        text.append(" ").append(kindWord(record.kind));
        for (const auto at : record.packets) {
            text += ' ';
            appendNumber(text, at);
        }
        text += '\n';
    }
    return text;
}

PaceRecords PaceFile::read(std::int64_t nowUnixMs) const {
    const Closing file{openRegular(path_, O_RDONLY)};
    if (file.fd < 0 || ::flock(file.fd, LOCK_SH) != 0) return {};
    return pruned(parsePace(readAll(file.fd)), nowUnixMs);
}

void PaceFile::add(PaceRecords own, std::int64_t nowUnixMs) const {
    makeStateFolder(path_);
    const Closing file{openRegular(path_, O_RDWR | O_CREAT)};
    if (file.fd < 0 || ::flock(file.fd, LOCK_EX) != 0) return;
    ::fchmod(file.fd, 0600);
    auto all = parsePace(readAll(file.fd));
    // The servers the file does not hold move over whole, not copied (pruned sorts their
    // packets); `own` keeps those it does, to be merged.
    all.merge(own);
    writeAll(file.fd, formatPace(pruned(merged(std::move(all), own), nowUnixMs)));
}

}  // namespace cli
