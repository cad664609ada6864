/*
 * Checks the mapping of Quake character bytes to readable ASCII, first byte by byte over all 256
 * values and then over whole strings. One table of 128 characters serves both halves, as a byte
 * and the same byte plus 0x80 must read alike.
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
        // Stops the test before a row that is too short is indexed past its end.
        ASSERT_EQ(row.readable.size(), 16u);
        for (unsigned i = 0; i < 16; ++i) {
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
    // 0xF0 less 0x80 is 0x70, `p`; 0x92 becomes 0x12, the digit 0.
    EXPECT_EQ(rcon::readableQuakeText("\x10\xF0\xE5\xEE\x11 \x92\x9B\x1F\x05\x7F\x01"s),
              "[pen] 09).>#");
    // The `s` suffix keeps the zero byte and the `b` behind it in the string.
    EXPECT_EQ(rcon::readableQuakeText("a\0b"s), "a#b");
    EXPECT_EQ(rcon::readableQuakeText(""), "");
}

}  // namespace
