// telvo_players_bench: the figures of the players' views, in the table of telvo_bench.
//   telvo_players_bench --rcon PATH [--only abc]
// (a) a refresh of 32 players in the Players window, from the datagrams' lines to the table
//     drawn, against one frame (16.7 ms);
// (b) telvo-rcon --players --all over 1,000 servers of one fake server, against one server;
// (c) the Players window open 30 s on an FTE-like fake server while the user sends a command
//     every 5 s: the packets the server got, against FTE's 12 in 30 s.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common.hpp"
#include "main/frmmain.hpp"
#include "main/players.hpp"
#include "main/services.hpp"
#include "rcon/players.hpp"
#include "tools/fakeqw/fake_server.hpp"

// Handed to posix_spawn in timedRun(), so a child sees XDG_STATE_HOME as figureFleet() set it.
extern char** environ;

namespace {

using namespace bench;

// Answers nothing and shows nothing: the bench looks at the window alone.
class QuietLink : public PlayersLink {
  public:
    std::string entryHostPort() const override { return "127.0.0.1:27500"; }
    void ask(rcon::Event) override {}
    void tell(const std::string&) override {}
};

class QuietServices : public WindowServices {
  public:
    void showMessage(const QString&) override {}
    void showError(const QString&) override {}
    bool askYesNo(const QString&) override { return false; }
    std::optional<QString> selectConfigFile() override { return std::nullopt; }
    void endProgram(int) override {}
};

class NoResolver : public HostResolver {
  public:
    void lookupHost(const QString&, Done done) override { done({}); }
};

// mvdsv's rcon status and status 23 for `count` players, as lines.
std::pair<std::vector<std::string>, std::vector<std::string>> answers(int count, int round) {
    std::vector<std::string> table{"net address                 : 127.0.0.1:27500",
                                   "name               ping frags   id", "  address", "  real ip",
                                   "------------------ ---- ----- ------"};
    std::vector<std::string> answer{
        "\\maxclients\\32\\hostname\\bench\\*version\\MVDSV "
        "0.35\\ktxver\\1.42\\mode\\ffa\\map\\dm4"};
    for (int i = 0; i < count; ++i) {
        const auto name = "player " + std::to_string(i) + "\x12\x13";
        std::string id;
        // The table's id is written in digits that start at byte 0x12 for 0: i = 9 has id 10, the
        // bytes 0x13 0x12. The second answer has it in plain digits.
        for (const char c : std::to_string(i + 1)) id += static_cast<char>(0x12 + (c - '0'));
        char line[128];
        // The frags depend on the round, so each refresh brings new numbers: i = 10 has 20 in
        // round 0 and 21 in round 1. Both answers must use the same formula to agree.
        std::snprintf(line, sizeof line, "%-18s %4d %5d %6s ", name.c_str(), 20 + i,
                      (i * 7 + round) % 50, id.c_str());
        table.push_back(line);
        table.push_back("10.0.0." + std::to_string(i + 1) + ":27001");
        std::snprintf(line, sizeof line, "%d %d %d %d \"%s\" \"base\" 4 4 \"%s\"", i + 1,
                      (i * 7 + round) % 50, i, 20 + i, name.c_str(), i % 2 ? "red" : "blue");
        answer.push_back(line);
    }
    table.push_back("");
    return {table, answer};
}

// Each of the 200 rounds is timed from text to painted table. One window serves them all, so only
// the first round fills it for the first time.
Report figureRefresh() {
    progress("players (a): a 32-player refresh in the Players window");
    QuietLink link;
    rcon::RequestId ids = kPlayersRequestIds;
    PlayersWindow window(link, link.entryHostPort(), ids);
    window.show();
    settle(200);
    std::vector<double> ms;
    for (int round = 0; round < 200; ++round) {
        const auto [table, answer] = answers(32, round);
        const auto start = Clock::now();
        // Both parse results are dereferenced without a test, so a change to answers() must leave
        // text that the two parsers accept.
        const auto players = rcon::joinPlayers(*rcon::playersFromRconStatus(table),
                                               rcon::statusAnswerFromLines(answer)->players);
        window.fill(players);
        // Drawn, as the next frame draws it.
        window.repaint();
        ms.push_back(secondsSince(start) * 1000);
    }
    Report report;
    const double frame = 1000.0 / 60;
    // The value shown is the median but the verdict goes by the worst round: with a median of 4 ms
    // the ratio is 0.24, yet a single round of 17 ms misses the 16.67 ms frame.
    report.rows.push_back({"players (a) 32-player refresh, parse to drawn table, ms",
                           fixed(median(ms), 2), fixed(frame, 1), fixed(median(ms) / frame, 2),
                           "< 1 frame", metText(maxOf(ms) < frame)});
    report.notes.push_back("players (a): 200 refreshes, median " + fixed(median(ms), 2) +
                           " ms, worst " + fixed(maxOf(ms), 2) + " ms");
    return report;
}

// Runs args[0] to its end and gives the wall time in ms, process start and exit included, or -1
// when it could not start, was killed by a signal or exited with a status other than 0. The state
// folder is removed first, so no run finds what the one before it left there.
double timedRun(const std::vector<std::string>& args, const std::string& state) {
    std::filesystem::remove_all(state);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to /dev/null so that no terminal's speed is in the time, and reading standard
    // input meets its end at once.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must be a path; it returns an error number, 0
    // when the child was started.
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secondsSince(start) * 1000 : -1;
}

Report figureFleet(const std::string& rcon) {
    progress("players (b): telvo-rcon --players over 1,000 servers, against one");
    fakeqw::Settings settings;
    settings.ports = 1000;
    settings.keepRequests = false;
    fakeqw::FakeServer server(settings);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("telvo-players-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto serversFile = (folder / "servers").string();
    {
        // The inner block closes the file, and so writes it out, before a child reads it.
        std::ofstream file(serversFile);
        for (const auto port : server.ports()) file << "secret@127.0.0.1:" << port << "\n";
    }
    std::filesystem::permissions(
        serversFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto state = (folder / "state").string();
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::vector<double> fleet, one, echo;
    // The three kinds take turns, so a slow spell of the machine falls on all of them and not on
    // one median.
    for (int i = 0; i < 5; ++i) {
        echo.push_back(timedRun({rcon, "--all", "--servers", serversFile, "-c", "status"}, state));
        fleet.push_back(timedRun({rcon, "--players", "--all", "--servers", serversFile}, state));
        one.push_back(timedRun(
            {rcon, "--players", "secret@127.0.0.1:" + std::to_string(server.port())}, state));
    }
    std::filesystem::remove_all(folder);
    Report report;
    // A failed run counts as -1 ms. If every fleet run failed and one server took 50 ms, the ratio
    // would be -0.02 and pass as <= 2, hence the test that each kind has a time above 0.
    const double ratio = median(fleet) / median(one);
    report.rows.push_back({"players (b) --players --all, 1,000 servers against one, ms",
                           fixed(median(fleet), 1), fixed(median(one), 1), fixed(ratio, 2), "<= 2",
                           metText(ratio <= 2 && maxOf(fleet) > 0 && maxOf(one) > 0)});
    report.notes.push_back("players (b): 1,000 servers " + listOf(fleet, 1) + " ms; one " +
                           listOf(one, 1) +
                           " ms; rcon status alone to the 1,000: " + listOf(echo, 1) + " ms");
    return report;
}

Report figureFteWindow() {
    progress("players (c): the Players window 30 s on an FTE-like server, a command every 5 s");
    fakeqw::Settings settings;
    settings.fte = true;
    fakeqw::FakeServer server(settings);
    QuietServices services;
    NoResolver resolver;
    TfrmMain window(services, resolver);
    window.FormCreate();
    window.show();
    window.cboServer->setEditText(
        QString::fromStdString("secret@127.0.0.1:" + std::to_string(server.port())));
    settle(100);
    window.playersAction->trigger();
    const auto start = Clock::now();
    int typed = 0;
    // The condition also does the typing: a command is due at typed * 5 s, so they go out at about
    // 0, 5, 10, 15, 20 and 25 s, and typed < 6 stops a seventh. It turns true at 30 s.
    spinUntil(
        [&] {
            const auto seconds = secondsSince(start);
            if (seconds >= typed * 5.0 && typed < 6) {
                window.SendCommand("echo " + std::to_string(typed));
                ++typed;
            }
            return seconds >= 30;
        },
        31);
    const auto packets = server.counts().received;
    Report report;
    report.rows.push_back({"players (c) Players window 30 s on FTE, 6 commands: packets",
                           std::to_string(packets), "12", fixed(packets / 12.0, 2), "<= 12",
                           metText(packets <= 12)});
    // The row count tells whether the window had players to show, since a low packet count alone
    // could also come from a window that got no answer.
    report.notes.push_back("players (c): rows shown " +
                           std::to_string(window.playersWindow()->table->rowCount()) +
                           ", commands typed " + std::to_string(typed));
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    BenchApp application(argc, argv);
    std::string rcon, only = "abc";
    // Options come in pairs: a last one without a value is passed over, and so is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rcon") rcon = argv[i + 1];
        if (arg == "--only") only = argv[i + 1];
    }
    // Each letter is looked for in `only`, so --only ca runs (a), then (c). A missed target does
    // not change the exit status, which is 0.
    const auto wanted = [&](char figure) { return only.find(figure) != std::string::npos; };
    Report report;
    if (wanted('a')) report.add(figureRefresh());
    if (wanted('b') && !rcon.empty()) report.add(figureFleet(rcon));
    if (wanted('c')) report.add(figureFteWindow());
    printReport(report);
    return 0;
}
