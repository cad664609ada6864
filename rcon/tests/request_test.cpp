/*
 * Pins the bytes buildRequest produces: a marker, the word rcon, the password and the command,
 * filled with zeros to a fixed 256 bytes. Text that leaves no room for a closing zero is refused
 * with an exception, not cut.
 */
#include "rcon/request.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(Request, LayoutIsMarkerWordPasswordBlankCommandThenZeros) {
    const auto request = rcon::buildRequest("pw", "status");
    const auto text = "\xFF\xFF\xFF\xFFrcon pw status"s;
    ASSERT_EQ(request.size(), rcon::kRequestSize);
    EXPECT_EQ(request.substr(0, text.size()), text);
    EXPECT_EQ(request.substr(text.size()), std::string(rcon::kRequestSize - text.size(), '\0'));
}

TEST(Request, EmptyCommandEndsWithTheBlank) {
    const auto request = rcon::buildRequest("pw", "");
    // Four marker bytes, `rcon `, `pw` and the blank make 12; the thirteenth is the first zero of
    // the filling.
    EXPECT_EQ(request.substr(0, 13), "\xFF\xFF\xFF\xFFrcon pw \0"s);
    EXPECT_EQ(request.size(), rcon::kRequestSize);
}

TEST(Request, BytesTravelUnchanged) {
    const auto command = "say \"hi\" \xE9\x01\n;quit"s;
    const auto request = rcon::buildRequest("p w", command);
    // The password starts at 9, after the marker and `rcon `; the 4 counts `p w` and the blank.
    EXPECT_EQ(request.substr(9, 4 + command.size()), "p w " + command);
}

TEST(Request, TextOfExactly255BytesFillsTheBuffer) {
    // 10 bytes of framing + password + command: 245 bytes are left for the two.
    const auto request = rcon::buildRequest("pw", std::string(243, 'c'));
    // 10 + 2 + 243 is 255, which leaves one byte for the zero.
    ASSERT_EQ(request.size(), 256u);
    EXPECT_EQ(request[254], 'c');
    EXPECT_EQ(request[255], '\0');
}

TEST(Request, LongerTextIsRefusedNamingTheLimit) {
    try {
        // One character more makes 256, the number the message must name.
        rcon::buildRequest("pw", std::string(244, 'c'));
        FAIL() << "built";
    } catch (const rcon::RequestTooLong& e) {
        EXPECT_STREQ(
            e.what(),
            "Command too long: an rcon request holds at most 255 bytes, this one needs 256");
    }
}

}  // namespace
