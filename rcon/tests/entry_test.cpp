/*
 * Checks three functions that work on a server entry of the form password@host:port: splitting it
 * into fields, rewriting it when a command sets a new password, and reading a host as a numeric
 * address. Rows of plain structs are fed to parameterised suites through ValuesIn, and CaseName
 * makes each row's name a test name, so names within a table must still differ once blanks have
 * become underscores. The functions are called with values alone, so no row depends on another or
 * on a network.
 */
#include "rcon/entry.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "rcon/address.hpp"

#include "case_name.hpp"

#include <gtest/gtest.h>

namespace {

// One entry and the fields expected of it. The fields of an unusable entry can be expected too:
// "pw@:27500" lacks a host but still gives password "pw" and port text "27500".
struct SplitCase {
    const char* name;
    std::string entry;
    bool usable;
    std::string password, host, portText;
};

const SplitCase kSplitCases[] = {
    {"plain", "pw@10.0.0.1:27500", true, "pw", "10.0.0.1", "27500"},
    {"host name", "secret@qw.example.net:27501", true, "secret", "qw.example.net", "27501"},
    {"empty", "", false, "", "", ""},
    {"bare host", "10.0.0.1", false, "", "", ""},
    {"no password", "10.0.0.1:27500", false, "", "", ""},
    {"no port", "pw@10.0.0.1", false, "", "", ""},
    {"empty port", "pw@10.0.0.1:", false, "pw", "10.0.0.1", ""},
    {"empty host", "pw@:27500", false, "pw", "", "27500"},
    {"empty password", "@host:1", false, "", "host", "1"},
    {"colon in password", "p:w@host:1", false, "p:w", "", "w@host:1"},
    {"at in password", "p@w@host:1", true, "p", "w@host", "1"},
    {"blanks stay", " pw @ host : 1 ", true, " pw ", " host ", " 1 "},
    {"ipv6 literal", "pw@::1:27500", false, "pw", "", ":1:27500"},
    {"quotes stay", "\"pw\"@h:1", true, "\"pw\"", "h", "1"},
    {"high bytes", "p\xE9@h\xFF:1", true, "p\xE9", "h\xFF", "1"},
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, FieldsAndUsability) {
    const auto& c = GetParam();
    const auto split = rcon::splitServerEntry(c.entry);
    EXPECT_EQ(split.usable, c.usable);
    if (c.usable || !c.password.empty() || !c.host.empty() || !c.portText.empty()) {
        EXPECT_EQ(split.password, c.password);
        EXPECT_EQ(split.host, c.host);
        EXPECT_EQ(split.portText, c.portText);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, Split, testing::ValuesIn(kSplitCases), CaseName{});

// Ended at the last "@", a password may hold "@" and ":"; the host never holds "@".
TEST(SplitAtTheLastAt, PasswordMayHoldAtAndColon) {
    // Folds a split into one string so that a single comparison covers all fields; "-" stands for
    // an unusable entry, whatever its fields hold.
    const auto at = [](std::string_view entry) {
        const auto split = rcon::splitServerEntry(entry, rcon::PasswordEnd::LastAt);
        return split.usable ? split.password + "|" + split.host + "|" + split.portText : "-";
    };
    // The table above splits this same entry at the first "@", into "p" and "w@host"; here the
    // last "@" decides, which gives "p@w" and "host".
    EXPECT_EQ(at("p@w@host:1"), "p@w|host|1");
    EXPECT_EQ(at("p:w@host:1"), "p:w|host|1");
    EXPECT_EQ(at("pw@10.0.0.1:27500"), "pw|10.0.0.1|27500");
    // After the "@" the first ":" ends the host, so the port text keeps the second one: "1:2".
    // Splitting does not judge whether that is a number.
    EXPECT_EQ(at("pw@h:1:2"), "pw|h|1:2");
    EXPECT_EQ(at("pw@host"), "-");
    EXPECT_EQ(at("host:1"), "-");
    EXPECT_EQ(at("@host:1"), "-");
}

struct RewriteCase {
    const char* name;
    std::string command;
    std::optional<std::string> password;  // the new entry's, when it has one
};

// Every form checked against mvdsv 0.35: the server runs the words of the request joined by
// blanks, read again, and the variable takes all its value words.
const RewriteCase kRewriteCases[] = {
    {"plain", "rcon_password newpw", "newpw"},
    {"quoted", "rcon_password \"newpw\"", "newpw"},
    {"two blanks", "rcon_password  newpw", "newpw"},
    {"capitals", "RCON_PASSWORD newpw", "newpw"},
    {"leading blank", " rcon_password newpw", "newpw"},
    {"comment after", "rcon_password newpw // changed", "newpw"},
    {"tab", "rcon_password\tnewpw", "newpw"},
    {"quoted name", "\"rcon_password\" newpw", "newpw"},
    {"all in one quoted word", "\"rcon_password newpw\"", "newpw"},
    {"set", "Set RCON_password newpw", "newpw"},
    {"value words joined by one blank", "rcon_password a   b", "a b"},
    {"quoted blank split again", "rcon_password \"a b\"", "a b"},
    {"quoted comment read again", "rcon_password \"a //b\" c", "a"},
    {"semicolon is a byte", "rcon_password a;b", "a;b"},
    {"glued to more", "rcon_passwordx new", std::nullopt},
    {"not the first word", "echo rcon_password x", std::nullopt},
    {"alone prints it", "rcon_password", std::nullopt},
    {"alone with a blank", "rcon_password ", std::nullopt},
    {"empty quotes are no value", "rcon_password \"\"", std::nullopt},
    {"empty", "", std::nullopt},
    {"commented out", "//rcon_password x", std::nullopt},
    {"set with two values", "set rcon_password a b", std::nullopt},
    {"seta is unknown", "seta rcon_password x", std::nullopt},
};

class Rewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, NewEntry) {
    const auto& c = GetParam();
    // A row gives only the new password; host and port must come through unchanged, so "a b"
    // expects "a b@host:27500". A row without a password expects no entry at all.
    const auto entry = c.password ? std::optional(*c.password + "@host:27500") : std::nullopt;
    EXPECT_EQ(rcon::rewriteServerEntry(c.command, "host", "27500"), entry);
}

INSTANTIATE_TEST_SUITE_P(Commands, Rewrite, testing::ValuesIn(kRewriteCases), CaseName{});

}  // namespace

namespace {

struct NumericCase {
    const char* name;
    std::string host;
    std::optional<std::uint32_t> ip;
};

// The dotted quad and inet_aton's other forms give the same as inet_aton.
const NumericCase kNumericCases[] = {
    {"dotted quad", "10.0.0.1", 0x0A000001},
    {"zero", "0.0.0.0", 0},
    {"highest", "255.255.255.254", 0xFFFFFFFE},
    {"broadcast", "255.255.255.255", std::nullopt},
    {"part too big", "256.0.0.1", std::nullopt},
    {"five parts", "1.2.3.4.5", std::nullopt},
    {"empty part", "1..3.4", std::nullopt},
    {"two parts", "127.1", 0x7F000001},
    {"three parts", "1.2.3", 0x01020003},
    {"octal part", "010.0.0.1", 0x08000001},
    {"hex part", "0x7f.0.0.1", 0x7F000001},
    {"long part", "1.2.3.0004", 0x01020304},
    {"name", "localhost", std::nullopt},
    {"trailing letter", "1.2.3.4x", std::nullopt},
    {"nothing", "", std::nullopt},
    {"nul inside", std::string("1.2.3.4\0", 8), std::nullopt},
};

class Numeric : public testing::TestWithParam<NumericCase> {};

TEST_P(Numeric, AsInetAtonReadsIt) {
    EXPECT_EQ(rcon::numericAddress(GetParam().host), GetParam().ip);
}

INSTANTIATE_TEST_SUITE_P(Hosts, Numeric, testing::ValuesIn(kNumericCases), CaseName{});

}  // namespace
