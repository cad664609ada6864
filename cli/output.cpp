#include "cli/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "cli/options.hpp"
#include "rcon/quake_text.hpp"

namespace cli {
namespace {

// Past this much the buffer goes out before more is added.
constexpr std::size_t kFlushBytes = 64 * 1024;

void appendPrefixed(std::string& out, std::string_view line, std::string_view prefix) {
    out.append(prefix);
    for (const char ch : line) {
        out.push_back(ch);
        if (ch == '\n') out.append(prefix);
    }
    out.push_back('\n');
}

}  // namespace

std::string formatReplyLines(const std::vector<std::string>& lines, std::string_view prefix,
                             bool readable) {
    std::string out;
    for (const auto& line : lines)
        appendPrefixed(out, readable ? rcon::readableQuakeText(line) : line, prefix);
    return out;
}

std::string messageLine(std::string_view text) {
    std::string line = std::string(kProgram) + ": ";
    for (const char ch : text) line.push_back(ch == '\n' || ch == '\r' ? ' ' : ch);
    line.push_back('\n');
    return line;
}

void Output::add(std::string_view bytes) {
    if (closed_) return;
    buffer_.append(bytes);
    if (buffer_.size() >= kFlushBytes) flush();
}

bool Output::flush() {
    std::size_t done = 0;
    while (!closed_ && done < buffer_.size()) {
        const auto wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (wrote >= 0) {
            done += static_cast<std::size_t>(wrote);
        } else if (errno == EAGAIN) {
            // A descriptor left non-blocking by whoever gave it to us.
            pollfd writable{fd_, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (errno != EINTR) {
            closed_ = true;
            error_ = errno;
        }
    }
    buffer_.clear();
    return !closed_;
}

}  // namespace cli
