/*
 * Pins down how server text, servers files and password sources become targets. Tables of cases
 * drive the parameterized tests, one row to a run; the rest are single tests, mostly over files in
 * a temporary folder. The longest path goes through cli::TargetBuilder: options and environment go
 * in, callbacks stand in for the user at the prompt and for the warnings shown, and build()
 * returns targets or throws. EntryError marks a bad entry or password, FileError a file that is
 * not found and UntrustedFile a wrong owner or mode. Messages are compared whole, so rewording one
 * breaks a test here.
 */
#include "cli/servers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/servers_file.hpp"
#include "files/tests/temp_dir.hpp"
#include "rcon/tests/case_name.hpp"

namespace {

using cli::Target;

struct SplitCase {
    const char* name;
    std::string text;
    // nullopt means the text held no password at all, which is not the same as an empty one:
    // "@h:1" is an error.
    std::optional<std::string> password;
    std::string host;
    std::string portText;
};

// These rows are parsed with an empty `where`, as text given by hand: the last '@' ends the
// password, so "p@w@h:1" gives "p@w" and "h". The port stays text, with its leading space and hex
// digits.
const SplitCase kSplitCases[] = {
    {"host and port", "example.net:27500", std::nullopt, "example.net", "27500"},
    {"whole entry", "pw@10.0.0.1:27500", "pw", "10.0.0.1", "27500"},
    {"the last at ends the password", "p@w@h:1", "p@w", "h", "1"},
    {"a colon in the password", "se:cr@t@h:1", "se:cr@t", "h", "1"},
    {"port text kept as written", "h: 0x6B6C", std::nullopt, "h", " 0x6B6C"},
};

class Split : public testing::TestWithParam<SplitCase> {};

TEST_P(Split, ByTheEntryRules) {
    const auto& c = GetParam();
    const auto server = cli::parseServerText(c.text, "");
    EXPECT_EQ(server.password, c.password);
    EXPECT_EQ(server.host, c.host);
    EXPECT_EQ(server.portText, c.portText);
    // The label is built from host and port alone, so it can be printed without showing the
    // password.
    EXPECT_EQ(server.label(), c.host + ":" + c.portText);
}

// gtest takes no spaces in the name of a case, so the readable names of the rows go through
// CaseName.
INSTANTIATE_TEST_SUITE_P(Cases, Split, testing::ValuesIn(kSplitCases), CaseName{});

struct SplitErrorCase {
    const char* name;
    std::string text;
    // Put before the message. When not empty it also marks the text as a line of a file, which
    // changes where it is split.
    std::string where;
    std::string message;
};

// The text is quoted only when it was given by hand and holds no '@'; otherwise a part of it may
// be a password. A file line is split at its first '@', so "pw@x@h:1" leaves the host "x@h", which
// is refused. Port errors quote the port text alone.
const SplitErrorCase kSplitErrors[] = {
    {"no port", "example.net", "", "'example.net' is not host:port or password@host:port"},
    {"no host", ":27500", "", "':27500' is not host:port or password@host:port"},
    {"password hidden", "secret@example.net", "", "not host:port or password@host:port"},
    {"file line split at its first at", "pw@x@h:1",
     "fleet line 2: ", "fleet line 2: the host holds '@'"},
    {"empty password", "@h:1", "", "not host:port or password@host:port"},
    {"file line hidden", "h",
     "fleet line 3: ", "fleet line 3: not host:port or password@host:port"},
    {"port not a number", "h:port", "", "'port' is not a valid integer value"},
    {"port out of range", "pw@h:65536",
     "fleet line 1: ", "fleet line 1: '65536' is not a valid port number"},
};

class SplitError : public testing::TestWithParam<SplitErrorCase> {};

TEST_P(SplitError, NeverShowsAPassword) {
    const auto& c = GetParam();
    try {
        cli::parseServerText(c.text, c.where);
        // Reached only when nothing was thrown; without it, a text wrongly accepted would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const cli::EntryError& error) {
        EXPECT_EQ(error.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitError, testing::ValuesIn(kSplitErrors), CaseName{});

TEST(ServersFileCandidates, GivenFileAloneElseTheWindows) {
    // By position: password, home, config home, state home. Only the middle two matter to the
    // search for a servers file.
    const cli::Environment environment{std::nullopt, "/home/a", "/cfg", std::nullopt};
    EXPECT_EQ(cli::serversFileCandidates("fleet", environment), std::vector<std::string>{"fleet"});
    EXPECT_EQ(cli::serversFileCandidates(std::nullopt, environment),
              files::serversFileCandidates("/cfg", "/home/a"));
}

TEST(ReadServersFile, LinesWithTheirNumbersBlankAndCommentOnesSkipped) {
    TempDir dir;
    // The literal is cut after \x1A because the 'c' that follows is a hex digit and would join the
    // escape. That byte ends the file, so "c@h:3" is not read.
    const auto path = dir.write("servers",
                                "a@h:1\r\n\n  \t\n# EU\n  #b@h:9\nb@h:2\n\x1A"
                                "c@h:3\n");
    // Skipped lines still count: two blank and two comment lines lie between, so the second entry
    // is number 6, the line an editor would show.
    EXPECT_EQ(cli::readServersFile(path),
              (std::deque<cli::NumberedLine>{{1, "a@h:1"}, {6, "b@h:2"}}));
}

TEST(ReadServersFile, MissingFileNamed) {
    try {
        cli::readServersFile("/nonexistent/servers");
        ADD_FAILURE() << "no error";
    } catch (const cli::FileError& error) {
        // Both sides are char pointers, so EXPECT_EQ would compare addresses, not text.
        EXPECT_STREQ(error.what(), "/nonexistent/servers: File not found");
    }
}

struct TrustCase {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t user;
    std::optional<std::string> refusal;
    std::optional<std::string> warning;
};

// Write access for others or the group refuses the file, read access only warns, and 0666 does
// both. When others and the group both have access, as in 0644, only others are named. Root as
// owner does not excuse a mode: 0620 is refused. S_IFREG | 01602 is shown as 1602, the sticky bit
// kept and the file type dropped.
const TrustCase kTrustCases[] = {
    {"yours alone", 1000, 0600, 1000, std::nullopt, std::nullopt},
    {"root's", 0, 0400, 1000, std::nullopt, std::nullopt},
    {"others may read", 1000, 0644, 1000, std::nullopt, "others may read it (mode 0644)"},
    {"its group may read", 1000, 0640, 1000, std::nullopt, "its group may read it (mode 0640)"},
    {"someone else's", 1234, 0600, 1000, "owned by uid 1234, not by you or root", std::nullopt},
    {"someone else's when root runs it", 1234, 0600, 0, "owned by uid 1234, not by you or root",
     std::nullopt},
    {"others may write", 1000, 0666, 1000, "others may write it (mode 0666)",
     "others may read it (mode 0666)"},
    {"its group may write", 0, 0620, 1000, "its group may write it (mode 0620)", std::nullopt},
    {"the type bits are not shown", 1000, S_IFREG | 01602, 1000, "others may write it (mode 1602)",
     std::nullopt},
};

class Trust : public testing::TestWithParam<TrustCase> {};

TEST_P(Trust, ByOwnerAndMode) {
    const auto& c = GetParam();
    // Both are asked for every row, since a refused mode can have a warning of its own.
    EXPECT_EQ(cli::refusalReason(c.owner, c.mode, c.user), c.refusal);
    EXPECT_EQ(cli::readersWarning(c.mode), c.warning);
}

INSTANTIATE_TEST_SUITE_P(Cases, Trust, testing::ValuesIn(kTrustCases), CaseName{});

// The files as the builder reads them: the owner and mode of the file itself.
struct FileTrustCase {
    const char* name;
    bool passwordFile;  // else the servers file
    mode_t mode;
    bool otherOwner;      // chown'd to uid 12345, which needs root
    std::string refusal;  // after "FILE: refused: ", or
    std::string warning;  // what was said on the way
};

// Only the password file is warned about when others may read it; a servers file with 0644 passes
// in silence. Mode 0660 lets the group read as well, yet no warning is expected: the refusal comes
// first and ends the build.
const FileTrustCase kFileTrustCases[] = {
    {"servers file others may write", false, 0666, false, "others may write it (mode 0666)", ""},
    {"servers file of another owner", false, 0600, true, "owned by uid 12345, not by you or root",
     ""},
    {"servers file others may read", false, 0644, false, "", ""},
    {"password file its group may write", true, 0660, false, "its group may write it (mode 0660)",
     ""},
    {"password file others may read", true, 0604, false, "",
     "FILE: warning: others may read it (mode 0604)"},
    {"password file yours alone", true, 0600, false, "", ""},
};

class FileTrust : public testing::TestWithParam<FileTrustCase> {};

TEST_P(FileTrust, RefusedOrUsed) {
    const auto& c = GetParam();
    TempDir dir;
    // The password file needs the server from the options, the servers file holds the whole entry;
    // both ways lead to the same target, "pw@h:1".
    const auto path = dir.write("file", c.passwordFile ? "pw\n" : "pw@h:1\n");
    // chmod is not cut down by the umask, so the file gets exactly the mode of the row.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // A gid of -1 leaves the group as it is. Only the row with another owner is skipped when the
    // test does not run as root.
    if (c.otherOwner && ::chown(path.c_str(), 12345, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "giving a file away needs root";
    cli::Options options;
    if (c.passwordFile) {
        options.servers = {"h:1"};
        options.passwordFile = path;
    } else {
        options.all = true;
        options.serversFile = path;
    }
    std::vector<std::string> said;
    cli::TargetBuilder builder(options, {}, nullptr,
                               [&](const std::string& text) { said.push_back(text); });
    try {
        EXPECT_EQ(builder.build(), (std::vector<Target>{{"pw@h:1"}}));
        // Fails a row that expected a refusal but got its target.
        EXPECT_EQ(c.refusal, "");
    } catch (const cli::UntrustedFile& error) {
        EXPECT_EQ(error.what(), path + ": refused: " + c.refusal);
    }
    auto warning = c.warning;
    // The path is known only at run time, so "FILE" in the table stands for it.
    if (warning.starts_with("FILE")) warning.replace(0, 4, path);
    // Checked after either outcome, so a warning said before a refusal would show up too.
    EXPECT_EQ(said,
              warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning});
}

INSTANTIATE_TEST_SUITE_P(Cases, FileTrust, testing::ValuesIn(kFileTrustCases), CaseName{});

// The password rules, each source present or not.
struct PasswordCase {
    const char* name;
    std::string server;
    std::optional<std::string> passwordFile;  // its content, when given
    std::optional<std::string> environment;
    std::optional<std::string> serversFile;  // its content
    std::optional<std::string> typed;        // what the prompt answers
    bool asks;                               // whether the prompt is reached
    std::string entry;                       // the target's entry, or
    std::string error;                       // the EntryError's message ("PW": the file)
};

// Must stay above kPasswordCases, which copies it while being initialized: objects in one source
// file are initialized in the order they are defined.
const std::string kNowhere =
    "no password for h:1: give it in SERVER, --password-file, TELVO_RCON_PASSWORD or the "
    "servers file";

// The first rows take away one source at a time, so each next one gets its turn. An empty
// environment password is passed over, but an empty first line of the password file or an empty
// answer is an error. In the servers file "h:1" matches "H:0x1", as case and the way the number is
// written do not count; bad lines and entries without a password are skipped, and the target keeps
// the text the user gave.
const PasswordCase kPasswordCases[] = {
    {"in the argument first", "arg@h:1", "file\n", "env", "srv@h:1\n", "typed", false, "arg@h:1",
     ""},
    {"password file next", "h:1", "file\nsecond\n", "env", "srv@h:1\n", "typed", false, "file@h:1",
     ""},
    {"environment next", "h:1", std::nullopt, "env", "srv@h:1\n", "typed", false, "env@h:1", ""},
    {"empty environment skipped", "h:1", std::nullopt, "", "srv@h:1\n", "typed", false, "srv@h:1",
     ""},
    {"servers file: first entry with the same host and port", "H:0x1", std::nullopt, std::nullopt,
     "x@h:2\nnot an entry\nh:1\nfirst@h:1\nsecond@h:1\n", "typed", false, "first@H:0x1", ""},
    {"prompt last", "h:1", std::nullopt, std::nullopt, "x@h:2\n", "typed", true, "typed@h:1", ""},
    {"nowhere", "h:1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, "", kNowhere},
    {"empty first line of the password file", "h:1", "\nsecond\n", "env", std::nullopt, "typed",
     false, "", "PW: the first line holds no password"},
    {"typed password with a colon", "h:1", std::nullopt, std::nullopt, std::nullopt, "a:b", true,
     "a:b@h:1", ""},
    {"environment password with an at", "h:1", std::nullopt, "a@b", std::nullopt, "typed", false,
     "a@b@h:1", ""},
    {"typed empty", "h:1", std::nullopt, std::nullopt, std::nullopt, "", true, "",
     "the password for h:1 is empty"},
};

class Passwords : public testing::TestWithParam<PasswordCase> {};

TEST_P(Passwords, TakenInOrder) {
    const auto& c = GetParam();
    TempDir dir;
    cli::Options options;
    options.servers = {c.server};
    if (c.passwordFile) options.passwordFile = dir.write("pw", *c.passwordFile);
    // Without `all` the servers file only supplies passwords; its other entries do not become
    // targets.
    if (c.serversFile) options.serversFile = dir.write("servers", *c.serversFile);
    cli::Environment environment;
    environment.password = c.environment;
    // The temporary folder holds no telvo/servers, so rows without a servers file find none under
    // the config home.
    environment.configHome = dir.path().string();
    std::vector<std::string> asked;
    cli::TargetBuilder builder(options, environment, [&](const std::string& label) {
        asked.push_back(label);
        // nullopt plays a prompt that gave no answer, which differs from an empty answer.
        return c.typed;
    });
    try {
        const auto targets = builder.build();
        // Fatal, because the next line reads targets[0].
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_EQ(targets[0].entry, c.entry);
        EXPECT_EQ(c.error, "");
    } catch (const cli::EntryError& error) {
        auto message = c.error;
        // Replaces the two letters and leaves the colon that follows them.
        if (message.starts_with("PW:")) message.replace(0, 2, *options.passwordFile);
        EXPECT_EQ(error.what(), message);
    }
    // The prompt is reached at most once and is given the label; this holds for rows that end in
    // an error as well.
    EXPECT_EQ(asked, c.asks ? std::vector<std::string>{"h:1"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Passwords, testing::ValuesIn(kPasswordCases), CaseName{});

cli::Options allOptions(const std::string& serversFile) {
    cli::Options options;
    options.all = true;
    options.serversFile = serversFile;
    return options;
}

TEST(AllServers, EveryEntryOnceInFileOrder) {
    TempDir dir;
    // Eight lines give four targets. 0x6B6C is 27500 and case does not count, so "c@ONE" repeats
    // "a@one"; 127.1 is 127.0.0.1. The first entry for a server wins, with its password.
    const auto path = dir.write("fleet",
                                "a@one:27500\nb@two:27501\ntwo:27501\nc@ONE:0x6B6C\n"
                                "d@127.0.0.1:5\ne@127.1:5\nf@0.0.0.0:5\ng@0.0.0.0:5\n");
    cli::TargetBuilder builder(allOptions(path), {}, nullptr);
    // An address is known without a lookup; 0.0.0.0 is left for the exchange to refuse.
    EXPECT_EQ(builder.build(), (std::vector<Target>{{"a@one:27500"},
                                                    {"b@two:27501"},
                                                    {"d@127.0.0.1:5", {{0x7F000001, 5}}},
                                                    {"f@0.0.0.0:5"}}));
}

TEST(AllServers, EntryWithoutPasswordTakesTheSources) {
    TempDir dir;
    // The second entry has its own password, which must win over the environment's.
    const auto path = dir.write("fleet", "one:27500\nb@two:27501\n");
    cli::Environment environment;
    environment.password = "env";
    cli::TargetBuilder builder(allOptions(path), environment, nullptr);
    EXPECT_EQ(builder.build(), (std::vector<Target>{{"env@one:27500"}, {"b@two:27501"}}));
}

// With `all` a bad line fails the whole build, even after a good entry, while a search for a
// password just skips such lines.
TEST(AllServers, BadLineNamedWithoutItsText) {
    TempDir dir;
    const auto path = dir.write("fleet", "a@one:27500\n\nsecret@nowhere\n");
    cli::TargetBuilder builder(allOptions(path), {}, nullptr);
    try {
        builder.build();
        ADD_FAILURE() << "no error";
    } catch (const cli::EntryError& error) {
        EXPECT_EQ(error.what(), path + " line 3: not host:port or password@host:port");
    }
}

TEST(AllServers, EmptyFileHoldsNoEntry) {
    TempDir dir;
    const auto path = dir.write("fleet", "\n\n");
    cli::TargetBuilder builder(allOptions(path), {}, nullptr);
    try {
        builder.build();
        ADD_FAILURE() << "no error";
    } catch (const cli::EntryError& error) {
        // A file that exists but is empty is an EntryError, not the FileError of a missing one.
        EXPECT_EQ(error.what(), path + " holds no server entry");
    }
}

TEST(AllServers, NoServersFileAnywhere) {
    TempDir dir;
    cli::Options options;
    options.all = true;
    cli::Environment environment;
    environment.configHome = dir.path().string();
    cli::TargetBuilder builder(options, environment, nullptr);
    try {
        builder.build();
        ADD_FAILURE() << "no error";
    } catch (const cli::FileError& error) {
        // The message lists the places searched. The first is relative, so the folder the tests
        // run in must hold no file named "servers".
        EXPECT_EQ(error.what(),
                  "no servers file (servers or " + dir.path().string() + "/telvo/servers)");
    }
}

TEST(AllServers, TheConfigHomeFileIsFound) {
    TempDir dir;
    dir.write("telvo/servers", "a@one:27500\n");
    cli::Options options;
    options.all = true;
    cli::Environment environment;
    environment.configHome = dir.path().string();
    cli::TargetBuilder builder(options, environment, nullptr);
    EXPECT_EQ(builder.build(), (std::vector<Target>{{"a@one:27500"}}));
}

TEST(PasswordFile, UnreadableIsAFileError) {
    cli::Options options;
    options.servers = {"h:1"};
    // A password file that was asked for but is missing stops the build; the later sources are not
    // tried.
    options.passwordFile = "/nonexistent/pw";
    cli::TargetBuilder builder(options, {}, nullptr);
    try {
        builder.build();
        ADD_FAILURE() << "no error";
    } catch (const cli::FileError& error) {
        EXPECT_STREQ(error.what(), "/nonexistent/pw: File not found");
    }
}

}  // namespace

namespace {

TEST(DefaultPort, OnlyWhenServerNamesNone) {
    EXPECT_EQ(cli::withDefaultPort("qw.example.net"), "qw.example.net:27500");
    EXPECT_EQ(cli::withDefaultPort("pw@10.0.0.1"), "pw@10.0.0.1:27500");
    // The colon here belongs to the password, so it does not count as naming a port.
    EXPECT_EQ(cli::withDefaultPort("p:w@h"), "p:w@h:27500");
    EXPECT_EQ(cli::withDefaultPort("pw@h:28000"), "pw@h:28000");
    cli::Options options;
    options.servers = {"pw@h"};
    EXPECT_EQ(cli::TargetBuilder(options, {}, nullptr).build(),
              (std::vector<Target>{{"pw@h:27500"}}));
}

// What follows the password's line stays in the descriptor for the commands.
TEST(PasswordFile, StandardInputGivesItsFirstLineAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "secret\r\nstatus\n";
    // The input is small enough for the pipe's buffer, so writing all of it before anyone reads
    // does not block.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    // Reading ahead would lose the commands, as bytes taken from a pipe cannot be put back. The
    // "\r\n" is not part of the password.
    EXPECT_EQ(cli::readPasswordLine(fds[0]), "secret");
    // Zeroed, so the seven bytes read below end as a string for EXPECT_STREQ.
    char rest[32] = {};
    EXPECT_EQ(::read(fds[0], rest, sizeof rest), 7);
    EXPECT_STREQ(rest, "status\n");
    ::close(fds[0]);
}

}  // namespace
