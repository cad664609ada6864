/*
 * Runs the command line parser over tables of arguments. A row of the first table gives the
 * complete Options its arguments must yield, a row of the second the exact text of the UsageError
 * they must raise, and a third table covers the check that tells a server from a command word.
 * CaseName turns a row's name into part of the test's name, so a failure points at its row. Two
 * plain tests at the end pin the version text and the head of the usage text.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcon/tests/case_name.hpp"

namespace {

using namespace std::chrono_literals;
using cli::CommandFile;
using cli::CommandList;
using cli::Options;

// Starts from a default Options, so a row states only what differs from the defaults. A changed
// default moves this side along with the parser's and no row notices.
Options expected(std::vector<std::string> servers, std::vector<cli::CommandSource> sources) {
    Options options;
    options.servers = std::move(servers);
    options.sources = std::move(sources);
    return options;
}

// Compares field by field, so a failure names the field that differs. A new field of Options needs
// a line here before any row can check it.
void expectSame(const Options& got, const Options& want) {
    EXPECT_EQ(got.help, want.help);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.all, want.all);
    EXPECT_EQ(got.plain, want.plain);
    EXPECT_EQ(got.json, want.json);
    EXPECT_EQ(got.players, want.players);
    EXPECT_EQ(got.charset, want.charset);
    EXPECT_EQ(got.quiet, want.quiet);
    EXPECT_EQ(got.timeout, want.timeout);
    EXPECT_EQ(got.passwordFile, want.passwordFile);
    EXPECT_EQ(got.serversFile, want.serversFile);
    EXPECT_EQ(got.servers, want.servers);
    EXPECT_EQ(got.sources, want.sources);
}

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    Options options;
};

// A lambda fills the list because some rows need statements to set their fields. The static runs
// it once, at the first call, and later calls return the same list.
const std::vector<ParseCase>& parseCases() {
    static const std::vector<ParseCase> cases = [] {
        std::vector<ParseCase> c;
        c.push_back({"server alone reads standard input", {"h:27500"}, expected({"h:27500"}, {})});
        // Only the joints between arguments get a single blank. The two blanks inside "hello
        // there" come from one argument and stay.
        c.push_back({"words joined by single blanks",
                     {"pw@h:27500", "say", "hello  there", "x"},
                     expected({"pw@h:27500"}, {CommandList{{"say hello  there x"}}})});
        // Arguments count as servers until the first that can't be one, here "status". The hex
        // port is kept as the text given, not converted.
        c.push_back({"several servers then the command",
                     {"a:1", "pw@b:27500", "c:0x6B6C", "status"},
                     expected({"a:1", "pw@b:27500", "c:0x6B6C"}, {CommandList{{"status"}}})});
        // "map:dm4" has no usable port and so ends the servers. After that nothing is judged
        // again: "b:2" would pass as a server, yet becomes a word.
        c.push_back({"a word with a colon but no port starts the command",
                     {"a:1", "map:dm4", "b:2"},
                     expected({"a:1"}, {CommandList{{"map:dm4 b:2"}}})});
        c.push_back({"options after the command are its words",
                     {"a:1", "kick", "-1", "--all", "--"},
                     expected({"a:1"}, {CommandList{{"kick -1 --all --"}}})});
        // "status" and "users" follow each other and share a list, and the file after them closes
        // it. "-cone" carries its value without a blank and opens a new list, which "two" joins
        // although the server "a:1" stands between them.
        c.push_back({"dash c repeated and words make one list, a file its own",
                     {"-c", "status", "--command=users", "-f", "x.cfg", "-cone", "a:1", "two"},
                     expected({"a:1"}, {CommandList{{"status", "users"}}, CommandFile{"x.cfg"},
                                        CommandList{{"one", "two"}}})});
        // After "--" a leading dash means nothing: "-weird:1" passes as a server by its port, and
        // "-c" doesn't, so it is the command.
        c.push_back({"double dash ends options",
                     {"--", "-weird:1", "-c"},
                     expected({"-weird:1"}, {CommandList{{"-c"}}})});
        // A list with one empty command differs from no list at all, which is what a line without
        // a command gives.
        c.push_back({"an empty command word is a command",
                     {"a:1", ""},
                     expected({"a:1"}, {CommandList{{""}}})});
        {
            auto o = expected({}, {CommandList{{"status"}}});
            o.all = true;
            o.serversFile = "fleet";
            c.push_back({"all with a servers file", {"--all", "--servers", "fleet", "status"}, o});
        }
        {
            auto o = expected({"a:1"}, {});
            o.plain = true;
            o.timeout = 250ms;
            o.quiet = 0ms;
            o.passwordFile = "pw.txt";
            // --readable comes first and --raw after it: the later one wins.
            o.charset = cli::Charset::Raw;
            o.json = true;
            c.push_back({"values in both forms",
                         {"--plain", "--json", "--timeout", "250ms", "--quiet=0", "--password-file",
                          "pw.txt", "--readable", "--raw", "a:1"},
                         o});
        }
        {
            auto o = expected({"a:1", "b:2"}, {});
            o.players = true;
            o.json = true;
            c.push_back({"players of two servers", {"--players", "--json", "a:1", "b:2"}, o});
        }
        {
            auto o = expected({"a:1"}, {});
            // The unit is converted: 3 s is 3000 ms. Zero is allowed for --quiet, while --timeout
            // refuses it in kErrorCases.
            o.timeout = 3000ms;
            o.quiet = 0ms;
            c.push_back({"times in seconds", {"--timeout=3s", "--quiet", "0s", "a:1"}, o});
        }
        {
            auto o = expected({}, {});
            // Asking for help lifts the demand for a server, which {"--plain"} alone fails in
            // kErrorCases.
            o.help = true;
            c.push_back({"help needs no server", {"-h"}, o});
        }
        {
            auto o = expected({}, {});
            o.version = true;
            c.push_back({"version needs no server", {"--version"}, o});
        }
        return c;
    }();
    return cases;
}

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, GivesTheOptions) {
    expectSame(cli::parseArguments(GetParam().args), GetParam().options);
}

INSTANTIATE_TEST_SUITE_P(Cases, Parse, testing::ValuesIn(parseCases()), CaseName{});

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

// The messages are complete, so new wording or a new range in the parser must be copied here. The
// time rows sit at the edges: 0s is just below the least --timeout, 3601s just above the most for
// --quiet, and "s" has a unit but no digits. --all with a server is refused in either order.
const ErrorCase kErrorCases[] = {
    {"nothing", {}, "no SERVER given (host:port, password@host:port or --all)"},
    {"only options", {"--plain"}, "no SERVER given (host:port, password@host:port or --all)"},
    {"unknown long", {"--pain", "a:1"}, "unknown option '--pain'"},
    {"unknown short", {"-x", "a:1"}, "unknown option '-x'"},
    {"short flag with text", {"-hx"}, "unknown option '-hx'"},
    {"value missing", {"a:1", "-c"}, "option '-c' needs a value"},
    {"long value missing", {"--timeout"}, "option '--timeout' needs a value"},
    {"flag with a value", {"--plain=yes", "a:1"}, "option '--plain' takes no value"},
    {"timeout not a number",
     {"--timeout", "2m", "a:1"},
     "--timeout takes a time from 1 ms to 3600 s (2000, 2000ms or 2s), not '2m'"},
    {"timeout a unit alone",
     {"--timeout", "s", "a:1"},
     "--timeout takes a time from 1 ms to 3600 s (2000, 2000ms or 2s), not 's'"},
    {"timeout zero",
     {"--timeout=0s", "a:1"},
     "--timeout takes a time from 1 ms to 3600 s (2000, 2000ms or 2s), not '0s'"},
    {"quiet negative",
     {"--quiet=-1", "a:1"},
     "--quiet takes a time from 0 ms to 3600 s (2000, 2000ms or 2s), not '-1'"},
    {"quiet too long",
     {"--quiet", "3601s", "a:1"},
     "--quiet takes a time from 0 ms to 3600 s (2000, 2000ms or 2s), not '3601s'"},
    {"all and a server",
     {"--all", "a:1", "status"},
     "--all sends to the servers file's entries; give no SERVER with it"},
    {"server then all",
     {"a:1", "--all"},
     "--all sends to the servers file's entries; give no SERVER with it"},
    {"players and a command",
     {"--players", "a:1", "status"},
     "--players asks who is on; give no command with it"},
    {"players and a file",
     {"--players", "-f", "x.cfg", "a:1"},
     "--players asks who is on; give no command with it"},
};

class ParseError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, SaysWhy) {
    try {
        cli::parseArguments(GetParam().args);
        // Reached only when the parser accepts the arguments. An exception of another type passes
        // the catch below, and GoogleTest reports it as a failure.
        ADD_FAILURE() << "no error";
    } catch (const cli::UsageError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseError, testing::ValuesIn(kErrorCases), CaseName{});

struct LooksCase {
    const char* name;
    std::string argument;
    bool server;
};

// A port must be a number other than zero, decimal or hex, and the host can't be empty. In the
// last row the password runs to the last "@", which leaves "h:27500" as the address.
const LooksCase kLooksCases[] = {
    {"host and port", "example.net:27500", true},
    {"with password", "pw@10.0.0.1:27500", true},
    {"hex port", "h:0x6B6C", true},
    {"no port", "status", false},
    {"port zero", "h:0", false},
    {"port text", "map:dm4", false},
    {"empty host", ":27500", false},
    {"password with a colon and an at", "p:w@x@h:27500", true},
};

class LooksLikeServer : public testing::TestWithParam<LooksCase> {};

TEST_P(LooksLikeServer, OnlyUsableEntries) {
    EXPECT_EQ(cli::looksLikeServer(GetParam().argument), GetParam().server);
}

INSTANTIATE_TEST_SUITE_P(Cases, LooksLikeServer, testing::ValuesIn(kLooksCases), CaseName{});

// The release is written out, so raising it means changing this line and the version row of the
// process tests.
TEST(Version, NamesProgramAndRelease) {
    EXPECT_EQ(cli::versionText(), "telvo-rcon 1.5.0\n");
}

// Only the two opening lines are compared, which leaves the option list below them free to change.
TEST(Usage, StartsWithBothForms) {
    EXPECT_TRUE(
        cli::usageText().starts_with("usage: telvo-rcon [OPTIONS] SERVER... [COMMAND...]\n"
                                     "       telvo-rcon [OPTIONS] --all [COMMAND...]\n"));
}

}  // namespace
