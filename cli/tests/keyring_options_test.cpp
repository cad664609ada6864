// Where the keyring stands among the password sources, and its options; a fake keyring.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/keyring_options.hpp"
#include "cli/options.hpp"
#include "cli/servers.hpp"
#include "files/tests/temp_dir.hpp"
#include "keyring/keyring.hpp"
#include "rcon/tests/case_name.hpp"

namespace {

// Table-driven tests of password lookup, label checks and option parsing. Each suite pairs a case
// struct with a table and one test body that runs once per row. Lambdas take the place of the
// prompt, the warning output and the keyring, recording their calls so that a test can check both
// the result and who was asked. Password files and servers files are written into a temporary
// folder made for each test. In the label and parse tables an empty error means the call must
// return, a filled one that it must throw that text.
struct SourceCase {
    const char* name;
    std::optional<std::string> passwordFile;  // its content
    std::optional<std::string> environment;
    std::optional<std::string> serversFile;  // its content
    bool keyringUp;
    std::optional<std::string> kept;  // what the keyring holds for h:1
    // Also true when the keyring is down: the attempt counts, not its success.
    bool keyringAsked;
    bool prompted;
    // The password shows which source won, as each source in the table supplies a different one.
    std::string entry;
};

// The first three rows keep a password in the keyring too, so a lookup made too early shows in
// both the asked list and the entry. No row sets two of the password file, the environment and the
// servers file, so their order among themselves is not covered here.
const SourceCase kSourceCases[] = {
    {"password file before the keyring", "file\n", std::nullopt, std::nullopt, true, "kept", false,
     false, "file@h:1"},
    {"environment before the keyring", std::nullopt, "env", std::nullopt, true, "kept", false,
     false, "env@h:1"},
    {"servers file before the keyring", std::nullopt, std::nullopt, "srv@h:1\n", true, "kept",
     false, false, "srv@h:1"},
    {"a servers file entry without password is no source", std::nullopt, std::nullopt, "h:1\n",
     true, "kept", true, false, "kept@h:1"},
    {"keyring before the prompt", std::nullopt, std::nullopt, std::nullopt, true, "kept", true,
     false, "kept@h:1"},
    {"prompt when the keyring holds none", std::nullopt, std::nullopt, std::nullopt, true,
     std::nullopt, true, true, "typed@h:1"},
    {"prompt when there is no keyring", std::nullopt, std::nullopt, std::nullopt, false,
     std::nullopt, true, true, "typed@h:1"},
};

class KeyringSource : public testing::TestWithParam<SourceCase> {};

TEST_P(KeyringSource, TakenAfterTheFilesAndBeforeThePrompt) {
    const auto& c = GetParam();
    TempDir dir;
    cli::Options options;
    options.servers = {"h:1"};
    if (c.passwordFile) options.passwordFile = dir.write("pw", *c.passwordFile);
    if (c.serversFile) options.serversFile = dir.write("servers", *c.serversFile);
    cli::Environment environment;
    environment.password = c.environment;
    environment.configHome = dir.str();
    std::vector<std::string> asked, prompted, warned;
    cli::TargetBuilder builder(
        options, environment,
        [&](const std::string& label) {
            prompted.push_back(label);
            return std::optional<std::string>("typed");
        },
        [&](const std::string& text) { warned.push_back(text); },
        [&](const std::string& label) {
            // Recorded before the throw, so a keyring that is down still appears in the asked
            // list.
            asked.push_back(label);
            // Being down and holding nothing both lead to the prompt, but only the exception
            // brings a warning; an empty optional passes silently.
            if (!c.keyringUp) throw keyring::Unavailable("the desktop keyring is down");
            return c.kept;
        });
    const auto targets = builder.build();
    // Fatal on a mismatch, because the next line indexes the first target.
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].entry, c.entry);
    EXPECT_EQ(asked, c.keyringAsked ? std::vector<std::string>{"h:1"} : std::vector<std::string>{});
    EXPECT_EQ(prompted, c.prompted ? std::vector<std::string>{"h:1"} : std::vector<std::string>{});
    // Expects the warning from keyringUp alone, so a row with the keyring down must also be one
    // where it is asked.
    EXPECT_EQ(warned, c.keyringUp ? std::vector<std::string>{}
                                  : std::vector<std::string>{"the desktop keyring is down"});
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyringSource, testing::ValuesIn(kSourceCases), CaseName{});

// A fleet is not told a hundred times; nothing is sent when no password is found.
TEST(KeyringSource, DownIsToldOnceAndNamedInTheError) {
    TempDir dir;
    cli::Options options;
    options.all = true;
    options.serversFile = dir.write("servers", "h:1\nh:2\n");
    int lookups = 0;
    std::vector<std::string> warned;
    // With a null prompt and a keyring that throws, h:1 has no source left and build() has to
    // fail.
    cli::TargetBuilder builder(
        options, {}, nullptr, [&](const std::string& text) { warned.push_back(text); },
        [&](const std::string&) -> std::optional<std::string> {
            ++lookups;
            throw keyring::Unavailable("the desktop keyring is down");
        });
    try {
        builder.build();
        // Reached only if build() returns; the failure is recorded and the checks after the try
        // block still run.
        ADD_FAILURE() << "no error";
    } catch (const cli::EntryError& error) {
        EXPECT_EQ(std::string(error.what()),
                  options.serversFile.value() +
                      " line 1: no password for h:1: give it in SERVER, --password-file, "
                      "TELVO_RCON_PASSWORD or the servers file, or store it with "
                      "--remember-password");
    }
    // The servers file lists two entries, yet the keyring is tried once.
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(warned, std::vector<std::string>{"the desktop keyring is down"});
}

struct LabelCase {
    const char* name;
    std::string given;
    std::string label;  // or
    std::string error;
};

// The label is kept as text: qw.example gains :27500, while 027500 keeps its leading zero instead
// of becoming 27500. A password before the host is refused with a message that does not repeat the
// argument.
const LabelCase kLabelCases[] = {
    {"host and port", "qw.example:27501", "qw.example:27501", ""},
    {"the default port", "qw.example", "qw.example:27500", ""},
    {"port kept as written", "10.0.0.1:027500", "10.0.0.1:027500", ""},
    {"no password in it", "pw@qw.example:27500", "",
     "the keyring options take HOST:PORT without a password"},
    {"no host", ":27500", "", "':27500' is not host:port or password@host:port"},
};

class KeyringLabel : public testing::TestWithParam<LabelCase> {};

// Both paths check the error: a row that should throw fails on the second expectation if the call
// returns, and a good row that throws fails against its empty error.
TEST_P(KeyringLabel, AsASERVERArgumentWritesIt) {
    const auto& c = GetParam();
    try {
        EXPECT_EQ(cli::keyringLabel(c.given), c.label);
        EXPECT_EQ(c.error, "");
    } catch (const cli::UsageError& error) {
        EXPECT_EQ(error.what(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyringLabel, testing::ValuesIn(kLabelCases), CaseName{});

struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // empty: parsed
};

// Covers both spellings, a separate value and one after an equals sign. A password file may
// accompany the option, but a server, a command or --players each bring the same refusal.
const ParseCase kParseCases[] = {
    {"remember alone", {"--remember-password", "h:1"}, ""},
    {"forget alone", {"--forget-password=h:1"}, ""},
    {"with a password file", {"--password-file", "pw", "--remember-password", "h:1"}, ""},
    {"not both",
     {"--remember-password", "h:1", "--forget-password", "h:1"},
     "give --remember-password or --forget-password, not both"},
    {"no server with it",
     {"--forget-password", "h:1", "h:2"},
     "--remember-password and --forget-password send nothing; give them no SERVER, --all, "
     "--players or command"},
    {"no command with it",
     {"--remember-password", "h:1", "-c", "status"},
     "--remember-password and --forget-password send nothing; give them no SERVER, --all, "
     "--players or command"},
    {"no players with it",
     {"--players", "--forget-password", "h:1"},
     "--remember-password and --forget-password send nothing; give them no SERVER, --all, "
     "--players or command"},
    {"needs its server", {"--remember-password"}, "option '--remember-password' needs a value"},
};

class KeyringOptions : public testing::TestWithParam<ParseCase> {};

TEST_P(KeyringOptions, Parsed) {
    const auto& c = GetParam();
    try {
        const auto options = cli::parseArguments(c.args);
        EXPECT_EQ(c.error, "");
        // Accepts either option, since the rows do not say which one they set.
        EXPECT_TRUE(options.rememberPassword || options.forgetPassword);
    } catch (const cli::UsageError& error) {
        EXPECT_EQ(error.what(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyringOptions, testing::ValuesIn(kParseCases), CaseName{});

// The steps share one options object and depend on their order: the first two run before any
// password file is set.
TEST(PasswordToRemember, FromThePasswordFileElseThePrompt) {
    TempDir dir;
    cli::Options options;
    const auto typed = [](const std::string&) { return std::optional<std::string>("typed"); };
    const auto noTerminal = [](const std::string&) { return std::optional<std::string>(); };
    EXPECT_EQ(cli::passwordToRemember("h:1", options, typed, nullptr), "typed");
    EXPECT_THROW(cli::passwordToRemember("h:1", options, noTerminal, nullptr), cli::EntryError);
    options.passwordFile = dir.write("pw", "from file\nnext\n");
    // The prompt passed here yields nothing, so the result can only come from the file, and only
    // from its first line.
    EXPECT_EQ(cli::passwordToRemember("h:1", options, noTerminal, nullptr), "from file");
    options.passwordFile = dir.write("empty", "\n");
    // An empty first line is an error, not a reason to ask: the prompt passed here would have
    // answered "typed".
    EXPECT_THROW(cli::passwordToRemember("h:1", options, typed, nullptr), cli::EntryError);
}

}  // namespace
