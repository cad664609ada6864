// What telvo-rcon writes: reply lines on standard output, messages on standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Which bytes go out in a visible form instead of as themselves.
enum class Shown {
    Exact,
    // C0 bytes but line feed and tab in caret notation (CR as ^M, ESC as ^[), DEL as ^?.
    Controls,
    // Those, and 0x80-0x9F (Latin-1's C1 controls, and the second byte of each in UTF-8)
    // as M- before the caret form of the low seven bits: 0x9B as M-^[, as cat -v writes them.
    ControlsAndC1,
};

// A reply's control bytes are shown when it is readable or labelled, so that it can neither
// move the cursor nor forge a label; its high bytes only on a terminal, where they may act.
// Raw output to a single server stays the server's bytes.
Shown replyShown(bool readable, bool labelled, bool terminal);

// Each line ended by LF; with a prefix ("host:port: ") on every line written. Readable
// text may turn a byte into a line end, and the line after it is prefixed too; the bytes
// `shown` names are made visible after that mapping.
// Added to `out`: a fleet's replies are written straight into the output's buffer.
void appendReplyLines(std::string& out, const std::vector<std::string>& lines,
                      std::string_view prefix, bool readable, Shown shown);

// "telvo-rcon: " + text as one line: its line ends as blanks, other control bytes in
// caret notation, since a server's text may be part of it.
std::string messageLine(std::string_view text);

// Buffered writes to a file descriptor. Once a write fails the writer is closed and drops
// the rest; a reader that has gone (EPIPE) is the usual cause, and no error.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    void add(std::string_view bytes);
    // Adds what `write` appends to the buffer it is given.
    template <typename Write>
    void addWith(Write&& write) {
        if (closed_) return;
        write(buffer_);
        flushWhenFull();
    }
    // Writes what is buffered; false once the reader has gone.
    bool flush();
    bool closed() const { return closed_; }
    bool pending() const { return !buffer_.empty(); }
    // The errno of the failed write.
    int error() const { return error_; }
    // Called before each write, which may wait on a slow reader: what must not be held
    // while waiting is let go there.
    void beforeWriting(std::function<void()> call) { beforeWriting_ = std::move(call); }

  private:
    void flushWhenFull();

    int fd_;
    int error_ = 0;
    std::string buffer_;
    bool closed_ = false;
    std::function<void()> beforeWriting_;
};

}  // namespace cli
