/*
 * Checks the two steps that make Quake text readable: mapping each byte to a plain character and
 * removing FTE markup. The byte table is tested in full over both halves, the markup by cases, and
 * the last test runs both steps together to fix their order.
 */
#include "rcon/quake_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Sixteen bytes a row, from `first`; the same row read from first + 0x80.
struct Row {
    unsigned first;
    std::string readable;
};

const Row kRows[] = {
    {0x00,
     "#####.##"
     "#\t\n##\r.."},
    {0x10, "[]0123456789.(=)"},
    {0x20, " !\"#$%&'()*+,-./"},
    {0x30, "0123456789:;<=>?"},
    {0x40, "@ABCDEFGHIJKLMNO"},
    {0x50, "PQRSTUVWXYZ[\\]^_"},
    {0x60, "`abcdefghijklmno"},
    {0x70, "pqrstuvwxyz{|}~>"},
};

TEST(ReadableQuakeChar, EveryByteOfBothHalves) {
    for (const auto& row : kRows) {
        // Guards the indexing below against a row typed with too few or too many characters.
        ASSERT_EQ(row.readable.size(), 16u);
        for (unsigned i = 0; i < 16; ++i) {
            // With first 0x10 and i 2 this is 0x12, and both it and 0x92 must read as 0.
            const unsigned byte = row.first + i;
            EXPECT_EQ(rcon::readableQuakeChar(static_cast<unsigned char>(byte)), row.readable[i])
                << "byte 0x" << std::hex << byte;
            EXPECT_EQ(rcon::readableQuakeChar(static_cast<unsigned char>(byte + 0x80)),
                      row.readable[i])
                << "byte 0x" << std::hex << byte + 0x80;
        }
    }
}

TEST(ReadableQuakeText, MapsEachByteAndKeepsLength) {
    EXPECT_EQ(rcon::readableQuakeText("\x10\xF0\xE5\xEE\x11 \x92\x9B\x1F\x05\x7F\x01"s),
              "[pen] 09).>#");
    // The s suffix keeps the bytes after the zero; a plain literal would be cut to "a".
    EXPECT_EQ(rcon::readableQuakeText("a\0b"s), "a#b");
    EXPECT_EQ(rcon::readableQuakeText(""), "");
}

}  // namespace

struct MarkupCase {
    const char* name;
    std::string bytes;
    std::string shown;
};

// Only complete, known codes vanish. In ^78 one digit is the colour and the 8 is text; ^&G0 stays
// because G is no hex digit. A link shows its text up to the first backslash, and a code point
// that does not fit a byte becomes a question mark.
const MarkupCase kMarkup[] = {
    {"colour codes", "^2maxclients          ^78", "maxclients          8"},
    {"cvar link", "^[^2sv_rconlim\\type\\sv_rconlim 4\\tip\\Default: 4^]", "sv_rconlim"},
    {"link without a key", "see ^[this^] now", "see this now"},
    {"link never closed", "^[name\\k\\v", "[name\\k\\v"},
    {"close without a link", "a^]b", "a]b"},
    {"second link opener inside one", "^[a^[b\\k^]", "a^[b"},
    {"caret doubled", "5 ^^ 2", "5 ^ 2"},
    {"caret before a plain letter", "^z^", "^z^"},
    {"style codes", "^bblink^d ^mgold^m ^hhalf^s^r", "blink gold half"},
    {"extended colours", "^&F0white^&-- ^&G0", "white ^&G0"},
    {"rgb colour", "^xF80orange ^xZZ", "orange ZZ"},
    {"unicode", "^U00e9t^{e9}^{263a}", "\xE9t\xE9?"},
    {"high bytes stay", "\xE1^1\xE2", "\xE1\xE2"},
};

class Markup : public testing::TestWithParam<MarkupCase> {};

TEST_P(Markup, OnlyWhatFteShowsIsLeft) {
    EXPECT_EQ(rcon::withoutFteMarkup(GetParam().bytes), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, Markup, testing::ValuesIn(kMarkup), [](const auto& info) {
    // Test names may hold only letters, digits and underscores, so the blanks must be replaced.
    std::string name = info.param.name;
    for (auto& ch : name)
        if (ch == ' ') ch = '_';
    return name;
});

// Mapping first would turn a byte such as 0xDE into a caret, which could then pass for the start
// of a code.
TEST(ReadableQuakeText, TakesFteMarkupOutBeforeTheTable) {
    EXPECT_EQ(rcon::readableQuakeText("^2\xE8\xE9 ^[^3\xF0lay\\k\\v^]"s), "hi play");
}
