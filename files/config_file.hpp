#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "files/textlines.hpp"

namespace files {

// No line longer than this can ever be sent, so a run stops there instead of
// reading on (a file of one endless line would take all memory).
inline constexpr std::size_t kMaxConfigLineBytes = 64 * 1024;

// A picked path that is a FIFO, a device or a folder: opening or reading it could block for ever.
class NotRegularFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The lines of a config file, read as the run goes.
class ConfigFile {
  public:
    // Throws NotRegularFile, or InOutError when it can't be opened.
    explicit ConfigFile(const std::string& path);
    // The next line, false at the end. Throws InOutError, or LineTooLong past
    // kMaxConfigLineBytes.
    bool next(std::string& line) { return reader_.next(line); }

  private:
    TextLineReader reader_;
};

// How many lines the file at `path` holds by the same rules, read through once ahead for a
// progress count. Only a regular file is counted: a pipe, FIFO or device read ahead would
// give up what the run is to read. Nothing then, nor when it can't be read to its end.
std::optional<std::size_t> countConfigLines(const std::string& path);

}  // namespace files
