// What telvo-rcon writes: reply lines on standard output, messages on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Each line ended by LF; with a prefix ("host:port: ") on every line written. Readable
// text may turn a byte into a line end, and the line after it is prefixed too.
std::string formatReplyLines(const std::vector<std::string>& lines, std::string_view prefix,
                             bool readable);

// "telvo-rcon: " + text as one line.
std::string messageLine(std::string_view text);

// Buffered writes to a file descriptor. Once a write fails the writer is closed and drops
// the rest; a reader that has gone (EPIPE) is the usual cause, and no error.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    void add(std::string_view bytes);
    // Writes what is buffered; false once the reader has gone.
    bool flush();
    bool closed() const { return closed_; }
    // The errno of the failed write.
    int error() const { return error_; }

  private:
    int fd_;
    int error_ = 0;
    std::string buffer_;
    bool closed_ = false;
};

}  // namespace cli
