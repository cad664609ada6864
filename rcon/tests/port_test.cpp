/*
 * Pins how port text becomes a number: convertPortText accepts decimal or hex text as a signed
 * 32-bit value, and portNumber accepts only 1 to 65535. Both refuse by throwing ConvertError,
 * whose message quotes the input and tells the two failures apart: `27500 ` is no integer, while
 * `65536` is an integer but no port.
 */
#include "rcon/port.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "case_name.hpp"

namespace {

struct ConvertCase {
    const char* name;
    std::string text;
    // Empty when the text must be refused.
    std::optional<std::int32_t> value;
};

// Blanks may lead but not trail, and a tab is no blank. Decimal must fit the int range, while hex
// may fill all 32 bits and is then read as signed: `$FFFFFFFF` gives -1, but `$100000000` needs a
// 33rd bit and is refused. Leading zeros do not count towards that limit. A minus is refused on
// either side of a hex prefix.
const ConvertCase kConvertCases[] = {
    {"decimal", "27500", 27500},
    {"leading blanks", "   27500", 27500},
    {"trailing blank", "27500 ", std::nullopt},
    {"leading tab", "\t27500", std::nullopt},
    {"plus", "+27500", 27500},
    {"minus", "-1", -1},
    {"int min", "-2147483648", INT32_MIN},
    {"int max", "2147483647", INT32_MAX},
    {"above int max", "2147483648", std::nullopt},
    {"below int min", "-2147483649", std::nullopt},
    {"leading zeros", "000000000000027500", 27500},
    {"dollar hex", "$6B6C", 0x6B6C},
    {"x hex", "x6b6c", 0x6B6C},
    {"X hex", "X6B6C", 0x6B6C},
    {"0x hex", "0x6b6C", 0x6B6C},
    {"0X hex", "0X6B6C", 0x6B6C},
    {"blank then hex", "  $10", 16},
    {"hex max wraps", "$FFFFFFFF", -1},
    {"hex sign bit wraps", "0x80000000", INT32_MIN},
    {"hex leading zeros", "$000000000FFFF", 0xFFFF},
    {"hex overflow", "$100000000", std::nullopt},
    {"prefix alone", "0x", std::nullopt},
    {"dollar alone", "$", std::nullopt},
    {"signed hex", "-$10", std::nullopt},
    {"hex sign after prefix", "$-1", std::nullopt},
    {"hex junk", "$1G", std::nullopt},
    {"empty", "", std::nullopt},
    {"blanks only", "   ", std::nullopt},
    {"sign only", "+", std::nullopt},
    {"two signs", "+-5", std::nullopt},
    {"minus plus", "-+5", std::nullopt},
    {"blank after sign", "- 5", std::nullopt},
    {"word", "port", std::nullopt},
    {"decimal point", "27500.0", std::nullopt},
    {"trailing control", "1\t", std::nullopt},
};

class Convert : public testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, ValueOrExactMessage) {
    const auto& c = GetParam();
    if (c.value) {
        EXPECT_EQ(rcon::convertPortText(c.text), *c.value);
        // Without this return a good value would go on to the part that demands an exception.
        return;
    }
    try {
        rcon::convertPortText(c.text);
        ADD_FAILURE() << "converted";
    } catch (const rcon::ConvertError& e) {
        // The right side is a std::string, so the characters are compared and not a pointer.
        EXPECT_EQ(e.what(), "'" + c.text + "' is not a valid integer value");
    }
}

INSTANTIATE_TEST_SUITE_P(PortTexts, Convert, testing::ValuesIn(kConvertCases), CaseName{});

struct PortCase {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> port;
    // Read only when `port` is empty; rows that succeed leave it blank.
    const char* message;
};

// `$FFFFFFFF` converts to -1 and so fails as a port, not as an integer, and the message quotes the
// text as typed instead of the -1. Percent signs must come back untouched, which they would not if
// the input were used as a format string.
const PortCase kPortCases[] = {
    {"lowest", "1", 1, ""},
    {"highest", "65535", 65535, ""},
    {"hex", "$6B6C", 27500, ""},
    {"zero", "0", std::nullopt, "'0' is not a valid port number"},
    {"above range", "65536", std::nullopt, "'65536' is not a valid port number"},
    {"negative", "-1", std::nullopt, "'-1' is not a valid port number"},
    {"wrapped hex", "$FFFFFFFF", std::nullopt, "'$FFFFFFFF' is not a valid port number"},
    {"not a number", "27500 ", std::nullopt, "'27500 ' is not a valid integer value"},
    {"format text kept", "%s%n%x", std::nullopt, "'%s%n%x' is not a valid integer value"},
};

class Port : public testing::TestWithParam<PortCase> {};

TEST_P(Port, RangeChecked) {
    const auto& c = GetParam();
    if (c.port) {
        EXPECT_EQ(rcon::portNumber(c.text), *c.port);
        return;
    }
    try {
        rcon::portNumber(c.text);
        ADD_FAILURE() << "accepted";
    } catch (const rcon::ConvertError& e) {
        // EXPECT_EQ on two C strings would compare their addresses; this compares the characters.
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(PortTexts, Port, testing::ValuesIn(kPortCases), CaseName{});

}  // namespace
