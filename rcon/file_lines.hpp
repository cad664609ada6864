#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "files/textlines.hpp"
#include "rcon/exchange.hpp"

namespace rcon {

// No line longer than this can ever be sent, so a file run stops there instead
// of reading on (a file of one endless line would take all memory).
inline constexpr std::size_t kMaxConfigLineBytes = 64 * 1024;

// A picked path that is a FIFO, a device or a folder: opening or reading it could block for ever.
class NotRegularFile : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The lines of a config file, read as the run goes.
class FileLines : public LineSource {
  public:
    // Throws NotRegularFile, or files::InOutError when it can't be opened.
    explicit FileLines(const std::string& path);
    // Throws files::InOutError, or RequestTooLong for a line that could never be sent.
    bool next(std::string& line) override;

  private:
    files::TextLineReader reader_;
};

}  // namespace rcon
