#include "files/pace_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace files {
namespace {

// Far beyond what a fleet leaves in 30 s (10,000 servers at FTE's limit leave about 2 MB);
// the rest of a bigger file is not read.
constexpr std::size_t kMostBytesRead = 16u << 20;

// A block is told on a line of its own: "ADDRESS:PORT blocked UNTIL".
constexpr std::string_view kBlockedWord = "blocked";
// The first line of a file written whole, with how many times it was: a run that read it
// before knows then that what it read is gone.
constexpr std::string_view kHeadWord = "telvo-pace";
// Past this size, and four times what it was when last written whole, the file is written
// anew with only what still counts.
constexpr off_t kRewriteAfter = 64 * 1024;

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
    const auto kindText = nextWord(rest);
    if (address && kindText == kBlockedWord) {
        const auto until = parseTime(nextWord(rest));
        if (!until || !nextWord(rest).empty()) return std::nullopt;
        return std::pair{*address, rcon::ServerRecord{rcon::ServerKind::Fte, {}, *until}};
    }
    const auto kind = parseKind(kindText);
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
    if (record.blockedUntil)
        kept.blockedUntil =
            std::max(kept.blockedUntil.value_or(*record.blockedUntil), *record.blockedUntil);
    kept.packets.insert(kept.packets.end(), record.packets.begin(), record.packets.end());
    std::sort(kept.packets.begin(), kept.packets.end());
}

// The file's folder, made for its owner alone (0700) when it is not there.
void makeStateFolder(const std::string& path) {
    std::error_code ignored;
    const auto folder = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(folder.parent_path(), ignored);
    ::mkdir(folder.c_str(), 0700);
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

std::optional<std::string> pacePath(const std::optional<std::string>& stateHome,
                                    const std::optional<std::string>& home) {
    if (stateHome && stateHome->starts_with('/')) return *stateHome + "/telvo/fte-pace";
    if (home && !home->empty()) return *home + "/.local/state/telvo/fte-pace";
    return std::nullopt;
}

std::optional<std::string> pacePathOfProcess() {
    const auto variable = [](const char* name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name)) return std::string(value);
        return std::nullopt;
    };
    return pacePath(variable("XDG_STATE_HOME"), variable("HOME"));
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
        auto& blockedUntil = it->second.blockedUntil;
        if (blockedUntil && *blockedUntil <= nowUnixMs) blockedUntil.reset();
        it = packets.empty() && !blockedUntil ? records.erase(it) : std::next(it);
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
        if (record.blockedUntil) {
            rcon::appendAddress(text, address);
            text.append(" ").append(kBlockedWord).append(" ");
            appendNumber(text, *record.blockedUntil);
            text += '\n';
            if (record.packets.empty()) continue;
        }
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

namespace {

// The number on a head line, "telvo-pace N"; 0 for a file without one.
std::uint64_t generationOf(int fd) {
    char head[40];
    const auto got = ::pread(fd, head, sizeof head, 0);
    if (got <= 0) return 0;
    std::string_view text(head, static_cast<std::size_t>(got));
    if (!text.starts_with(kHeadWord) || text.size() <= kHeadWord.size()) return 0;
    text.remove_prefix(kHeadWord.size() + 1);
    std::uint64_t generation = 0;
    std::from_chars(text.data(), text.data() + text.size(), generation);
    return generation;
}

std::string recordLine(rcon::Address server, std::string_view word,
                       std::optional<std::int64_t> time) {
    std::string line;
    rcon::appendAddress(line, server);
    line.append(" ").append(word);
    if (time) {
        line += ' ';
        appendNumber(line, *time);
    }
    line += '\n';
    return line;
}

}  // namespace

template <typename Change>
void PaceLedger::locked(Change&& change) {
    if (!path_) {
        change(-1);
        return;
    }
    if (held_ < 0) {
        makeStateFolder(*path_);
        const int fd = openRegular(*path_, O_RDWR | O_CREAT);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
            if (fd >= 0) ::close(fd);
            change(-1);
            return;
        }
        held_ = fd;
        ::fchmod(fd, 0600);
        catchUp(fd);
    }
    change(held_);
    if (writes_ == Writes::AtOnce) flush();
}

PaceLedger::~PaceLedger() {
    flush();
}

// What was added goes at the end in one write; closing the file lets the lock go.
void PaceLedger::flush() {
    if (held_ < 0) return;
    writeAdded(held_);
    if (claimedAt_) rewriteIfLong(held_, *claimedAt_);
    claimedAt_.reset();
    ::close(std::exchange(held_, -1));
}

// What the other runs added since the last look; all of it again when the file was written
// whole since, or is another file.
void PaceLedger::catchUp(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;
    const auto generation = generationOf(fd);
    const bool same = info.st_dev == device_ && info.st_ino == inode_ &&
                      generation == generation_ && info.st_size >= readTo_;
    if (!same) {
        records_.clear();
        readTo_ = 0;
        device_ = info.st_dev;
        inode_ = info.st_ino;
        generation_ = generation;
        writtenWhole_ = info.st_size;
    }
    if (info.st_size == readTo_) return;
    std::string added(static_cast<std::size_t>(info.st_size - readTo_), '\0');
    std::size_t done = 0;
    while (done < added.size()) {
        const auto got = ::pread(fd, added.data() + done, added.size() - done,
                                 readTo_ + static_cast<off_t>(done));
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    // Whole lines only: each is written in one go under the lock, but a run that died
    // mid-write leaves part of one.
    const auto end = added.rfind('\n', done == 0 ? 0 : done - 1);
    if (end == std::string::npos || done == 0) return;
    added.resize(end + 1);
    readTo_ += static_cast<off_t>(added.size());
    for (auto& [address, record] : parsePace(added)) {
        auto& kept = records_[address];
        if (record.kind != rcon::ServerKind::Unknown) kept.kind = record.kind;
        if (record.blockedUntil)
            kept.blockedUntil = std::max(kept.blockedUntil.value_or(0), *record.blockedUntil);
        kept.packets.insert(kept.packets.end(), record.packets.begin(), record.packets.end());
    }
}

// Kept until the lock is let go, then written at once.
void PaceLedger::append(int fd, const std::string& line) {
    if (fd >= 0) added_ += line;
}

// At the end, where the next look of every run begins. What can't be written is dropped: it
// counts within this run all the same.
void PaceLedger::writeAdded(int fd) {
    if (!added_.empty() &&
        ::pwrite(fd, added_.data(), added_.size(), readTo_) == static_cast<ssize_t>(added_.size()))
        readTo_ += static_cast<off_t>(added_.size());
    added_.clear();
}

// Written anew with only what still counts, once the file has grown long.
void PaceLedger::rewriteIfLong(int fd, std::int64_t nowMs) {
    if (fd < 0 || readTo_ <= std::max(kRewriteAfter, 4 * writtenWhole_)) return;
    records_ = pruned(std::move(records_), nowMs);
    std::string text(kHeadWord);
    text += ' ';
    appendNumber(text, generation_ + 1);
    text += '\n';
    text += formatPace(records_);
    if (!writeAll(fd, text)) return;
    ++generation_;
    readTo_ = writtenWhole_ = static_cast<off_t>(text.size());
}

rcon::SharedPace::Claim PaceLedger::claim(rcon::Address server, bool capped, std::int64_t nowMs) {
    Claim claim;
    locked([&](int fd) {
        claim = rcon::claimIn(records_[server], capped, nowMs);
        if (!claim.granted) return;
        append(fd, recordLine(server, kindWord(rcon::ServerKind::Unknown), nowMs));
        claimedAt_ = nowMs;
    });
    return claim;
}

void PaceLedger::learned(rcon::Address server, rcon::ServerKind kind) {
    locked([&](int fd) {
        records_[server].kind = kind;
        append(fd, recordLine(server, kindWord(kind), std::nullopt));
    });
}

void PaceLedger::blocked(rcon::Address server, std::int64_t untilMs) {
    locked([&](int fd) {
        auto& record = records_[server];
        record.kind = rcon::ServerKind::Fte;
        record.blockedUntil = std::max(record.blockedUntil.value_or(0), untilMs);
        append(fd, recordLine(server, kBlockedWord, untilMs));
    });
}

}  // namespace files
