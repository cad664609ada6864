/*
 * Pins how reply text is formatted and how it leaves the program. The Format table sends lines
 * through replyShown, which settles how control bytes are shown, and hands its result to
 * appendReplyLines. The Output tests write into a pipe, which lets them see what was written, at
 * what moment, and what happens once nobody reads.
 */
#include "cli/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "rcon/tests/case_name.hpp"

namespace {

using namespace std::string_literals;

struct FormatCase {
    const char* name;
    std::vector<std::string> lines;
    std::string prefix;
    bool readable;
    bool terminal;
    std::string out;
};

// Without a prefix or readable text, bytes pass unchanged, even to a terminal. Otherwise a control
// byte becomes a caret and the byte with bit 0x40 flipped: 0x1B gives ^[ and 0x7F gives ^?. On a
// terminal a labelled 0x9B gives M-^[, while 0xA0 and above pass. Literals are split after some
// hex escapes because a following "b" or "2" would be read as part of the escape.
const FormatCase kFormatCases[] = {
    {"each line ended by a feed", {"a", "", "b"}, "", false, false, "a\n\nb\n"},
    {"no lines, nothing", {}, "h:1: ", false, false, ""},
    {"exact bytes", {"\x01\x92\xE9\r\t\x7F"s}, "", false, false, "\x01\x92\xE9\r\t\x7F\n"s},
    {"exact bytes on a terminal too", {"\r\x1B[2J\x9B"s}, "", false, true, "\r\x1B[2J\x9B\n"s},
    {"readable",
     {"\x10\xD0\xEC\xE1\xF9\xE5\xF2\x11\x92\x9B \x01\r\t\x7F"s},
     "",
     true,
     true,
     "[Player]09 #^M\t>\n"},
    {"readable shows a high return after the mapping",
     {"a\x8D"s
      "b"},
     "",
     true,
     false,
     "a^Mb\n"},
    {"prefix on every line", {"a", ""}, "h:1: ", false, false, "h:1: a\nh:1: \n"},
    {"a feed made readable is prefixed too", {"x\x8Ay"s}, "h:1: ", true, false, "h:1: x\nh:1: y\n"},
    {"a label after a return is no label",
     {"ok\rother.host:27500: map changed"},
     "h:1: ",
     false,
     false,
     "h:1: ok^Mother.host:27500: map changed\n"},
    {"escape sequences labelled",
     {"\x1B[2J\x1B]0;title\x07"},
     "h:1: ",
     false,
     false,
     "h:1: ^[[2J^[]0;title^G\n"},
    {"backspace, delete and zero labelled",
     {"abc\b\b\x7F\0"s},
     "h:1: ",
     false,
     false,
     "h:1: abc^H^H^?^@\n"},
    {"tab kept", {"a\tb"}, "h:1: ", true, true, "h:1: a\tb\n"},
    {"labelled high bytes kept off a terminal",
     {"x\x8Ay\x9B\xE9"s},
     "h:1: ",
     false,
     false,
     "h:1: x\x8Ay\x9B\xE9\n"s},
    {"labelled high controls shown on a terminal",
     {"\x9B"s
      "2J\x85\xC2\x9B\xE9\xA0"s},
     "h:1: ",
     false,
     true,
     "h:1: M-^[2JM-^E\xC2M-^[\xE9\xA0\n"s},
    {"a zero byte passes", {"a\0b"s}, "", false, false, "a\0b\n"s},
};

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, LinesAsWritten) {
    const auto& c = GetParam();
    const auto shown = cli::replyShown(c.readable, !c.prefix.empty(), c.terminal);
    // Text already in the string shows that the lines are appended and nothing before them is
    // lost.
    std::string out = "before ";
    cli::appendReplyLines(out, c.lines, c.prefix, c.readable, shown);
    EXPECT_EQ(out, "before " + c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Format, testing::ValuesIn(kFormatCases), CaseName{});

TEST(MessageLine, OneLineLedByTheProgram) {
    EXPECT_EQ(cli::messageLine("h:1: Bad Rcon Password"), "telvo-rcon: h:1: Bad Rcon Password\n");
    // Feeds and returns inside a message become blanks, so one message can't look like two.
    EXPECT_EQ(cli::messageLine("two\nlines\r"), "telvo-rcon: two lines \n");
    EXPECT_EQ(cli::messageLine("a\x1B[31m\tred\b\x7F\xE9"s), "telvo-rcon: a^[[31m\tred^H^?\xE9\n"s);
}

// Reads until end of file, which a pipe reports only when its write end is closed. Close that end
// first, or this waits forever.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

TEST(Output, WritesWhatWasAddedOnFlush) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    cli::Output out(fds[1]);
    out.add("one\n");
    out.add("two\n");
    // The few bytes fit in the pipe, so the flush needs no reader at work.
    EXPECT_TRUE(out.flush());
    ::close(fds[1]);
    EXPECT_EQ(readAll(fds[0]), "one\ntwo\n");
    ::close(fds[0]);
}

// What must not be held while a write waits is let go before each write, and only then.
TEST(Output, BeforeWritingIsCalledAheadOfEachWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    cli::Output out(fds[1]);
    int calls = 0;
    out.beforeWriting([&] {
        ++calls;
        pollfd unread{fds[0], POLLIN, 0};
        // With a timeout of 0 poll returns at once, and 0 ready descriptors means that the pipe is
        // still empty.
        EXPECT_EQ(::poll(&unread, 1, 0), 0) << "written before the call";
    });
    // Nothing was added, so there is no write and no call.
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(calls, 0);
    out.add("one\n");
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(calls, 1);
    ::close(fds[1]);
    EXPECT_EQ(readAll(fds[0]), "one\n");
    ::close(fds[0]);
}

TEST(Output, GoneReaderClosesQuietly) {
    // Left at its default, SIGPIPE would kill the test process. Ignored, it lets the write fail
    // with EPIPE, and the old handler is put back at the end.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    cli::Output out(fds[1]);
    out.add("lost\n");
    EXPECT_FALSE(out.flush());
    EXPECT_TRUE(out.closed());
    EXPECT_EQ(out.error(), EPIPE);
    // The failure lasts: text added later doesn't make a flush succeed again.
    out.add("more\n");
    EXPECT_FALSE(out.flush());
    ::close(fds[1]);
    std::signal(SIGPIPE, previous);
}

}  // namespace
