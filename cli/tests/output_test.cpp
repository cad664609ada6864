#include "cli/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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
    std::string out;
};

const FormatCase kFormatCases[] = {
    {"each line ended by a feed", {"a", "", "b"}, "", false, "a\n\nb\n"},
    {"no lines, nothing", {}, "h:1: ", false, ""},
    {"exact bytes", {"\x01\x92\xE9\r\t\x7F"s}, "", false, "\x01\x92\xE9\r\t\x7F\n"s},
    {"readable",
     {"\x10\xD0\xEC\xE1\xF9\xE5\xF2\x11\x92\x9B \x01\r\t\x7F"s},
     "",
     true,
     "[Player]09 #\r\t>\n"},
    {"prefix on every line", {"a", ""}, "h:1: ", false, "h:1: a\nh:1: \n"},
    {"a feed made readable is prefixed too", {"x\x8Ay"s}, "h:1: ", true, "h:1: x\nh:1: y\n"},
    {"exact bytes keep a high feed", {"x\x8Ay"s}, "h:1: ", false, "h:1: x\x8Ay\n"s},
    {"a zero byte passes", {"a\0b"s}, "", false, "a\0b\n"s},
};

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, LinesAsWritten) {
    const auto& c = GetParam();
    EXPECT_EQ(cli::formatReplyLines(c.lines, c.prefix, c.readable), c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Format, testing::ValuesIn(kFormatCases), CaseName{});

TEST(MessageLine, OneLineLedByTheProgram) {
    EXPECT_EQ(cli::messageLine("h:1: Bad Rcon Password"), "telvo-rcon: h:1: Bad Rcon Password\n");
    EXPECT_EQ(cli::messageLine("two\nlines\r"), "telvo-rcon: two lines \n");
}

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
    EXPECT_TRUE(out.flush());
    ::close(fds[1]);
    EXPECT_EQ(readAll(fds[0]), "one\ntwo\n");
    ::close(fds[0]);
}

TEST(Output, GoneReaderClosesQuietly) {
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    cli::Output out(fds[1]);
    out.add("lost\n");
    EXPECT_FALSE(out.flush());
    EXPECT_TRUE(out.closed());
    EXPECT_EQ(out.error(), EPIPE);
    out.add("more\n");
    EXPECT_FALSE(out.flush());
    ::close(fds[1]);
    std::signal(SIGPIPE, previous);
}

}  // namespace
