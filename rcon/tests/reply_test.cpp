/*
 * Pins how a raw datagram from the server is read: replyToLines passes over five framing bytes,
 * splits the rest at feeds and stops at the first zero byte, while isBadPasswordReply recognises
 * the refusal of a password. Splitting does not care what the framing bytes hold, but the refusal
 * must match them exactly. At most 1000 lines come back, and a flag tells whether text was left
 * over.
 */
#include "rcon/reply.hpp"

#include <gtest/gtest.h>

#include <string>

#include "case_name.hpp"

namespace {

using namespace std::string_literals;

std::string print(const std::string& text) {
    // The `s` makes this a std::string, and '\0' is a char, so a terminator is really appended; a
    // "\0" literal would add nothing.
    return "\xFF\xFF\xFF\xFFn"s + text + '\0';
}

struct LinesCase {
    const char* name;
    std::string datagram;
    std::vector<std::string> lines;
};

// A feed ends a line and does not start another: `ab\n` gives one line, `x\n\n` gives `x` and an
// empty one. Text after the last feed still counts as a line. Offset 5 is the first text byte, so
// a zero there leaves no lines and a zero at 6 leaves `a`. Literals with a zero inside need the
// `s` suffix, or they would end at it.
const LinesCase kLinesCases[] = {
    {"two lines", print("status ok\nmap e1m1\n"), {"status ok", "map e1m1"}},
    {"two short lines", print("ab\ncd\n"), {"ab", "cd"}},
    {"no closing feed", print("ab\ncd"), {"ab", "cd"}},
    {"one short line", print("ab\n"), {"ab"}},
    {"three chars", print("abc"), {"abc"}},
    {"short rests kept", print("a\nb\ncde"), {"a", "b", "cde"}},
    {"four char rest", print("a\nb\ncdef"), {"a", "b", "cdef"}},
    {"lone feed", print("\n"), {""}},
    {"feed then empty line", print("x\n\n"), {"x", ""}},
    {"empty lines inside", print("a\n\n\nb\n"), {"a", "", "", "b"}},
    {"empty print", print(""), {}},
    {"no terminator", "\xFF\xFF\xFF\xFFnab", {"ab"}},
    {"bytes after terminator", "\xFF\xFF\xFF\xFFnab\0cd\n"s, {"ab"}},
    {"zero at offset 5", "\xFF\xFF\xFF\xFFn\0abc"s, {}},
    {"zero at offset 6", "\xFF\xFF\xFF\xFFna\0bc"s, {"a"}},
    {"nothing received", "", {}},
    {"one byte", "\xFF", {}},
    {"four bytes", "\xFF\xFF\xFF\xFF", {}},
    {"marker and kind only", "\xFF\xFF\xFF\xFFn", {}},
    {"marker not checked", "abcdnhello\n", {"hello"}},
    {"kind not checked",
     "\xFF\xFF\xFF\xFF"
     "Bhello\n",
     {"hello"}},
    {"carriage return kept", print("a\r\nb\r"), {"a\r", "b\r"}},
    {"high and control bytes kept", print("\x01\xE9\t\x7F\n"), {"\x01\xE9\t\x7F"}},
};

class Lines : public testing::TestWithParam<LinesCase> {};

TEST_P(Lines, NothingLostNothingInvented) {
    const auto& c = GetParam();
    const auto reply = rcon::replyToLines(c.datagram);
    EXPECT_EQ(std::vector<std::string>(reply.lines.begin(), reply.lines.end()), c.lines);
    // None of these rows comes near the limit, so the flag must stay down even for empty or
    // cut-off datagrams.
    EXPECT_FALSE(reply.overflow);
}

INSTANTIATE_TEST_SUITE_P(Replies, Lines, testing::ValuesIn(kLinesCases), CaseName{});

struct OverflowCase {
    const char* name;
    std::string datagram;
    std::size_t lines;
    bool overflow;
};

// The flag means text beyond the thousandth line, not merely reaching it: 999 feeds and `end` make
// exactly 1000 lines, while after 1000 feeds the `x` is left over.
const OverflowCase kOverflowCases[] = {
    {"1000 feeds", print(std::string(1000, '\n')), 1000, false},
    {"1001 feeds", print(std::string(1001, '\n')), 1000, true},
    {"1002 feeds", print(std::string(1002, '\n')), 1000, true},
    {"999 feeds and a rest", print(std::string(999, '\n') + "end"), 1000, false},
    {"1000 feeds and a rest", print(std::string(1000, '\n') + "x"), 1000, true},
};

class Overflow : public testing::TestWithParam<OverflowCase> {};

TEST_P(Overflow, StopsAfterTheLimit) {
    const auto& c = GetParam();
    const auto reply = rcon::replyToLines(c.datagram);
    EXPECT_EQ(reply.lines.size(), c.lines);
    EXPECT_EQ(reply.overflow, c.overflow);
}

INSTANTIATE_TEST_SUITE_P(Replies, Overflow, testing::ValuesIn(kOverflowCases), CaseName{});

// A plain TEST, so it does not use the fixture of the same name; the parameterised suite registers
// as Replies/Lines, which keeps the two apart.
TEST(Lines, ViewTheDatagramInOrder) {
    std::string text;
    for (int i = 1; i <= 50; ++i) text += "line " + std::to_string(i) + "\n";
    // Kept in a variable while `reply` is read: lines that view the datagram would dangle if it
    // were a temporary.
    const auto datagram = print(text);
    const auto reply = rcon::replyToLines(datagram);
    // front() and back() on an empty container are undefined, so a wrong count must end the test
    // here.
    ASSERT_EQ(reply.lines.size(), 50u);
    EXPECT_EQ(reply.lines.front(), "line 1");
    EXPECT_EQ(reply.lines.back(), "line 50");
}

struct BadPasswordCase {
    const char* name;
    std::string datagram;
    bool bad;
};

// The match starts at the first byte and covers the marker, the `n` and the sentence with its full
// stop, in exactly this case; what follows is ignored. A datagram that ends sooner is no refusal.
// The literal before `bBad` is split because `b` is a hex digit and would be read as part of the
// escape.
const BadPasswordCase kBadPasswordCases[] = {
    {"server answer", print("Bad rcon_password.\n"), true},
    {"without feed or terminator", "\xFF\xFF\xFF\xFFnBad rcon_password.", true},
    {"anything after", print("Bad rcon_password. really\n"), true},
    {"lower case", print("bad rcon_password.\n"), false},
    {"capitals", print("BAD RCON_PASSWORD.\n"), false},
    {"words further on", print("Note: Bad rcon_password.\n"), false},
    {"no full stop", print("Bad rcon_password\n"), false},
    {"other kind",
     "\xFF\xFF\xFF\xFF"
     "bBad rcon_password.\n"s,
     false},
    {"other marker", "\xFF\xFF\xFF\xFEnBad rcon_password.\n"s, false},
    {"too short", "\xFF\xFF\xFF\xFFnBad rcon", false},
};

class BadPassword : public testing::TestWithParam<BadPasswordCase> {};

TEST_P(BadPassword, ExactPrefixOnly) {
    const auto& c = GetParam();
    EXPECT_EQ(rcon::isBadPasswordReply(c.datagram), c.bad);
}

INSTANTIATE_TEST_SUITE_P(Replies, BadPassword, testing::ValuesIn(kBadPasswordCases), CaseName{});

}  // namespace
