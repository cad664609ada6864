// What every run must share to keep to FTE's limit (15 packets in 30 s block the sender for
// a day): the packets sent lately to each server, whether it is FTE's, and whether it blocks
// this address, in a small file of the user's state that the window and each telvo-rcon
// read and write under its lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rcon/address.hpp"
#include "rcon/pacing.hpp"

namespace files {

using PaceRecords = std::map<rcon::Address, rcon::ServerRecord>;

// $XDG_STATE_HOME/telvo/fte-pace (an absolute one), else ~/.local/state/telvo/fte-pace;
// nothing without a home.
std::optional<std::string> pacePath(const std::optional<std::string>& stateHome,
                                    const std::optional<std::string>& home);
// The same from this process's environment.
std::optional<std::string> pacePathOfProcess();

// Only what can still count at `nowUnixMs`: the packets of the last kFteWindow, the latest
// kFteRequestsPerWindow of a server, a block until it lapses, and the servers that have any.
// A time ahead of now was written before the clock went back: the packet may have left just
// now, so it counts as sent now and is kept as written, to age once the clock has passed it.
PaceRecords pruned(PaceRecords records, std::int64_t nowUnixMs);

// `newer`'s packets added to `older`'s; a kind `newer` knows replaces the one before, and
// the later of two blocks holds.
PaceRecords merged(PaceRecords older, const PaceRecords& newer);

// One line a server, "ADDRESS:PORT KIND TIME...": the address numeric, KIND fte, other or
// unknown, the times in Unix milliseconds; and "ADDRESS:PORT blocked UNTIL" for FTE's block.
// A line that is not that is skipped; a server's lines add up.
PaceRecords parsePace(std::string_view text);
std::string formatPace(const PaceRecords& records);

// The file read whole, and merged into and written whole, under its lock (flock). A file
// that is missing, unreadable or not a regular file holds nothing; one that can't be
// written is left as it is.
class PaceFile {
  public:
    explicit PaceFile(std::string path) : path_(std::move(path)) {}

    PaceRecords read(std::int64_t nowUnixMs) const;
    // Adds these records to what the file holds now, and writes the whole, made only the
    // user's (folder 0700, file 0600).
    void add(PaceRecords own, std::int64_t nowUnixMs) const;

  private:
    std::string path_;
};

// The count every run shares, kept in the pace file: each claim takes the file's lock, reads
// what the other runs added since the last look, and adds its packet at the end before the
// packet leaves. The file is rewritten with only what still counts once it has grown long.
// Without a usable file the count is this process's alone.
//
// `Writes::AtOnce` writes each claim, kind and block under a lock of its own. With
// `Writes::Together` the lock, once taken, is kept and what is added is written in one go at
// flush(): the caller flushes before the packets it claimed leave and before it waits for
// anything, so that a fleet's thousands of packets take a few locks, not one each.
class PaceLedger : public rcon::SharedPace {
  public:
    enum class Writes { AtOnce, Together };
    explicit PaceLedger(std::optional<std::string> path, Writes writes = Writes::AtOnce)
        : path_(std::move(path)), writes_(writes) {}
    ~PaceLedger() override;
    PaceLedger(const PaceLedger&) = delete;
    PaceLedger& operator=(const PaceLedger&) = delete;

    Claim claim(rcon::Address server, bool capped, std::int64_t nowMs) override;
    void learned(rcon::Address server, rcon::ServerKind kind) override;
    void blocked(rcon::Address server, std::int64_t untilMs) override;
    void flush() override;

  private:
    // Runs `change` with the file locked and caught up with (-1: no file); the lock is let
    // go after it, or at flush() when writes go together.
    template <typename Change>
    void locked(Change&& change);
    void catchUp(int fd);
    void append(int fd, const std::string& line);
    void writeAdded(int fd);
    void rewriteIfLong(int fd, std::int64_t nowMs);

    std::optional<std::string> path_;
    Writes writes_;
    // The file while this ledger holds its lock, else -1.
    int held_ = -1;
    // What was added under the lock held and is not written yet.
    std::string added_;
    // The time of the latest claim under the lock held: a long file is rewritten for it.
    std::optional<std::int64_t> claimedAt_;
    PaceRecords records_;
    // How far the file was read: which file, which writing of it, up to which byte.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uint64_t generation_ = 0;
    off_t readTo_ = 0;
    // The size it had when it was last written whole.
    off_t writtenWhole_ = 0;
};

}  // namespace files
