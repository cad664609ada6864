/*
 * Checks the text cli::jsonLine gives for a command record, in two ways. A table compares whole
 * lines, so the order of keys, the absent keys and the closing line feed all count. A round trip
 * then sends all 256 byte values through a real JSON parser and compares code points, whichever
 * way they were escaped. The small builders above the table fill in the fields that the expected
 * lines share.
 */
#include "cli/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rcon/tests/case_name.hpp"

namespace {

using namespace std::string_literals;
using cli::CommandRecord;
using cli::CommandStatus;
using rcon::FailureKind;

// The fixed server, command and time reappear in the expected lines as "h:27500", "status" and
// "ms":12, so a change here means changing the table too.
CommandRecord record(CommandStatus status, std::vector<std::string> lines = {},
                     std::string message = {}) {
    CommandRecord r;
    r.server = "h:27500";
    r.command = "status";
    r.status = status;
    r.message = std::move(message);
    r.lines = std::move(lines);
    r.taken = std::chrono::milliseconds(12);
    return r;
}

// Clears the time that record() set, which is why the expected line ends in "ms":0; the kind shows
// up there as a key of its own.
CommandRecord failedRecord(FailureKind kind, std::string message) {
    auto r = record(CommandStatus::Failed, {}, std::move(message));
    r.kind = kind;
    r.taken = {};
    return r;
}

// With the command emptied, the expected line has neither a "command" nor an "ms" key.
CommandRecord late(std::vector<std::string> lines) {
    auto r = record(CommandStatus::Late, std::move(lines));
    r.command.clear();
    r.taken = {};
    return r;
}

CommandRecord withCommand(std::string server, std::string command) {
    auto r = record(CommandStatus::Answered);
    r.server = std::move(server);
    r.command = std::move(command);
    return r;
}

struct LineCase {
    const char* name;
    CommandRecord record;
    bool readable;
    bool asciiOnly;
    std::string line;
};

// Expected bytes above 0x7F stand in ordinary literals between the raw ones, since a raw literal
// would keep the backslashes as text. The s suffix lets an input hold a zero byte, where a plain
// literal would be cut. In the readable case 0xD0 loses its high bit and becomes 0x50, "P", while
// 0x10 and 0x11 become the brackets. The masked command also comes out with its variable in lower
// case and without the trailing // part.
const LineCase kLineCases[] = {
    {"answered", record(CommandStatus::Answered, {"a", ""}), false, false,
     R"({"server":"h:27500","command":"status","status":"answered","lines":["a",""],"ms":12})"
     "\n"},
    {"no reply", record(CommandStatus::NoReply, {}, "no reply within 200 ms"), false, false,
     R"({"server":"h:27500","command":"status","status":"no-reply",)"
     R"("message":"no reply within 200 ms","lines":[],"ms":12})"
     "\n"},
    {"bad password with the refusal",
     record(CommandStatus::BadPassword, {"Bad rcon_password."}, "Bad Rcon Password"), false, false,
     R"({"server":"h:27500","command":"status","status":"bad-password",)"
     R"("message":"Bad Rcon Password","lines":["Bad rcon_password."],"ms":12})"
     "\n"},
    {"failed with its kind", failedRecord(FailureKind::RequestTooLong, "Command too long"), false,
     false,
     R"({"server":"h:27500","command":"status","status":"failed","kind":"request-too-long",)"
     R"("message":"Command too long","lines":[],"ms":0})"
     "\n"},
    {"late lines name no command", late({"x"}), false, false,
     R"({"server":"h:27500","status":"late","lines":["x"]})"
     "\n"},
    {"high bytes as their code points", record(CommandStatus::Answered, {"\xE9\x92\xFF"s}), false,
     false,
     R"({"server":"h:27500","command":"status","status":"answered","lines":[")"
     "\xC3\xA9\xC2\x92\xC3\xBF"
     R"("],"ms":12})"
     "\n"},
    {"control bytes escaped", record(CommandStatus::Answered, {"a\rb\x1B[2J\t\"\\\0"s}), false,
     false,
     R"({"server":"h:27500","command":"status","status":"answered",)"
     R"("lines":["a\rb\u001b[2J\t\"\\\u0000"],"ms":12})"
     "\n"},
    {"readable",
     record(CommandStatus::Answered, {"\x10\xD0\xEC\xE1\xF9\xE5\xF2\x11 \x92\x9B\x8D"s}), true,
     false,
     R"({"server":"h:27500","command":"status","status":"answered",)"
     R"("lines":["[Player] 09\r"],"ms":12})"
     "\n"},
    {"ascii only on a terminal", record(CommandStatus::Answered, {"\xE9\x9B"s}), false, true,
     R"({"server":"h:27500","command":"status","status":"answered",)"
     R"("lines":["\u00e9\u009b"],"ms":12})"
     "\n"},
    {"server and command are bytes too", withCommand("h\xE9:1"s, "say \xF0\x9F"s), false, false,
     "{\"server\":\"h\xC3\xA9:1\",\"command\":\"say \xC3\xB0\xC2\x9F\","
     R"("status":"answered","lines":[],"ms":12})"
     "\n"},
    {"a new password masked", withCommand("h:1", "set RCON_PASSWORD n3wsecret // new"), false,
     false,
     R"({"server":"h:1","command":"set rcon_password ********","status":"answered","lines":[],)"
     R"("ms":12})"
     "\n"},
};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, AsWritten) {
    const auto& c = GetParam();
    EXPECT_EQ(cli::jsonLine(c.record, c.readable, c.asciiOnly), c.line);
}

// Each row becomes a test of its own, so a new case needs only a new row.
INSTANTIATE_TEST_SUITE_P(Cases, Line, testing::ValuesIn(kLineCases), CaseName{});

// Every byte comes back from the parsed text as the code point of its number.
TEST(Latin1, EveryByteIsItsCodePoint) {
    std::string bytes;
    for (int byte = 0; byte < 256; ++byte) bytes.push_back(static_cast<char>(byte));
    auto r = record(CommandStatus::Answered, {bytes});
    // Escaped or written as UTF-8, the parsed text must be the same.
    for (const bool asciiOnly : {false, true}) {
        // The parser throws on malformed JSON or UTF-8, which fails the test; the line feed at the
        // end is plain whitespace to it.
        const auto parsed = nlohmann::json::parse(cli::jsonLine(r, false, asciiOnly));
        const auto text = parsed["lines"][0].get<std::string>();
        std::u32string points;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Unsigned, because a plain char may be negative and would then pass as below 0x80.
            const auto lead = static_cast<unsigned char>(text[i]);
            if (lead < 0x80) {
                points.push_back(lead);
            } else {
                ASSERT_LT(i + 1, text.size());
                // Code points up to 0xFF take at most two bytes in UTF-8: five bits from the lead,
                // six from the next. For 0xE9 the bytes are C3 A9, so 0x03 << 6 is 0xC0, and with
                // 0x29 that gives 0xE9. The ++i steps over the second byte.
                points.push_back(((lead & 0x1F) << 6) |
                                 (static_cast<unsigned char>(text[++i]) & 0x3F));
            }
        }
        // Stops the test on a wrong length, since the loop below indexes up to 255.
        ASSERT_EQ(points.size(), 256u);
        for (char32_t byte = 0; byte < 256; ++byte) EXPECT_EQ(points[byte], byte);
    }
}

}  // namespace
