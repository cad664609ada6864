// What runs in a row must share to keep to FTE's limit (15 packets in 30 s block the sender
// for a day): the packets sent lately to each server and whether it is FTE's, in a small
// file of the user's state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/servers.hpp"
#include "rcon/exchange.hpp"

namespace cli {

using PaceRecords = std::map<rcon::Address, rcon::ServerRecord>;

// $XDG_STATE_HOME/telvo/fte-pace (~/.local/state/telvo/fte-pace); nothing without a home.
std::optional<std::string> pacePath(const Environment& environment);

// Only what can still count at `nowUnixMs`: the packets of the last kFteWindow, the latest
// kFteRequestsPerWindow of a server, and the servers that have any. A time ahead of now was
// written before the clock went back: the packet may have left just now, so it counts as
// sent now and is kept as written, to age once the clock has passed it.
PaceRecords pruned(PaceRecords records, std::int64_t nowUnixMs);

// `newer`'s packets added to `older`'s; a kind `newer` knows replaces the one before.
PaceRecords merged(PaceRecords older, const PaceRecords& newer);

// One line a server, "ADDRESS:PORT KIND TIME...": the address numeric, KIND fte, other or
// unknown, the times in Unix milliseconds. A line that is not that is skipped.
PaceRecords parsePace(std::string_view text);
std::string formatPace(const PaceRecords& records);

// The file, locked (flock) while it is read and while it is merged and written. A file
// that is missing, unreadable or not a regular file holds nothing; one that can't be
// written is left as it is: the pace of this run holds either way.
class PaceFile {
  public:
    explicit PaceFile(std::string path) : path_(std::move(path)) {}

    PaceRecords read(std::int64_t nowUnixMs) const;
    // Adds this run's records to what the file holds now, as other runs may have written
    // since it was read, and writes the whole, made only the user's (folder 0700, 0600).
    void add(PaceRecords own, std::int64_t nowUnixMs) const;

  private:
    std::string path_;
};

}  // namespace cli
