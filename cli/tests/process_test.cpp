// telvo-rcon as a process, against the fake server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/session.hpp"
#include "cli/tests/child.hpp"
#include "cli/tests/loopback_socket.hpp"
#include "cli/tests/silent_port.hpp"
#include "cli/tests/streaming_port.hpp"
#include "files/pace_file.hpp"
#include "files/tests/temp_dir.hpp"
#include "rcon/reply.hpp"
#include "rcon/request.hpp"
#include "tests/peer/loopback.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Doubles as the label the program puts before its messages and before each reply line when it
// names servers, so expectations build on it.
std::string local(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The lines the program prints for `command`, from the fake's own answer.
std::string printedFor(const std::string& command) {
    // The fake's answer function is called here in the test process, with no socket, and its
    // datagrams go through the same reply parser as real ones. Expected output therefore follows
    // whatever the fake holds, and no long listing has to be copied into a test.
    std::string password = "secret";
    std::string out;
    for (const auto& datagram : fakeqw::answer(password, rcon::buildRequest("secret", command)))
        for (const auto line : rcon::replyToLines(datagram).lines) out.append(line).append("\n");
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // The newline is dropped and a last line without one still counts: "a\nb" gives a and b, "\n"
    // gives one empty line, and empty text gives none.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// For output whose lines may come in any order: both sides go through here before they are
// compared, so a missing or doubled line still shows.
std::vector<std::string> sortedLines(const std::string& text) {
    auto lines = linesOf(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // The unsigned type matters where char is signed: 0xD0 would be -48, and its shifted value
    // would index before the table. As 208 it gives 13 and 0, so "D0".
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Each test gets a new directory, a new fake server and an entry for it, so no files or server
// counts pass from one test to the next. A run puts the program's path before the arguments, adds
// PATH and HOME to the environment, starts the child in the directory and waits for its output and
// status. Tests that must act while the program runs build the Child themselves from the same two
// helpers.
class Process : public testing::Test {
  protected:
    Child::Result run(std::vector<std::string> args, const std::string& input = {},
                      std::vector<std::string> environment = {}) {
        Child child(command(std::move(args)), withHome(std::move(environment)), dir.path(), input);
        return child.finish();
    }

    std::vector<std::string> command(std::vector<std::string> args) const {
        // The arguments in a test start after the program's own name: {entry, "echo"} becomes the
        // binary, the entry, then "echo".
        args.insert(args.begin(), TELVO_RCON_BINARY);
        return args;
    }

    std::vector<std::string> withHome(std::vector<std::string> environment) const {
        environment.push_back("PATH=/usr/bin:/bin");
        // With HOME in the temporary directory, the servers file and the pace file of whoever runs
        // the tests are neither read nor changed.
        environment.push_back("HOME=" + dir.path().string());
        return environment;
    }

    TempDir dir;
    fakeqw::FakeServer server{"secret"};
    // Members are initialized in the order they are declared, so this has to stay below the server
    // whose port it reads.
    const std::string entry = "secret@" + local(server.port());
};

TEST_F(Process, OneCommandItsWordsJoined) {
    const auto result = run({entry, "echo", "hello", "world"});
    EXPECT_EQ(result.out, "hello world\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// SERVER ends the password at its last "@".
TEST(PasswordWithAnAt, GoesWhole) {
    fakeqw::FakeServer server("p@ss:w");
    TempDir dir;
    Child child({TELVO_RCON_BINARY, "p@ss:w@" + local(server.port()), "echo hi"},
                {"HOME=" + dir.path().string()}, dir.path());
    const auto result = child.finish();
    EXPECT_EQ(result.out, "hi\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(Process, LocalhostIsLookedUp) {
    const auto result = run({"secret@localhost:" + std::to_string(server.port()), "echo", "hi"});
    EXPECT_EQ(result.out, "hi\n");
    EXPECT_EQ(result.status, 0);
}

// A command the server can't take ends its list: the message names it and says that the
// rest was not sent. A line past the reader's limit is refused as it streams in, never
// kept whole.
TEST_F(Process, CommandTooLongIsNamedAndTheRestNotSent) {
    // The command is 5 + 300 = 305 bytes and the message expects 321, so the request adds 16 bytes
    // around it. A change in the request's layout changes the number in these cases.
    const auto tooLong = "echo " + std::string(300, 'x');
    const std::string needs =
        "Command too long: an rcon request holds at most 255 bytes, this one "
        "needs ";
    dir.write("ten.cfg", "echo first\n" + tooLong + "\necho never\n");
    // From a file, as a pipe of this size would fill before the program reads it.
    dir.write("long.txt", "echo first\necho " + std::string(5'000'000, 'x') + "\necho never\n");
    // The field said holds what follows the program's name and the server's label in the message;
    // the loop adds those two and the newline.
    struct Case {
        std::vector<std::string> args;
        std::string said;
        int status;
    };
    // The same long line comes from three sources, and each message counts in its source's own
    // terms: a command number or a line number. The first two are read whole and known to need 321
    // bytes, status 2. The third is given up at the reader's limit, so its message can only say
    // "more than 65536", and it ends with status 4. For the shell, $0 is the binary and "$@" the
    // entry; exec makes the program take the shell's place, so the status is its own.
    const Case cases[] = {
        {{entry, "-c", "echo first", "-c", tooLong, "-c", "echo never"},
         "command 2: " + needs + "321; the rest of the command line was not sent",
         2},
        {{entry, "-f", "ten.cfg"},
         "ten.cfg line 2: " + needs + "321; the rest of ten.cfg was not sent",
         2},
        {{"/bin/sh", "-c", "exec \"$0\" \"$@\" <long.txt", TELVO_RCON_BINARY, entry},
         "standard input line 2: " + needs +
             "more than 65536; the rest of standard input was not sent",
         4},
    };
    for (const auto& c : cases) {
        // The shell case already names the binary among its arguments, so it must not get it a
        // second time in front.
        Child child(c.args.front() == "/bin/sh" ? c.args : command(c.args), withHome({}),
                    dir.path());
        const auto result = child.finish();
        // The command before the long one has run and printed, and "never" is absent: the list
        // stops at the bad command and what was sent before it stands.
        EXPECT_EQ(result.out, "first\n");
        EXPECT_EQ(result.err, "telvo-rcon: " + local(server.port()) + ": " + c.said + "\n");
        EXPECT_EQ(result.status, c.status);
    }
}

// "-" reads standard input: the password's line first, then the commands.
TEST_F(Process, DashIsStandardInput) {
    const auto both =
        run({"--password-file", "-", local(server.port()), "-c", "echo first", "-f", "-"},
            "secret\necho second\n");
    // Output follows the order of -c and -f on the command line, and the password's line is not
    // taken for a command.
    EXPECT_EQ(both.out, "first\nsecond\n");
    EXPECT_EQ(both.err, "");
    EXPECT_EQ(both.status, 0);
}

TEST_F(Process, FullOutputIsAStatusOfItsOwn) {
    // Opening /dev/full works and each write to it fails with ENOSPC, so the failure comes only
    // when the program writes its reply. The server and the command are fine here, and the status
    // has to tell that apart.
    Child child(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", TELVO_RCON_BINARY, entry, "echo hi"},
        withHome({}), dir.path());
    const auto result = child.finish();
    EXPECT_EQ(result.err, "telvo-rcon: standard output: No space left on device\n");
    EXPECT_EQ(result.status, cli::kOutputFailed);
}

TEST_F(Process, ReplyOfSeveralDatagramsArrivesWhole) {
    const auto expected = printedFor("cvarlist");
    // Guards the test itself: were the fake's list ever cut down to a short one, the reply might
    // fit one datagram and the comparison below would prove nothing.
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 300);
    const auto result = run({entry, "-c", "cvarlist", "-c", "echo after"});
    // The second command shows where the first reply ends: a datagram given to the wrong command
    // would put "after" in the middle of the list.
    EXPECT_EQ(result.out, expected + "after\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(Process, FileOfFortyLinesInOrder) {
    std::string file, expected;
    for (int i = 1; i <= 40; ++i) {
        // The file has CRLF ends while the expected output has none, so a carriage return left on
        // a command would come back in the echo and fail the comparison.
        file += "echo line " + std::to_string(i) + "\r\n";
        expected += "line " + std::to_string(i) + "\n";
    }
    dir.write("forty.cfg", file);
    const auto result = run({entry, "-f", "forty.cfg"});
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.status, 0);
}

TEST_F(Process, CommandsFromStandardInputByTheLineRules) {
    // The 0x1A byte ends the input, so "echo c" after it is not sent. The literal is split there
    // because a hex escape takes all the hex digits that follow, and the "ec" of "echo" would
    // become part of it.
    const auto result = run({entry},
                            "echo a\r\necho b\n\x1A"
                            "echo c\n");
    EXPECT_EQ(result.out, "a\nb\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(Process, SilentServerStopsAfterThreeUnanswered) {
    SilentPort silent;
    const auto label = local(silent.port());
    const auto result =
        run({"--timeout", "200", "pw@" + label, "-c", "a", "-c", "b", "-c", "c", "-c", "d"});
    const auto noReply = "telvo-rcon: " + label + ": no reply within 200 ms\n";
    EXPECT_EQ(result.err, noReply + noReply + noReply + "telvo-rcon: " + label +
                              ": No reply from " + label +
                              "; the rest of the command line was not sent.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 3);
    // Three requests and the status query the first silence asked, whose answer would have
    // told FTE's silence: the fourth never left.
    EXPECT_EQ(silent.received(), 4u);
}

TEST_F(Process, WrongPasswordWithoutPlainNamesIt) {
    const auto result = run({"wrong@" + local(server.port()), "status"});
    // Without --plain the output stays empty and the whole explanation is on standard error.
    // PlainOnlyServer below expects the same text for a right password.
    EXPECT_EQ(result.err,
              "telvo-rcon: " + local(server.port()) + ": " + cli::hashedRefusedMessage() + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 1);
}

TEST_F(Process, WrongPasswordWithPlainIsABadPassword) {
    const auto result = run({"--plain", "wrong@" + local(server.port()), "status"});
    // With --plain the server's own words go to standard output as a reply, and the program's
    // verdict goes to standard error.
    EXPECT_EQ(result.out, "Bad rcon_password.\n");
    EXPECT_EQ(result.err, "telvo-rcon: " + local(server.port()) + ": Bad Rcon Password\n");
    EXPECT_EQ(result.status, 1);
}

TEST(PlainOnlyServer, AnswersOnlyWithPlain) {
    fakeqw::Settings settings;
    // The password is right in both runs and only the form of the request differs. The first run
    // has to fail with the message a wrong password gets, which is why that message can't simply
    // blame the password.
    settings.crypt = fakeqw::Crypt::PlainOnly;
    fakeqw::FakeServer server(settings);
    TempDir dir;
    const auto label = local(server.port());
    const std::vector<std::string> environment{"HOME=" + dir.path().string()};

    Child refused({TELVO_RCON_BINARY, "secret@" + label, "echo hi"}, environment, dir.path());
    const auto without = refused.finish();
    EXPECT_EQ(without.err, "telvo-rcon: " + label + ": " + cli::hashedRefusedMessage() + "\n");
    EXPECT_EQ(without.status, 1);

    Child taken({TELVO_RCON_BINARY, "--plain", "secret@" + label, "echo hi"}, environment,
                dir.path());
    const auto with = taken.finish();
    EXPECT_EQ(with.out, "hi\n");
    EXPECT_EQ(with.err, "");
    EXPECT_EQ(with.status, 0);
}

TEST_F(Process, AllServersOfTheServersFileAtOnce) {
    fakeqw::FakeServer other("other"), third("third");
    // The blank line between entries must be skipped and not read as a bad entry. The name is
    // relative, so it is found in the child's working directory.
    dir.write("servers",
              entry + "\nother@" + local(other.port()) + "\n\nthird@" + local(third.port()) + "\n");
    const auto result = run({"--all", "echo", "hi"});
    // The servers are asked at the same time and may answer in any order. Each line has its
    // server's label, without the password, so sorting loses nothing.
    EXPECT_EQ(sortedLines(result.out),
              sortedLines(local(server.port()) + ": hi\n" + local(other.port()) + ": hi\n" +
                          local(third.port()) + ": hi\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(Process, SeveralServersOneOfThemSilent) {
    SilentPort silent;
    const auto result = run({"--timeout", "200", entry, "pw@" + local(silent.port()), "echo hi"});
    EXPECT_EQ(result.out, local(server.port()) + ": hi\n");
    EXPECT_EQ(result.err, "telvo-rcon: " + local(silent.port()) + ": no reply within 200 ms\n");
    // One silent server decides the status of the whole run, though the other answered and its
    // line was printed.
    EXPECT_EQ(result.status, 3);
}

TEST_F(Process, ClosedOutputEndsQuietlyWithItsOwnStatus) {
    // Far more than a pipe holds, so the program writes into a closed pipe.
    Child child(command({entry, "burst 40 60000"}), withHome({}), dir.path());
    // Waiting for a first line makes sure the program has started to write before the reading end
    // is closed.
    EXPECT_FALSE(child.readLines(1, 10s).empty());
    child.closeOut();
    const auto result = child.finish();
    // A reader that went away is no error worth a message, unlike the full device above, yet both
    // end with the same status.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, cli::kOutputFailed);
}

TEST_F(Process, ReadableOrExactBytes) {
    // A reply as it travels: four 0xFF bytes, the letter n, the text, a newline and a closing
    // zero. The zero is added apart from the literal. The raw command takes the datagram in hex,
    // so any byte can be put into a reply.
    const auto datagram = "\xFF\xFF\xFF\xFFn\x10\xD0\xEC\xE1\xF9\xE5\xF2\x11 \x92\x9B\n"s + '\0';
    const auto command = "raw " + hex(datagram);
    // Quake's character set repeats its letters with the high bit set: 0xD0 without it is 0x50,
    // "P". The bytes 0x10 and 0x11 are the brackets, and 0x92 and 0x9B the digits 0 and 9.
    EXPECT_EQ(run({"--readable", entry, command}).out, "[Player] 09\n");
    EXPECT_EQ(run({entry, command}).out, "\x10\xD0\xEC\xE1\xF9\xE5\xF2\x11 \x92\x9B\n"s);
}

TEST_F(Process, ControlBytesShownWhenLabelledOrReadable) {
    // Printed raw, the carriage return would move the cursor to the start of the line, where "x:1:
    // forged" would cover the real label, and the escape sequence would clear the screen.
    const auto reply = "ok\rx:1: forged\x1B[2J\n"s;
    const auto command = "raw " + hex("\xFF\xFF\xFF\xFFn"s + reply + '\0');
    dir.write("servers", entry + "\n");
    // In labelled output the carriage return becomes ^M and the escape ^[, so the "[2J" after it
    // reads as "^[[2J".
    EXPECT_EQ(run({"--all", command}).out, local(server.port()) + ": ok^Mx:1: forged^[[2J\n");
    // Quake's glyph for 0x1B is a digit.
    EXPECT_EQ(run({"--readable", entry, command}).out, "ok^Mx:1: forged9[2J\n");
    // With one server and no --readable there is no label to protect, and the bytes pass unchanged
    // for other programs to use.
    EXPECT_EQ(run({entry, command}).out, reply);
}

TEST_F(Process, ServersFileOthersMayWriteIsRefusedBeforeAnySend) {
    const auto path = dir.write("servers", entry + "\n");
    // The mode is set by chmod after the write, because the mode of a new file is narrowed by the
    // umask, and a test that relied on it would depend on who runs it.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const auto result = run({"--all", "status"});
    EXPECT_EQ(result.err, "telvo-rcon: servers: refused: others may write it (mode 0666)\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 2);
    // The zero count shows that the file is checked before anything is sent, not merely reported
    // afterwards.
    EXPECT_EQ(server.counts().received, 0u);
}

TEST_F(Process, PasswordFileOthersMayReadIsWarnedOfAndUsed) {
    const auto path = dir.write("pw", "secret\n");
    // Read access for others, 0644, only draws a warning, while write access in the test above
    // stops the run: the password still works and the status stays 0.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    const auto result = run({"--password-file", "pw", local(server.port()), "echo hi"});
    EXPECT_EQ(result.err, "telvo-rcon: pw: warning: others may read it (mode 0644)\n");
    EXPECT_EQ(result.out, "hi\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(Process, PasswordFromTheEnvironmentOrTheServersFile) {
    // There is no servers file yet, so the variable is the only source. The second run drops the
    // variable and has only the file, so neither source can stand in for the other.
    EXPECT_EQ(run({local(server.port()), "echo env"}, {}, {"TELVO_RCON_PASSWORD=secret"}).out,
              "env\n");
    // The entry wanted is the second one: the file is searched for the host and port given, and
    // the first entry's password is not used.
    dir.write(".config/telvo/servers", "x@elsewhere:1\n" + entry + "\n");
    EXPECT_EQ(run({local(server.port()), "echo file"}).out, "file\n");
}

TEST_F(Process, NoPasswordAnywhereAndNoTerminal) {
    // With no session bus in its environment, the keyring is said to be out of reach.
    const auto result = run({local(server.port()), "status"});
    EXPECT_TRUE(
        result.err.starts_with("telvo-rcon: the desktop keyring (Secret Service) can't be used: "))
        << result.err;
    EXPECT_TRUE(result.err.ends_with("\ntelvo-rcon: no password for " + local(server.port()) +
                                     ": give it in SERVER, --password-file, TELVO_RCON_PASSWORD "
                                     "or the servers file, or store it with --remember-password\n"))
        << result.err;
    EXPECT_EQ(result.status, 2);
}

TEST_F(Process, PasswordBlankedInTheArguments) {
    // A port that doesn't answer, with a long time-out, keeps the program alive while its
    // arguments are read from outside.
    SilentPort silent;
    Child child(command({"--timeout", "5000", "s3cr3t@" + local(silent.port()), "-c",
                         "rcon_password n3w1", "RCON_PASSWORD", "n3w2"}),
                withHome({}), dir.path());
    const auto arguments = [&] {
        // Linux gives the arguments as they are in the process's memory now, with a zero byte
        // between them, so the file is opened anew for each look.
        std::ifstream file("/proc/" + std::to_string(child.pid()) + "/cmdline");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    bool blanked = false;
    // The program blanks its arguments some time after it starts, so the test polls: at most 500
    // looks 10 ms apart, about 5 s. It stops at the first look that shows the six x's in place of
    // "s3cr3t".
    for (int i = 0; i < 500 && !blanked; ++i) {
        const auto text = arguments();
        blanked = text.find("xxxxxx@" + local(silent.port())) != std::string::npos;
        if (!blanked) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(blanked);
    const auto text = arguments();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    // A new password in a command is blanked too, in its own argument or the next.
    EXPECT_EQ(text.find("n3w"), std::string::npos);
    // The command's name stays readable and only its value is covered, one x for each letter:
    // "n3w1" becomes "xxxx".
    EXPECT_NE(text.find("rcon_password xxxx"), std::string::npos);
}

// The objects of --json, one a line, each parsed.
std::vector<nlohmann::json> objects(const std::string& out) {
    std::vector<nlohmann::json> parsed;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);)
        parsed.push_back(nlohmann::json::parse(line));
    return parsed;
}

std::vector<std::string> keys(const nlohmann::json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    std::sort(names.begin(), names.end());
    return names;
}

// In alphabetical order, as keys() sorts what it returns.
const std::vector<std::string> kAnsweredKeys{"command", "lines", "ms", "server", "status"};

// Every datagram of a reply is its command's, and a command that can't be sent has its kind.
TEST_F(Process, JsonOneObjectPerCommand) {
    const auto tooLong = "echo " + std::string(300, 'x');
    const auto result =
        run({"--json", entry, "-c", "echo hi", "-c", "cvarlist", "-c", tooLong, "-c", "echo no"});
    const auto got = objects(result.out);
    // Four commands and three objects: the too long one has an object, and "echo no" after it was
    // not tried and has none.
    ASSERT_EQ(got.size(), 3u) << result.out;
    const auto label = local(server.port());
    for (const auto& object : got) EXPECT_EQ(object["server"], label);
    EXPECT_EQ(keys(got[0]), kAnsweredKeys);
    EXPECT_EQ(got[0]["command"], "echo hi");
    EXPECT_EQ(got[0]["status"], "answered");
    EXPECT_EQ(got[0]["lines"], nlohmann::json::array({"hi"}));
    EXPECT_TRUE(got[0]["ms"].is_number_unsigned());
    EXPECT_EQ(got[1]["command"], "cvarlist");
    EXPECT_EQ(got[1]["lines"].get<std::vector<std::string>>(), linesOf(printedFor("cvarlist")));
    EXPECT_EQ(got[2]["command"], tooLong);
    EXPECT_EQ(got[2]["status"], "failed");
    EXPECT_EQ(got[2]["kind"], "request-too-long");
    EXPECT_EQ(got[2]["message"],
              "Command too long: an rcon request holds at most 255 bytes, this one needs 321");
    // The failure is told in its object alone, without the note on the unsent rest that the text
    // form adds; the status is the same 2 in both forms.
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 2);
}

TEST_F(Process, JsonNoReplyAndTheRunStoppedOnStandardError) {
    SilentPort silent;
    const auto label = local(silent.port());
    const auto result = run(
        {"--json", "--timeout", "200", "pw@" + label, "-c", "a", "-c", "b", "-c", "c", "-c", "d"});
    const auto got = objects(result.out);
    ASSERT_EQ(got.size(), 3u) << result.out;
    const std::vector<std::string> commands{"a", "b", "c"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        // An unanswered command has the five keys of an answered one and a message, with an empty
        // list for its lines, so a reader finds the same keys either way.
        EXPECT_EQ(keys(got[i]), (std::vector<std::string>{"command", "lines", "message", "ms",
                                                          "server", "status"}));
        EXPECT_EQ(got[i]["server"], label);
        EXPECT_EQ(got[i]["command"], commands[i]);
        EXPECT_EQ(got[i]["status"], "no-reply");
        EXPECT_EQ(got[i]["message"], "no reply within 200 ms");
        EXPECT_EQ(got[i]["lines"], nlohmann::json::array());
    }
    // The giving up belongs to the run and to no single command, so it stays on standard error and
    // the JSON has no object for it.
    EXPECT_EQ(result.err, "telvo-rcon: " + label + ": No reply from " + label +
                              "; the rest of the command line was not sent.\n");
    EXPECT_EQ(result.status, 3);
}

TEST_F(Process, JsonBadPasswordHasTheRefusal) {
    const auto result = run({"--json", "--plain", "wrong@" + local(server.port()), "status"});
    const auto got = objects(result.out);
    ASSERT_EQ(got.size(), 1u) << result.out;
    EXPECT_EQ(got[0]["status"], "bad-password");
    // The message is the program's verdict and the lines hold the server's own words, the two
    // texts that plain output splits between its streams.
    EXPECT_EQ(got[0]["message"], "Bad Rcon Password");
    EXPECT_EQ(got[0]["lines"], nlohmann::json::array({"Bad rcon_password."}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
}

TEST_F(Process, JsonBytesAsCodePointsOrReadable) {
    const auto datagram = "\xFF\xFF\xFF\xFFn\x10\xD0\xEC\xE1\xF9\xE5\xF2\x11 \x92\x9B\n"s + '\0';
    const auto command = "raw " + hex(datagram);
    const auto readable = objects(run({"--json", "--readable", entry, command}).out);
    ASSERT_EQ(readable.size(), 1u);
    EXPECT_EQ(readable[0]["lines"], nlohmann::json::array({"[Player] 09"}));
    const auto exact = objects(run({"--json", entry, command}).out);
    ASSERT_EQ(exact.size(), 1u);
    // Each byte becomes the code point of the same number, 0xD0 to U+00D0, so the JSON is valid
    // text and a reader can get the exact bytes back.
    EXPECT_EQ(exact[0]["lines"][0],
              "\u0010\u00D0\u00EC\u00E1\u00F9\u00E5\u00F2\u0011 \u0092\u009B");
}

// ---- --timeout bounds a whole command

// Ended well within five times its bound; its timing proper is for the benchmarks.
class Bounded : public Process {
  protected:
    Child::Result runBounded(std::vector<std::string> args, std::chrono::milliseconds bound) {
        const auto began = std::chrono::steady_clock::now();
        auto result = run(std::move(args));
        // The bound times five leaves room for starting a process on a busy machine: 300 ms allows
        // 1.5 s. The steady clock is used because the wall clock may be set while the test runs.
        // EXPECT is needed, as the ASSERT macros can't be used in a function that returns a value.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5 * bound);
        return result;
    }
};

// The status query and the command share one bound; a refusal too late for the resend past
// the rate window ends the command there, and says so.
TEST_F(Bounded, CommandWithoutAnAnswerEndsAtTheTimeOut) {
    SilentPort silent;
    const struct {
        std::string entry;
        std::string message;
    } cases[] = {
        {"pw@" + local(silent.port()), local(silent.port()) + ": " + cli::noReplyWithin(300ms)},
        {"wrong@" + local(server.port()),
         local(server.port()) + ": " + cli::refusedNoTimeMessage(300ms)},
    };
    for (const auto& c : cases) {
        const auto result = runBounded({"--timeout", "300", c.entry, "status"}, 300ms);
        EXPECT_EQ(result.out, "") << c.entry;
        EXPECT_EQ(result.err, "telvo-rcon: " + c.message + "\n");
        // Both cases end with 3, the status for no reply. The wrong password doesn't give 1 here,
        // because the time ran out before the refusal could be confirmed.
        EXPECT_EQ(result.status, 3);
    }
}

// Numbered from 1, so ticks(2) is the first two lines of a stream: a lost or repeated line would
// not match.
std::string ticks(std::size_t count) {
    std::string text;
    for (std::size_t i = 1; i <= count; ++i) text += StreamingPort::tick(i) + "\n";
    return text;
}

TEST_F(Bounded, StreamingReplyIsCutAtTheTimeOut) {
    StreamingPort streaming(90ms);
    const auto label = local(streaming.port());
    const auto result = runBounded({"--timeout", "300", "pw@" + label, "status"}, 300ms);
    // How many lines arrive within 300 ms depends on the machine, so the count is taken from the
    // output. The text must then be exactly that many ticks from the first on.
    const auto written = std::count(result.out.begin(), result.out.end(), '\n');
    ASSERT_GE(written, 1);
    EXPECT_EQ(result.out, ticks(static_cast<std::size_t>(written)));
    EXPECT_EQ(result.err, "telvo-rcon: " + label + ": " + cli::replyCutMessage(300ms) + "\n");
    // A reply cut short still counts as an answer, so the status is 0 and only the message tells
    // of the cut.
    EXPECT_EQ(result.status, 0);
}

// The cut command counts as answered with the lines so far, and the next command goes.
TEST_F(Bounded, JsonStreamingReplyIsCutAndTheNextCommandGoes) {
    StreamingPort streaming(90ms);
    const auto label = local(streaming.port());
    const auto result = runBounded(
        {"--json", "--timeout", "300", "pw@" + label, "-c", "status", "-c", "echo after"}, 600ms);
    const auto got = objects(result.out);
    ASSERT_EQ(got.size(), 2u) << result.out;
    EXPECT_EQ(got[0]["command"], "status");
    EXPECT_EQ(got[0]["status"], "answered");
    ASSERT_FALSE(got[0]["lines"].empty());
    EXPECT_EQ(got[0]["lines"][0], StreamingPort::tick(1));
    EXPECT_EQ(got[1]["command"], "echo after");
    EXPECT_EQ(streaming.requests(), 2u);
    // The stream goes on: the second command's reply is cut as well.
    const auto cut = "telvo-rcon: " + label + ": " + cli::replyCutMessage(300ms) + "\n";
    EXPECT_EQ(result.err, cut + cut);
    EXPECT_EQ(result.status, 0);
}

// ---- FTE's limit across runs

std::int64_t wallClockMs() {
    using namespace std::chrono;
    // The wall clock and not the steady one: these times go into a file and are compared by other
    // processes.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The largest number of packets in any one window, found by sliding two ends over the sorted
// times. A packet exactly one window older is already out: with a window of 30000 ms, the times 0,
// 1000, 29999 and 30000 give 3, because 0 drops out when 30000 comes in. No times give 0.
std::size_t mostInAWindow(std::vector<std::int64_t> times) {
    std::sort(times.begin(), times.end());
    std::size_t most = 0;
    for (auto first = times.begin(), last = times.begin(); last != times.end(); ++last) {
        while (*last - *first >= rcon::kFteWindow.count()) ++first;
        most = std::max(most, static_cast<std::size_t>(last - first + 1));
    }
    return most;
}

class FteLimit : public Process {
  protected:
    static fakeqw::Settings fteSettings() {
        fakeqw::Settings settings;
        settings.fte = true;
        return settings;
    }
    std::string stateText() const {
        std::ifstream file(statePath());
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
    std::string statePath() const { return (dir.path() / ".local/state/telvo/fte-pace").string(); }
    // What earlier runs would have left: `count` packets of a kind, from `agoMs` back.
    std::vector<std::int64_t> seed(const std::string& kind, int count, std::int64_t agoMs) {
        std::vector<std::int64_t> earlier;
        std::string line = label + " " + kind;
        for (std::int64_t i = 0; i < count; ++i) {
            earlier.push_back(wallClockMs() - agoMs + i);
            line += " " + std::to_string(earlier.back());
        }
        dir.write(".local/state/telvo/fte-pace", line + "\n");
        return earlier;
    }
    rcon::ServerRecord kept() const {
        // Every run adds its packets at the end; what still counts is what is kept.
        const auto records = files::pruned(files::parsePace(stateText()), wallClockMs());
        const auto found = records.find(address);
        return found == records.end() ? rcon::ServerRecord{} : found->second;
    }

    fakeqw::FakeServer fte{fteSettings()};
    const std::string label = local(fte.port());
    const rcon::Address address{0x7F000001, fte.port()};
};

// A run stopped while it waits for FTE's pace keeps what it sent for the next run, and ends
// as a killed program's status says, whichever of the three signals stopped it.
TEST_F(FteLimit, StopSignalsKeepThePacketsSent) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // Seeded anew for each signal, as the round before left the window full and the first echo
        // would have to wait.
        seed("fte", 10, 1'000);
        Child child(command({"secret@" + label, "-c", "echo 1", "-c", "echo 2", "-c", "echo 3"}),
                    withHome({}), dir.path());
        // Two go at once; the third waits for the window.
        EXPECT_EQ(child.readLines(2, 5s), "1\n2\n") << signal;
        ::kill(child.pid(), signal);
        const auto result = child.finish(5s);
        // The shell's convention: SIGINT, 2, gives 130. The third command would wait about 29 s,
        // so ending within 5 s shows that the signal broke the wait.
        EXPECT_EQ(result.status, 128 + signal);
        // The ten seeded packets and the two sent before the signal; the third command, still
        // waiting, must not be counted.
        EXPECT_EQ(kept().packets.size(), 12u) << signal;
    }
}

// Ten packets in the window: the next request goes with the status query, whose answer is
// kept; with the kind known, ten more packets later are not asked again.
TEST_F(FteLimit, KnownFromAnEarlierRunItIsNotAskedAgain) {
    seed("unknown", 10, 20'000);
    EXPECT_EQ(run({"secret@" + label, "echo one"}).out, "one\n");
    EXPECT_EQ(fte.counts().status, 1u);
    EXPECT_EQ(kept().kind, rcon::ServerKind::Fte);
    // The status query counts against the limit like a command: 10 + 1 + 1 = 12.
    EXPECT_EQ(kept().packets.size(), 12u);
    // Replaces the full record, which would make the next command wait, with one that has room and
    // a known kind.
    seed("fte", 10, 20'000);
    EXPECT_EQ(run({"secret@" + label, "echo two"}).out, "two\n");
    // Still the one query from the first run, while the count of commands has gone up to 2.
    EXPECT_EQ(fte.counts().status, 1u);
    EXPECT_EQ(fte.counts().run, 2u);
    EXPECT_EQ(kept().kind, rcon::ServerKind::Fte);
    struct stat info {};
    ASSERT_EQ(::stat(statePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Earlier runs left ten packets 29 s ago: two more runs may send at once, the third waits
// until those ten are out of the window, and none of them says so on a standard error
// that is no terminal.
TEST_F(FteLimit, RunsInARowNeverSendMoreThanTwelveIn30s) {
    const auto earlier = seed("fte", 10, 29'000);
    for (int i = 0; i < 3; ++i) {
        const auto result = run({"secret@" + label, "echo hi"});
        EXPECT_EQ(result.out, "hi\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    // Its kind was known: no status query.
    EXPECT_EQ(fte.counts().received, 3u);
    // The runs' own: the last of the seeded ones may not have left the window yet.
    auto all = kept().packets;
    std::erase_if(all, [&](std::int64_t at) {
        return std::find(earlier.begin(), earlier.end(), at) != earlier.end();
    });
    EXPECT_EQ(all.size(), 3u);
    all.insert(all.end(), earlier.begin(), earlier.end());
    EXPECT_LE(mostInAWindow(all), rcon::kFteRequestsPerWindow);
}

// The shared count's lock is let go before a run waits: here for the pace, with the window
// full, so that the window and other runs can count on meanwhile.
TEST_F(FteLimit, RunWaitingForThePaceHoldsNoLock) {
    seed("fte", 12, 29'000);
    Child child(command({"secret@" + label, "echo hi"}), withHome({}), dir.path());
    std::this_thread::sleep_for(300ms);
    const int fd = ::open(statePath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the waiting run holds the lock";
    ::close(fd);
    const auto result = child.finish(5s);
    EXPECT_EQ(result.out, "hi\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fte.counts().received, 1u);
}

// ---- FTE's servers as they are

// The notice is a block: told as one with its own status, never as an answer, kept in the
// state file, and the next run sends nothing there.
TEST_F(FteLimit, BlockNoticeIsToldAndKeptForTheNextRun) {
    // Another program on this computer used the address's count up.
    peer::sendFromHere(fte.port(), rcon::kStatusQuery, 14);
    const auto blocked = "telvo-rcon: " + label + ": " + rcon::blockedMessage(label);
    const auto result = run({"secret@" + label, "-c", "echo 1", "-c", "echo 2"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, blocked + "\n");
    EXPECT_EQ(result.status, cli::kBlocked);
    ASSERT_TRUE(kept().blockedUntil);
    EXPECT_GT(*kept().blockedUntil, wallClockMs() + rcon::kFteBlock.count() - 60'000);
    const auto before = fte.counts().received;
    const auto json = run({"--json", "secret@" + label, "echo 3"});
    EXPECT_EQ(fte.counts().received, before);
    EXPECT_NE(json.out.find("\"status\":\"failed\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"kind\":\"server-blocked\""), std::string::npos) << json.out;
    EXPECT_EQ(json.status, cli::kBlocked);
}

TEST_F(FteLimit, BlockNoticeInJsonIsNoAnswer) {
    peer::sendFromHere(fte.port(), rcon::kStatusQuery, 14);
    const auto result = run({"--json", "secret@" + label, "echo 1"});
    EXPECT_EQ(result.out.find("answered"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("ddos"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\"status\":\"blocked\""), std::string::npos) << result.out;
    EXPECT_EQ(result.status, cli::kBlocked);
}

// FTE answers a wrong password with silence: its status answer makes it FTE's, the second
// hashed copy meets silence too, and the message names the password and the plain form.
TEST_F(FteLimit, WrongPasswordIsNamed) {
    const auto result = run({"wrong@" + label, "status"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "telvo-rcon: " + label + ": " + cli::fteSilentMessage() + "\n");
    EXPECT_EQ(result.status, cli::kBadPassword);
    // Two hashed copies, each silence followed by the status query; never the plain form.
    const auto requests = fte.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1], rcon::kStatusQuery);
    EXPECT_EQ(requests[3], rcon::kStatusQuery);
    EXPECT_EQ(fte.counts().status, 2u);
    EXPECT_EQ(fte.counts().refused, 2u);
}

// At sv_crypt_rcon 0 FTE ignores the hashed form without a word: --plain then sends the
// plain one, as after two refusals.
TEST(FtePlainOnly, PlainAppliesAfterTwoSilences) {
    fakeqw::Settings settings;
    settings.fte = true;
    settings.crypt = fakeqw::Crypt::PlainOnly;
    fakeqw::FakeServer fte(settings);
    TempDir dir;
    Child child({TELVO_RCON_BINARY, "--plain", "secret@" + local(fte.port()), "echo ran"},
                {"HOME=" + dir.path().string()}, dir.path());
    const auto result = child.finish();
    EXPECT_EQ(result.out, "ran\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fte.counts().run, 1u);
    // Each silence was asked about with the status query before anything went again.
    EXPECT_EQ(fte.counts().status, 2u);
    EXPECT_EQ(fte.counts().refused, 2u);
}

// FTE's markup is taken out of readable output; raw output keeps the bytes.
TEST_F(Process, FteMarkupReadableAndRaw) {
    const auto readable = run({"--readable", entry, "echo ^2max ^[^3name\\k\\v^]"});
    EXPECT_EQ(readable.out, "max name\n");
    const auto raw = run({"--raw", entry, "echo ^2max"});
    EXPECT_EQ(raw.out, "^2max\n");
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// The wording and the status are checked together: 2 for a wrong command line, 4 for a file that
// isn't there. HOME in a message stands for the test's directory, whose path isn't known until the
// test runs.
const UsageCase kUsageCases[] = {
    {"version", {"--version"}, 0, "telvo-rcon 1.5.0\n", ""},
    {"unknown option",
     {"--bogus", "h:1"},
     2,
     "",
     "telvo-rcon: unknown option '--bogus' (telvo-rcon --help tells more)\n"},
    {"no server",
     {},
     2,
     "",
     "telvo-rcon: no SERVER given (host:port, password@host:port or --all) (telvo-rcon --help "
     "tells more)\n"},
    {"bad entry",
     {"@nowhere:1", "status"},
     2,
     "",
     "telvo-rcon: not host:port or password@host:port\n"},
    {"bad port",
     {"pw@h:99999", "status"},
     2,
     "",
     "telvo-rcon: '99999' is not a valid port number\n"},
    {"file missing",
     {"pw@h:1", "-f", "missing.cfg"},
     4,
     "",
     "telvo-rcon: missing.cfg: File not found\n"},
    {"password file missing",
     {"--password-file", "pw.txt", "h:1"},
     4,
     "",
     "telvo-rcon: pw.txt: File not found\n"},
    {"standard input twice",
     {"-f", "-", "-f", "-", "h:1"},
     2,
     "",
     "telvo-rcon: standard input can be read once: give -f - once (telvo-rcon --help tells "
     "more)\n"},
    {"no servers file",
     {"--all", "status"},
     4,
     "",
     "telvo-rcon: no servers file (servers or HOME/.config/telvo/servers)\n"},
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in testing::Test a second
// time beside the one from Process.
class Usage : public Process, public testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, StatusAndMessage) {
    const auto& c = GetParam();
    const auto result = run(c.args);
    auto err = c.err;
    // Turns "HOME/.config/telvo/servers" into the path under this test's directory; a message
    // without the word is left as it is.
    if (const auto at = err.find("HOME"); at != std::string::npos) err.replace(at, 4, dir.path());
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, err);
    EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, Usage, testing::ValuesIn(kUsageCases), [](const auto& info) {
    std::string name = info.param.name;
    // GoogleTest takes only letters, digits and underscores in these names, so "no server" becomes
    // "no_server". Names must also differ from one another.
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

}  // namespace
