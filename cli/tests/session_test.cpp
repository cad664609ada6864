// The session in this process, with a resolver of the test's own: no real name is looked up.
#include "cli/session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/fakeqw/fake_server.hpp"

namespace {

class FakeResolver : public cli::Resolver {
  public:
    explicit FakeResolver(std::map<std::string, std::uint32_t> known) : known_(std::move(known)) {}
    std::optional<std::uint32_t> lookUp(const std::string& host) override {
        asked.push_back(host);
        const auto it = known_.find(host);
        if (it == known_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> asked;

  private:
    std::map<std::string, std::uint32_t> known_;
};

// Finds nothing the first time it is asked, then what `known` finds.
class LateResolver : public cli::Resolver {
  public:
    explicit LateResolver(cli::Resolver& known) : known_(known) {}
    std::optional<std::uint32_t> lookUp(const std::string& host) override {
        if (std::exchange(first_, false)) return std::nullopt;
        return known_.lookUp(host);
    }

  private:
    cli::Resolver& known_;
    bool first_ = true;
};

// Everything written to a pipe, read once the writer is closed.
class Capture {
  public:
    Capture() {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Capture() {
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    int fd() const { return fds_[1]; }
    std::string text() {
        ::close(fds_[1]);
        fds_[1] = -1;
        std::string all;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fds_[0], buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<std::size_t>(got));
        return all;
    }

  private:
    int fds_[2];
};

std::vector<cli::Source> commands(std::vector<std::string> list) {
    std::vector<cli::Source> sources;
    cli::Source source{std::make_unique<cli::SharedLines>(), "the command line", ""};
    for (auto& command : list) source.lines->push(std::move(command));
    source.lines->finish();
    sources.push_back(std::move(source));
    return sources;
}

constexpr std::uint32_t kLoopback = 0x7F000001;

struct Ran {
    int status;
    std::string out;
    std::string err;
};

// `meanwhile` runs beside the session with the session's own port.
Ran runSessionOn(std::vector<cli::Target> targets, std::vector<std::string> list,
                 cli::Resolver& resolver,
                 std::chrono::milliseconds quiet = std::chrono::milliseconds(0),
                 std::function<void(std::uint16_t)> meanwhile = {}, bool prefixLines = false) {
    Capture out, err;
    cli::Output stdoutWriter(out.fd()), stderrWriter(err.fd());
    cli::UdpSocket socket;
    cli::SessionSettings settings;
    settings.quiet = quiet;
    settings.timeout = std::chrono::milliseconds(500);
    settings.prefixLines = prefixLines;
    cli::Session session(std::move(targets), commands(std::move(list)), settings, socket, resolver,
                         stdoutWriter, stderrWriter);
    std::thread beside;
    if (meanwhile) beside = std::thread(meanwhile, socket.localPort());
    const int status = session.run();
    if (beside.joinable()) beside.join();
    return {status, out.text(), err.text()};
}

Ran runSession(const cli::Target& target, std::vector<std::string> list, cli::Resolver& resolver,
               std::chrono::milliseconds quiet = std::chrono::milliseconds(0),
               std::function<void(std::uint16_t)> meanwhile = {}) {
    return runSessionOn({target}, std::move(list), resolver, quiet, std::move(meanwhile));
}

TEST(Session, HostNamesGoThroughTheResolver) {
    fakeqw::FakeServer server("secret");
    const auto label = "game.example:" + std::to_string(server.port());
    FakeResolver resolver({{"game.example", kLoopback}});
    const auto ran = runSession({"secret@" + label}, {"echo one", "echo two"}, resolver);
    EXPECT_EQ(ran.out, "one\ntwo\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
    // Asked for each request, as the exchange does; a real resolver remembers.
    EXPECT_EQ(resolver.asked, (std::vector<std::string>{"game.example", "game.example"}));
}

// 127.0.0.1, 127.1 and a name for it at one port are one server: each command runs once.
TEST(Session, EntriesForOneServerAreOneTarget) {
    fakeqw::FakeServer server("secret");
    const auto port = std::to_string(server.port());
    FakeResolver resolver({{"game.example", kLoopback}});
    const auto ran = runSessionOn(std::vector<cli::Target>{{"secret@127.0.0.1:" + port},
                                                           {"secret@game.example:" + port},
                                                           {"secret@127.1:" + port}},
                                  {"echo one"}, resolver, std::chrono::milliseconds(0), {}, true);
    EXPECT_EQ(ran.out, "127.0.0.1:" + port + ": one\n");
    EXPECT_EQ(ran.status, 0);
    std::size_t echoes = 0;
    for (const auto& request : server.requests())
        echoes += request.find(" echo one") != std::string::npos;
    EXPECT_EQ(echoes, 1u);
}

// A name that was not found while the targets were sorted out is a target of its own. Once
// found, its machine and the other share the route from the server, in the order they sent.
TEST(Session, MachinesSharingAServerEachTakeItsDatagrams) {
    fakeqw::FakeServer server("secret");
    const auto port = std::to_string(server.port());
    FakeResolver resolver({{"late.example", kLoopback}});
    LateResolver late(resolver);
    const auto ran = runSessionOn(
        std::vector<cli::Target>{{"secret@late.example:" + port}, {"secret@127.0.0.1:" + port}},
        {"echo one"}, late, std::chrono::milliseconds(200), {}, true);
    // Both sent before a reply was read: the first reply answers both, the late one first.
    // The second answers neither: read before the run ends (both replies have ended with the
    // first), it is shown by both too.
    const auto once = "late.example:" + port + ": one\n127.0.0.1:" + port + ": one\n";
    EXPECT_TRUE(ran.out == once || ran.out == once + once) << ran.out;
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(server.requests().size(), 2u);
}

// The window's limit of 1,000 lines a datagram is not the terminal's.
TEST(Session, EveryLineOfALongDatagramIsWritten) {
    fakeqw::FakeServer server("secret");
    const auto label = "127.0.0.1:" + std::to_string(server.port());
    FakeResolver resolver({});
    const auto ran = runSession({"secret@" + label}, {"lines 1500"}, resolver);
    EXPECT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1500);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
}

TEST(Session, UnknownNameIsNotFoundAndNullAddressNoServer) {
    FakeResolver resolver({});
    const auto ran = runSession({"pw@nowhere.example:27500"}, {"status", "echo later"}, resolver);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "telvo-rcon: nowhere.example:27500: host not found\n");
    const auto null = runSession({"pw@0.0.0.0:27500"}, {"status"}, resolver);
    EXPECT_EQ(null.err, "telvo-rcon: 0.0.0.0:27500: the address 0.0.0.0 names no server\n");
    EXPECT_EQ(null.status, 2);
    EXPECT_EQ(ran.status, 2);
    // Tried once more, then nothing more goes to that server.
    EXPECT_EQ(resolver.asked, (std::vector<std::string>{"nowhere.example", "nowhere.example"}));
}

TEST(Session, PasswordChangeHoldsForTheNextCommands) {
    fakeqw::FakeServer server("secret");
    const auto label = "127.0.0.1:" + std::to_string(server.port());
    FakeResolver resolver({});
    const auto ran = runSession({"secret@" + label},
                                {"rcon_password n3w", "echo after", "rcon_password"}, resolver);
    EXPECT_EQ(ran.out, "after\n\"rcon_password\" is \"n3w\"\n");
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(server.password(), "n3w");
}

// The run ends with its last reply: a refusal that comes after it is late or forged, and
// changes nothing.
TEST(Session, RunEndsWithItsLastReplyAndALaterRefusalChangesNothing) {
    fakeqw::FakeServer server("secret");
    const auto label = "127.0.0.1:" + std::to_string(server.port());
    FakeResolver resolver({});
    const auto ran =
        runSession({"secret@" + label}, {"echo one", "echo two"}, resolver,
                   std::chrono::milliseconds(400), [&server](std::uint16_t port) {
                       // Both requests.
                       if (!server.waitForRequests(2, std::chrono::seconds(5))) return;
                       std::this_thread::sleep_for(std::chrono::milliseconds(50));
                       server.sendTo(port, fakeqw::printDatagram("Bad rcon_password.\n"));
                   });
    EXPECT_EQ(ran.out, "one\ntwo\n");
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.status, 0);
}

}  // namespace

namespace {

TEST(LeavingQuestion, QuitAndExitAreAskedAbout) {
    EXPECT_EQ(cli::leavingQuestion("status"), std::nullopt);
    EXPECT_EQ(cli::leavingQuestion("say quit"), std::nullopt);
    EXPECT_EQ(cli::leavingQuestion("quitter"), std::nullopt);
    EXPECT_EQ(cli::leavingQuestion("  QUIT now"), "quit stops the server. Send it? [y/N] ");
    EXPECT_NE(cli::leavingQuestion("exit")->find("Ctrl-D leaves telvo-rcon"), std::string::npos);
}

}  // namespace
