/*
 * Pins the wire format of hashed rcon requests to fixed expected bytes and digests, so a change in
 * the format shows up even if building and parsing change together. The tests follow a request
 * from its parts to the whole: the time stamp, the digest over the command's words, the splitting
 * into words and its limit, then the layout, parsing back and reuse of the last request. The
 * table-driven suites run one test body per row. Password, time and digest recur across tests, so
 * the layout test expects the digest that the "status" row also expects.
 */
#include "rcon/hashed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.hpp"
#include "rcon/request.hpp"

namespace {

using namespace std::string_literals;
using Tokens = std::vector<std::string>;

TEST(Hashed, TimeStampIsLittleEndianHex) {
    // 1700000000 is 0x6553F100; its bytes from lowest to highest are 00 F1 53 65, and four zero
    // bytes fill the 64-bit value to 16 digits.
    EXPECT_EQ(rcon::timeStamp(1700000000), "00F1536500000000");
    EXPECT_EQ(rcon::timeStamp(0), "0000000000000000");
    EXPECT_EQ(rcon::stampTime("00F1536500000000"), 1700000000);
    // Reading back is strict: lowercase digits are refused, and so is a stamp of 8 digits instead
    // of 16.
    EXPECT_FALSE(rcon::stampTime("00f1536500000000"));
    EXPECT_FALSE(rcon::stampTime("00F15365"));
}

struct DigestCase {
    const char* name;
    std::string command;
    std::string digest;
};

const DigestCase kDigestCases[] = {
    {"status", "status", "290486ABE22DAADC2B38DF5576430D34E718E879"},
    {"quoted blanks kept", "say \"hello  world\"", "41EEA8F0F22E29BFA1201402FA4BF2F0FB23A016"},
    // The server hashes its words, so blanks between them and a comment change nothing.
    {"words not text", "  status\t// checking", "290486ABE22DAADC2B38DF5576430D34E718E879"},
};

class Digest : public testing::TestWithParam<DigestCase> {};

TEST_P(Digest, MatchesTheServersVector) {
    // Password and stamp stay fixed, so a differing digest comes from the command alone.
    EXPECT_EQ(rcon::rconDigest("secret", "00F1536500000000", GetParam().command),
              GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Digest, testing::ValuesIn(kDigestCases), CaseName{});

struct TokenCase {
    const char* name;
    // A std::string carries its length, so the row with an embedded NUL still passes the bytes
    // after it to the splitter.
    std::string line;
    Tokens tokens;
};

// Literals are split after \xFF and \x01 because a hex escape would otherwise swallow the
// following b as another digit. The s suffix keeps the bytes after \0. In the last row 1030
// characters become one word of 1023; the other 7 are dropped and do not start a second word.
const TokenCase kTokenCases[] = {
    {"empty", "", {}},
    {"separators", " a\tb\rc  ", {"a", "b", "c"}},
    {"quoted", "say \"a b\" c", {"say", "a b", "c"}},
    {"empty quotes", "a \"\" b", {"a", "", "b"}},
    {"open quote runs to the end", "say \"a b", {"say", "a b"}},
    {"quotes inside a word stay", "a\"b\"c", {"a\"b\"c"}},
    {"quote ends a quoted word only", "\"ab\"cd", {"ab", "cd"}},
    {"comment", "a //b c", {"a"}},
    {"slashes inside a word", "a b//c", {"a", "b//c"}},
    {"comment inside quotes", "\"//x\"", {"//x"}},
    {"line feed ends", "a\nb", {"a"}},
    {"nul ends", "a\0b"s, {"a"}},
    {"0xFF dropped",
     "a\xFF\xFF"
     "b \xFF",
     {"ab"}},
    {"other controls are bytes",
     "a\x01"
     "b",
     {"a\x01"
      "b"}},
    {"long word cut", std::string(1030, 'w'), {std::string(1023, 'w')}},
};

class ServerTokens : public testing::TestWithParam<TokenCase> {};

TEST_P(ServerTokens, SplitAsTheServerDoes) {
    EXPECT_EQ(rcon::serverTokens(GetParam().line), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(Rules, ServerTokens, testing::ValuesIn(kTokenCases), CaseName{});

// The trailing blank adds no word, so words(78) counts as exactly 78.
std::string words(int count) {
    std::string line;
    for (int i = 0; i < count; ++i) line += "w ";
    return line;
}

TEST(Hashed, MoreThan78WordsAreRefusedNamingTheLimit) {
    EXPECT_NO_THROW(rcon::checkTokenCount(words(78)));
    // Caught by hand because the message is checked too, not just the exception type.
    try {
        rcon::checkTokenCount(words(79));
        FAIL() << "accepted";
    } catch (const rcon::TooManyTokens& e) {
        EXPECT_STREQ(e.what(),
                     "Command has too many words: the server keeps at most 78, this one has 79");
    }
}

TEST(Hashed, RequestLayout) {
    const auto request = rcon::buildHashedRequest("secret", "status", 1700000000);
    const auto text =
        "\xFF\xFF\xFF\xFFrcon 290486ABE22DAADC2B38DF5576430D34E718E87900F1536500000000 status"s;
    ASSERT_EQ(request.size(), rcon::kRequestSize);
    EXPECT_EQ(request.substr(0, text.size()), text);
    // Everything after the command, terminator included, is NUL padding up to the fixed size.
    EXPECT_EQ(request.find_first_not_of('\0', text.size()), std::string::npos);
}

TEST(Hashed, LongRequestEndsAtItsTerminator) {
    // Fits the plain request (10 + 6 + 239 = 255 bytes) but not hashed in 256.
    const std::string command(239, 'c');
    ASSERT_NO_THROW(rcon::buildRequest("secret", command));
    const auto request = rcon::buildHashedRequest("secret", command, 1700000000);
    // Prefix, "rcon ", digest and stamp (40 + 16), blank, command and terminator: 4 + 5 + 56 + 1 +
    // 239 + 1 = 306 bytes, with no padding after the NUL.
    EXPECT_EQ(request.size(), 4 + 5 + 56 + 1 + command.size() + 1);
    EXPECT_EQ(request.back(), '\0');
}

TEST(Hashed, ParsesBackItsOwnRequest) {
    const auto request = rcon::buildHashedRequest("secret", "say \"hi there\"", 1700000000);
    // The parser takes the text without the four 0xFF bytes and the padding. The NUL's position is
    // counted from the start of the whole request, hence the - 4 for the length.
    const auto parsed = rcon::parseHashedRequest(
        std::string_view(request).substr(4).substr(0, request.find('\0') - 4));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stamp, "00F1536500000000");
    EXPECT_EQ(parsed->digest, rcon::rconDigest("secret", parsed->stamp, parsed->command));
    EXPECT_EQ(parsed->command, "say \"hi there\"");
    // A plain request has the password where the digest and stamp belong, so it yields no result.
    EXPECT_FALSE(rcon::parseHashedRequest("rcon secret status"));
}

}  // namespace

// Kept for the same password, command and second only; a refused one keeps the one before.
TEST(Hashed, LastRequestIsTheSameBytesAsBuildingIt) {
    struct Call {
        std::string password;
        std::string command;
        std::int64_t seconds;
    };
    // The order matters: an exact repeat, then second, password and command change one at a time,
    // then the first call returns after others have replaced it.
    const Call calls[] = {
        {"secret", "status", 1700000000}, {"secret", "status", 1700000000},
        {"secret", "status", 1700000001}, {"other", "status", 1700000001},
        {"other", "users", 1700000001},   {"secret", "status", 1700000000},
    };
    rcon::LastHashedRequest last;
    for (const auto& call : calls)
        EXPECT_EQ(last.build(call.password, call.command, call.seconds),
                  rcon::buildHashedRequest(call.password, call.command, call.seconds))
            << call.password << " " << call.command << " " << call.seconds;
    // The command alone is as long as the limit, so the text before it pushes the request over.
    EXPECT_THROW(last.build("secret", std::string(rcon::kMaxHashedRequestText, 'c'), 1700000000),
                 rcon::RequestTooLong);
    EXPECT_EQ(last.build("secret", "status", 1700000000),
              rcon::buildHashedRequest("secret", "status", 1700000000));
}
