#pragma once

#include <cstddef>
#include <deque>
#include <string>

// The commands sent since Telvo started, walked newest first as a shell does.
// Kept in memory only; a command that names the rcon password is never kept.
class CommandHistory {
  public:
    static constexpr std::size_t kMaxCommands = 1000;

    void add(const std::string& command);
    // The command before the one shown; `typed` is what the box holds now, given
    // back by next() past the newest. False when there is nothing older.
    bool previous(const std::string& typed, std::string& shown);
    bool next(std::string& shown);

  private:
    std::deque<std::string> commands_;
    // commands_.size() while not walking.
    std::size_t position_ = 0;
    std::string draft_;
};
