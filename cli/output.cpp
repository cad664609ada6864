/*
 * Makes the control bytes of reply lines and messages visible where asked, and writes the bytes
 * through a buffer to a descriptor. replyShown chooses how much is made visible, and
 * appendReplyLines and messageLine then build their text byte by byte through appendVisible.
 * Output gathers bytes until kFlushBytes is reached or flush is called.
 */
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

// Takes an unsigned char because a signed one would be negative from 0x80 up, and so count as
// below 0x20.
bool isControl(unsigned char byte) {
    return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
}

bool isC1(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F;
}

// ^@ to ^_ for 0x00 to 0x1F, ^? for DEL.
void appendCaret(std::string& out, unsigned char byte) {
    out.push_back('^');
    // Flipping one bit serves both ends: 0x1B becomes 0x5B, '[', and 0x7F becomes 0x3F, '?'.
    out.push_back(static_cast<char>(byte ^ 0x40));
}

void appendVisible(std::string& out, char ch, Shown shown) {
    const auto byte = static_cast<unsigned char>(ch);
    if (shown != Shown::Exact && isControl(byte)) {
        appendCaret(out, byte);
    } else if (shown == Shown::ControlsAndC1 && isC1(byte)) {
        out.append("M-");
        appendCaret(out, byte & 0x7F);
    } else {
        out.push_back(ch);
    }
}

void appendPrefixed(std::string& out, std::string_view line, std::string_view prefix, Shown shown) {
    out.append(prefix);
    for (const char ch : line) {
        appendVisible(out, ch, shown);
        // A line that itself ends in LF gives one more line holding the prefix alone: "a\n" with
        // "s: " becomes "s: a\ns: \n".
        if (ch == '\n') out.append(prefix);
    }
    out.push_back('\n');
}

}  // namespace

Shown replyShown(bool readable, bool labelled, bool terminal) {
    if (!readable && !labelled) return Shown::Exact;
    return terminal ? Shown::ControlsAndC1 : Shown::Controls;
}

void appendReplyLines(std::string& out, const std::vector<std::string>& lines,
                      std::string_view prefix, bool readable, Shown shown) {
    for (const auto& line : lines)
        appendPrefixed(out, readable ? rcon::readableQuakeText(line) : line, prefix, shown);
}

std::string messageLine(std::string_view text) {
    std::string line = std::string(kProgram) + ": ";
    for (const char ch : text) {
        if (ch == '\n' || ch == '\r')
            line.push_back(' ');
        else
            appendVisible(line, ch, Shown::Controls);
    }
    line.push_back('\n');
    return line;
}

void Output::add(std::string_view bytes) {
    addWith([bytes](std::string& buffer) { buffer.append(bytes); });
}

void Output::flushWhenFull() {
    if (buffer_.size() >= kFlushBytes) flush();
}

bool Output::flush() {
    // Runs once a flush, ahead of the loop, and not at all when there is nothing to write.
    if (beforeWriting_ && !closed_ && !buffer_.empty()) beforeWriting_();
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
    // Emptied after a failure too, so pending() turns false and the unsent rest is never retried.
    buffer_.clear();
    return !closed_;
}

}  // namespace cli
