// telvo-rcon on a terminal of its own (a pseudo-terminal): the password prompt without
// echo, the line-editing prompt and its history.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cli/tests/silent_port.hpp"
#include "files/tests/temp_dir.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class Terminal {
  public:
    Terminal(std::vector<std::string> args, std::vector<std::string> environment,
             const std::string& folder) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            std::vector<char*> argv, envp;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            for (auto& variable : environment) envp.push_back(variable.data());
            envp.push_back(nullptr);
            if (::chdir(folder.c_str()) == 0) ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    // Reads the screen's bytes until `text` shows after `from`, for at most 10 s.
    bool waitFor(const std::string& text, std::size_t from = 0) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (seen_.find(text, from) == std::string::npos) {
            if (Clock::now() > until) return false;
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            char buffer[4096];
            const auto got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) return false;
            seen_.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Keys typed while the line editor is not reading yet would meet the terminal's own
    // line discipline, which takes ^D as its end of file: wait for the editor's raw mode.
    void typeToEditor(const std::string& keys) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        termios mode{};
        while (::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ICANON) && Clock::now() < until)
            ::poll(nullptr, 0, 1);
        type(keys);
    }
    // Keys typed while a reply is awaited: the terminal is in its own line mode then.
    void typeWhileWaiting(const std::string& keys) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        termios mode{};
        while (::tcgetattr(master_, &mode) == 0 && !(mode.c_lflag & ICANON) && Clock::now() < until)
            ::poll(nullptr, 0, 1);
        type(keys);
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    int exitStatus() {
        int status = 0;
        const auto until = Clock::now() + std::chrono::seconds(10);
        pid_t ended = 0;
        while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until) {
            // Keep the terminal drained so the program never blocks on its output.
            waitFor("\x01never");
        }
        if (ended == 0) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& seen() const { return seen_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string seen_;
};

TEST(Terminal, PromptsTakesCommandsAndKeepsNoPasswordInTheHistory) {
    fakeqw::FakeServer server("secret");
    TempDir dir;
    const auto label = "127.0.0.1:" + std::to_string(server.port());
    Terminal terminal({TELVO_RCON_BINARY, label}, {"HOME=" + dir.path().string(), "TERM=dumb"},
                      dir.path());

    ASSERT_TRUE(terminal.waitFor("Password for " + label + ": "));
    const auto askedAt = terminal.seen().size();
    terminal.type("secret\r");
    ASSERT_TRUE(terminal.waitFor(label + "> ", askedAt));
    EXPECT_EQ(terminal.seen().find("secret", askedAt), std::string::npos) << "echoed";

    terminal.typeToEditor("echo reply-one\r");
    ASSERT_TRUE(terminal.waitFor("\nreply-one\r\n"));
    terminal.typeToEditor("rcon_password secret\r");
    ASSERT_TRUE(terminal.waitFor("rcon_password secret\r\n" + label + "> "));
    terminal.typeToEditor("echo reply-two\r");
    ASSERT_TRUE(terminal.waitFor("\nreply-two\r\n"));
    terminal.typeToEditor("\x04");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.seen();

    const auto history = dir.path() / ".local/state/telvo/history";
    struct stat info {};
    ASSERT_EQ(::stat(history.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream file(history);
    const std::string kept(std::istreambuf_iterator<char>(file), {});
    EXPECT_NE(kept.find("echo\\040reply-one"), std::string::npos) << kept;
    EXPECT_NE(kept.find("echo\\040reply-two"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("rcon_password"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("secret"), std::string::npos) << kept;
}

// Tab completes from the names the server gave; a second Tab lists the candidates.
TEST(Terminal, TabCompletesFromTheServersNames) {
    fakeqw::FakeServer server("secret");
    TempDir dir;
    const auto label = "secret@127.0.0.1:" + std::to_string(server.port());
    Terminal terminal({TELVO_RCON_BINARY, label}, {"HOME=" + dir.path().string(), "TERM=dumb"},
                      dir.path());
    ASSERT_TRUE(terminal.waitFor("> "));

    // A beginning of rcon_password is never asked for, and the command list's line naming it
    // was dropped: nothing completes.
    terminal.typeToEditor("rcon_\t");
    terminal.type("\x15");
    terminal.typeToEditor("sv_gr\t");
    ASSERT_TRUE(terminal.waitFor("sv_gravity ")) << terminal.seen();
    terminal.type("\r");
    ASSERT_TRUE(terminal.waitFor("> ", terminal.seen().find("sv_gravity ")));
    // The word after "set" is a variable: sv_maxspeed, sv_maxtic, sv_mintic share "sv_m".
    const auto before = terminal.seen().size();
    terminal.typeToEditor("set SV_M\t");
    terminal.type("\t");
    ASSERT_TRUE(terminal.waitFor("sv_mintic", before)) << terminal.seen();
    EXPECT_NE(terminal.seen().find("sv_maxspeed", before), std::string::npos);
    EXPECT_NE(terminal.seen().find("sv_maxtic", before), std::string::npos);
    // Commands come only as the first word.
    EXPECT_EQ(terminal.seen().find("cmdlist", before), std::string::npos);
    terminal.type("\x15\x04");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.seen();
    // The lists went as requests and were never printed.
    EXPECT_EQ(terminal.seen().find("List of"), std::string::npos) << terminal.seen();
    EXPECT_EQ(terminal.seen().find("rcon_password"), std::string::npos) << terminal.seen();
    std::vector<std::string> lists;
    for (const auto& datagram : server.requests())
        if (const auto request = fakeqw::parseRequest(datagram))
            if (request->command.starts_with("cmdlist") || request->command.starts_with("cvarlist"))
                lists.push_back(request->command);
    // Each Tab asks for the word as it stands; "rcon_" asked nothing.
    EXPECT_EQ(lists, (std::vector<std::string>{"cmdlist", "cvarlist sv_gr*", "cvarlist SV_M*"}));
}

// As in a shell: a banner says how to leave, Ctrl-C clears the line, and quit (which
// stops a QuakeWorld server) asks first.
TEST(Terminal, BannerCtrlCAndQuitAsAShellHasThem) {
    fakeqw::FakeServer server("secret");
    TempDir dir;
    const auto label = "127.0.0.1:" + std::to_string(server.port());
    Terminal terminal({TELVO_RCON_BINARY, "secret@" + label},
                      {"HOME=" + dir.path().string(), "TERM=dumb"}, dir.path());
    ASSERT_TRUE(terminal.waitFor("Commands go to " + label + ". Ctrl-D leaves"));
    ASSERT_TRUE(terminal.waitFor(label + "> "));

    terminal.typeToEditor("echo lost\x03");
    ASSERT_TRUE(terminal.waitFor("echo lost^C\r\n" + label + "> ")) << terminal.seen();
    terminal.typeToEditor("quit\r");
    ASSERT_TRUE(terminal.waitFor("quit stops the server. Send it? [y/N] ")) << terminal.seen();
    terminal.typeToEditor("n\r");
    terminal.typeToEditor("echo kept\r");
    ASSERT_TRUE(terminal.waitFor("\nkept\r\n")) << terminal.seen();
    terminal.typeToEditor("\x04");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.seen();
    EXPECT_EQ(terminal.seen().find("\nlost"), std::string::npos) << terminal.seen();
    EXPECT_EQ(terminal.seen().find("Unknown command"), std::string::npos) << terminal.seen();
}

// Ctrl-C while a reply is awaited stops the wait, not the program.
TEST(Terminal, CtrlCStopsWaitingForAReply) {
    SilentPort silent;
    TempDir dir;
    const auto label = "127.0.0.1:" + std::to_string(silent.port());
    Terminal terminal({TELVO_RCON_BINARY, "--timeout", "60s", "secret@" + label},
                      {"HOME=" + dir.path().string(), "TERM=dumb"}, dir.path());
    ASSERT_TRUE(terminal.waitFor(label + "> "));
    terminal.typeToEditor("status\r");
    const auto sent = terminal.seen().size();
    terminal.typeWhileWaiting("\x03");
    ASSERT_TRUE(terminal.waitFor(label + "> ", sent)) << terminal.seen();
    terminal.typeToEditor("\x04");
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.seen();
}

// Objects and a prompt would share the screen: --json takes its commands otherwise.
TEST(Terminal, JsonWithThePromptIsAUsageError) {
    fakeqw::FakeServer server("secret");
    TempDir dir;
    Terminal terminal(
        {TELVO_RCON_BINARY, "--json", "secret@127.0.0.1:" + std::to_string(server.port())},
        {"HOME=" + dir.path().string(), "TERM=dumb"}, dir.path());
    ASSERT_TRUE(terminal.waitFor("telvo-rcon: --json needs commands")) << terminal.seen();
    EXPECT_EQ(terminal.exitStatus(), 2) << terminal.seen();
    EXPECT_EQ(server.counts().received, 0u);
}

// Earlier runs left twelve packets to an FTE server 29 s ago: the run says why it waits.
TEST(Terminal, WaitForTheServersLimitIsTold) {
    fakeqw::Settings settings;
    settings.fte = true;
    fakeqw::FakeServer server(settings);
    TempDir dir;
    const auto label = "127.0.0.1:" + std::to_string(server.port());
    using namespace std::chrono;
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::string line = label + " fte";
    for (int i = 0; i < 12; ++i) line += " " + std::to_string(now - 29'000 + i);
    dir.write(".local/state/telvo/fte-pace", line + "\n");

    Terminal terminal({TELVO_RCON_BINARY, "secret@" + label, "echo hi"},
                      {"HOME=" + dir.path().string(), "TERM=dumb"}, dir.path());
    ASSERT_TRUE(terminal.waitFor("telvo-rcon: " + label + ": waiting ")) << terminal.seen();
    ASSERT_TRUE(terminal.waitFor(" s for the server's packet limit\r\nhi\r\n")) << terminal.seen();
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.seen();
}

// A file run shows how far it got on the terminal, and takes the line away at its end.
TEST(Terminal, FileRunShowsItsProgress) {
    fakeqw::FakeServer server("secret");
    TempDir dir;
    std::string file;
    for (int i = 1; i <= 40; ++i) file += "echo line " + std::to_string(i) + "\n";
    dir.write("forty.cfg", file);
    Terminal terminal(
        {TELVO_RCON_BINARY, "secret@127.0.0.1:" + std::to_string(server.port()), "-f", "forty.cfg"},
        {"HOME=" + dir.path().string(), "TERM=dumb"}, dir.path());
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.seen();
    const auto& seen = terminal.seen();
    const auto drawn = seen.find("forty.cfg ");
    ASSERT_NE(drawn, std::string::npos) << seen;
    EXPECT_NE(seen.find("/40", drawn), std::string::npos) << seen;
    EXPECT_NE(seen.find("line 40\r\n"), std::string::npos) << seen;
    // Erased with as many blanks as it was wide, and nothing drawn after that.
    const auto erased = seen.rfind("\r" + std::string(std::string("forty.cfg 1/40").size(), ' '));
    ASSERT_NE(erased, std::string::npos) << seen;
    EXPECT_EQ(seen.find("forty.cfg", erased), std::string::npos) << seen;
}

// Lines from a pipe or a FIFO are read once, by the run: nothing reads ahead to count them,
// so every line goes and no progress line is drawn.
TEST(Terminal, FileThatIsAPipeIsReadOnce) {
    fakeqw::FakeServer server("secret");
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "lines.fifo").c_str(), 0600), 0);
    const auto entry = "secret@127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::string writer;
        std::string file;
    } cases[] = {
        {"printf 'echo one\\necho two\\n' |", "/dev/stdin"},
        {"printf 'echo one\\necho two\\n' >lines.fifo &", "lines.fifo"},
    };
    for (const auto& c : cases) {
        // Standard output and error stay the terminal.
        Terminal terminal({"/bin/sh", "-c", c.writer + " exec \"$0\" \"$@\"", TELVO_RCON_BINARY,
                           entry, "-f", c.file},
                          {"HOME=" + dir.path().string(), "TERM=dumb"}, dir.path());
        EXPECT_EQ(terminal.exitStatus(), 0) << c.file << ": " << terminal.seen();
        EXPECT_EQ(terminal.seen(), "one\r\ntwo\r\n") << c.file;
    }
}

}  // namespace
