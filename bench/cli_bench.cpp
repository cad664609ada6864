// telvo_cli_bench: the figures of telvo-rcon, in the table of telvo_bench.
//   telvo_cli_bench --rcon PATH --baseline PATH --peak-rss PATH [--only abcde]
// (a) one command to a fake server on 127.0.0.1, the whole process, against rcon_min, a C
//     program that puts the same datagrams on the wire; runs interleaved, medians.
// (b) one command to 10,000 ports served by one fake server through --all, against the same
//     command to one of them in the same run; wall time and peak memory.
// Every run of telvo-rcon starts with an empty state folder of the bench's own: none reads or
// writes the user's file of FTE's pace, and each run starts alike.
// (c), (d), (e): -f to a real mvdsv, at its rate limits and without one (cli_mvdsv.cpp);
//     (e) takes about 3.5 minutes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.hpp"
#include "bench/figures.hpp"
#include "tools/fakeqw/fake_server.hpp"

// Times telvo-rcon as a whole process, from spawn to exit, and prints the results as table rows
// with notes. main reads the paths, points XDG_STATE_HOME at a private folder and calls the
// figures wanted; c, d and e go together to figureRconToMvdsv. The two figures here each start a
// fake server, pass command lines to timed() in turns and compare the medians. A ratio counts as
// met only if every run also ended well and printed what was expected.
extern char** environ;

namespace bench {
namespace {

constexpr int kDefaultQuietRuns = 15;
constexpr int kNoQuietRuns = 40;
constexpr int kFleetRuns = 5;
constexpr std::size_t kFleet = 10'000;
// Serving the whole fleet may take at most twice the time of one server. The memory bound below is
// in bytes, the unit peakBytes() returns.
constexpr double kMostFleetRatio = 2.0;
constexpr double kMostFleetRss = 30.0 * 1024 * 1024;

// A default Run stands for one that never started: ok is false and seconds is 0.
struct Run {
    double seconds = 0;
    std::string out;
    bool ok = false;
};

// 10000 as "10,000".
std::string thousands(std::size_t count) {
    const auto digits = std::to_string(count);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits still to be written are a multiple of three: for 10000
        // that is at i = 2, with three left. Without i > 0, 100000 would begin with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// A state folder of the bench's own, for telvo-rcon's runs; removed with what they left.
class PrivateState {
  public:
    // The process id keeps two benches running at the same time in separate folders. The variable
    // is set in this process, and timed() hands it on to the children through environ.
    PrivateState()
        : folder_(std::filesystem::temp_directory_path() /
                  ("telvo-cli-bench-state-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder_);
        ::setenv("XDG_STATE_HOME", folder_.c_str(), 1);
    }
    ~PrivateState() {
        std::error_code ignored;
        // The overload with an error code doesn't throw on a file system error, which in a
        // destructor would end the program.
        std::filesystem::remove_all(folder_, ignored);
    }
    // A copy would remove the folder while the other object still stands for it.
    PrivateState(const PrivateState&) = delete;
    PrivateState& operator=(const PrivateState&) = delete;

  private:
    std::filesystem::path folder_;
};

// What an earlier run left in the bench's state folder (main sets XDG_STATE_HOME) is gone.
void forgetState() {
    // This deletes whatever state the variable points at, so a PrivateState must be alive during
    // every call of timed(); with the user's own setting, the user's state would go. A missing
    // folder, as before the first run, is no error for remove_all.
    if (const char* folder = std::getenv("XDG_STATE_HOME"))
        std::filesystem::remove_all(std::filesystem::path(folder) / "telvo");
}

// Starts `args`, reads its standard output to the end, waits: the wall time.
Run timed(const std::vector<std::string>& args) {
    // Done before the clock starts, so the clean-up isn't part of the measured time.
    forgetState();
    int out[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the copy that dup2 makes on
    // standard output doesn't carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // With /dev/null as standard input the child can't wait for, or take, anything from the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // posix_spawn wants pointers to non-const char. They point into args, which must stay
    // unchanged until the spawn is done.
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    Run run;
    const auto start = Clock::now();
    pid_t pid = -1;
    // argv[0] is used as a path as it stands; posix_spawn, unlike posix_spawnp, doesn't search
    // PATH.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end has to be closed next: while it is open, read() below would never see
    // the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return {};
    }
    char buffer[65536];
    // Read to the end before waiting. The fleet prints 10,000 lines of about 20 bytes, some 200
    // KB, more than a pipe holds by default on Linux; a child blocked on a full pipe would never
    // exit, and waitpid would wait forever.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken after waitpid, so the child's own tear-down counts as part of its time.
    run.seconds = secondsSince(start);
    // A child ended by a signal has no exit status and counts as failed, as does any status but 0.
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Times are in milliseconds, and the same index in both lists is the same pair of runs.
struct Pair {
    std::vector<double> telvo;
    std::vector<double> baseline;
    bool allRight = true;
};

Pair interleaved(int runs, const std::vector<std::string>& telvo,
                 const std::vector<std::string>& baseline, const std::string& expected) {
    Pair pair;
    // Taking turns lets a slow spell of the machine fall on both programs instead of on one.
    for (int i = 0; i < runs; ++i) {
        const auto a = timed(telvo);
        const auto b = timed(baseline);
        // The time of a failed run is still recorded below, as 0 if it never started; allRight is
        // what keeps such a pair from meeting its target.
        pair.allRight = pair.allRight && a.ok && b.ok && a.out == expected && b.out == expected;
        pair.telvo.push_back(a.seconds * 1000);
        pair.baseline.push_back(b.seconds * 1000);
    }
    return pair;
}

void addRatioRow(Report& report, const std::string& figure, const Pair& pair, double most) {
    // The bound is checked on the unrounded ratio: 1.304 is shown as 1.30 and still misses a bound
    // of 1.3.
    const double ratio = median(pair.telvo) / median(pair.baseline);
    report.rows.push_back({figure, fixed(median(pair.telvo), 1), fixed(median(pair.baseline), 1),
                           fixed(ratio, 2), "<= " + fixed(most, 1),
                           metText(pair.allRight && ratio <= most)});
}

Report figureOneCommand(const std::string& rcon, const std::string& baseline) {
    progress("telvo-rcon (a): one command, whole process, against rcon_min");
    fakeqw::FakeServer server("secret");
    const auto port = std::to_string(server.port());
    const auto entry = "secret@127.0.0.1:" + port;
    Report report;
    // The baseline's argument 100 is the quiet gap telvo-rcon uses by default, so both wait
    // equally long. That wait hides most of the process cost: 105 ms against 102 is a ratio of
    // 1.03, while the same programs without it, 5 ms against 2, give 2.5. Hence the second round
    // with a gap of 0.
    const auto quietRuns =
        interleaved(kDefaultQuietRuns, {rcon, entry, "echo hi"},
                    {baseline, "127.0.0.1", port, "secret", "100", "echo hi"}, "hi\n");
    addRatioRow(report, "rcon (a) one command, whole process, ms", quietRuns, 1.3);
    const auto bareRuns =
        interleaved(kNoQuietRuns, {rcon, "--quiet", "0", entry, "echo hi"},
                    {baseline, "127.0.0.1", port, "secret", "0", "echo hi"}, "hi\n");
    addRatioRow(report, "rcon (a) the same with --quiet 0, ms", bareRuns, 1.3);
    report.notes.push_back(
        "rcon (a): telvo-rcon SERVER 'echo hi' against bench/rcon_min.c (C, libcrypto's SHA-1: "
        "the status query, the same hashed request, the reply until the quiet gap), both "
        "spawned with standard output read through a pipe, " +
        std::to_string(kDefaultQuietRuns) +
        " interleaved pairs with the default 100 ms quiet "
        "gap and " +
        std::to_string(kNoQuietRuns) + " with none; medians. telvo-rcon ms: " +
        listOf(quietRuns.telvo, 1) + " | " + listOf(bareRuns.telvo, 1) +
        "; rcon_min ms: " + listOf(quietRuns.baseline, 1) + " | " + listOf(bareRuns.baseline, 1));
    return report;
}

std::multiset<std::string> lineSet(const std::string& text) {
    // A multiset keeps duplicates, so a reply shown twice doesn't pass for one shown once.
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// What peak_rss wrote, in bytes.
double peakBytes(const std::string& file) {
    std::ifstream in(file);
    // If the file can't be opened, kib is left as it is and the result is NaN, not 0. Otherwise
    // the number is in KiB: 30720 gives 31457280 bytes, just the bound for the fleet.
    double kib = std::nan("");
    in >> kib;
    return kib * 1024.0;
}

Report figureFleet(const std::string& rcon, const std::string& peakRss) {
    progress("telvo-rcon (b): " + thousands(kFleet) + " servers through --all, against one");
    fakeqw::Settings settings;
    settings.ports = kFleet;
    settings.keepRequests = false;
    fakeqw::FakeServer server(settings);
    const auto folder =
        std::filesystem::temp_directory_path() / ("telvo-cli-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto serversFile = (folder / "servers").string();
    std::string expected;
    {
        // The braces end the stream's life here, so the file is flushed and closed before
        // telvo-rcon reads it.
        std::ofstream file(serversFile);
        for (const auto port : server.ports()) file << "secret@127.0.0.1:" << port << "\n";
    }
    // Whatever the umask: a servers file its group may write is refused.
    std::filesystem::permissions(
        serversFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const auto port : server.ports())
        expected += "127.0.0.1:" + std::to_string(port) + ": hi\n";
    // Both through peak_rss, so that they pay the same for it.
    const auto fleetPeak = (folder / "fleet-peak").string();
    const auto onePeak = (folder / "one-peak").string();
    const std::vector<std::string> fleet{peakRss,     fleetPeak,   rcon,     "--all",
                                         "--servers", serversFile, "echo hi"};
    // With a single server the reply comes without the address in front, so this run is checked
    // against a bare "hi" line.
    const std::vector<std::string> one{
        peakRss, onePeak, rcon, "secret@127.0.0.1:" + std::to_string(server.port()), "echo hi"};

    std::vector<double> fleetMs, oneMs, fleetRss, oneRss, shown;
    bool allRight = true;
    for (int i = 0; i < kFleetRuns; ++i) {
        const auto all = timed(fleet);
        const auto single = timed(one);
        // Servers answer in any order: compare the sets of lines.
        const auto got = lineSet(all.out);
        allRight =
            allRight && all.ok && single.ok && got == lineSet(expected) && single.out == "hi\n";
        fleetMs.push_back(all.seconds * 1000);
        oneMs.push_back(single.seconds * 1000);
        // The next pair uses the same two files, so they are read before it starts.
        fleetRss.push_back(peakBytes(fleetPeak));
        oneRss.push_back(peakBytes(onePeak));
        shown.push_back(static_cast<double>(got.size()));
    }
    std::filesystem::remove_all(folder);

    Report report;
    const double ratio = median(fleetMs) / median(oneMs);
    const auto count = thousands(kFleet);
    report.rows.push_back({"rcon (b) " + count + " servers by --all against one, ms",
                           fixed(median(fleetMs), 1), fixed(median(oneMs), 1), fixed(ratio, 2),
                           "<= " + fixed(kMostFleetRatio, 1),
                           metText(allRight && ratio <= kMostFleetRatio)});
    // Times are judged by their median, but memory by its worst run, so a single peak above the
    // bound misses the target.
    const double peak = maxOf(fleetRss);
    report.rows.push_back(
        {"rcon (b) " + count + " servers: peak RSS, MiB", fixed(peak / (1024.0 * 1024), 1),
         fixed(maxOf(oneRss) / (1024.0 * 1024), 1) + " (one server)", "-",
         "<= " + fixed(kMostFleetRss / (1024.0 * 1024), 0), metText(peak <= kMostFleetRss)});
    report.notes.push_back(
        "rcon (b): one fake-server thread serves " + count +
        " ports on 127.0.0.1 (through io_uring where the kernel and the build have it); telvo-rcon "
        "--all --servers FILE 'echo hi' (" +
        count + " entries) against telvo-rcon SERVER 'echo hi' to the first of them, " +
        std::to_string(kFleetRuns) +
        " interleaved pairs, medians; peak RSS, the worst run, from wait4 in bench/peak_rss.c "
        "(a child of a big process counts that process's peak); lines shown per run: " +
        listOf(shown, 0) + "; all ms: " + listOf(fleetMs, 1) + "; one ms: " + listOf(oneMs, 1) +
        (allRight ? "" : "; NOT every reply arrived in every run"));
    return report;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    std::string rcon, baseline, peakRss, only = "abcde";
    // Options come in pairs. A last option without a value is passed over, and an unknown one is
    // skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--rcon") rcon = argv[i + 1];
        if (arg == "--baseline") baseline = argv[i + 1];
        if (arg == "--peak-rss") peakRss = argv[i + 1];
        if (arg == "--only") only = argv[i + 1];
    }
    if (rcon.empty() || baseline.empty() || peakRss.empty()) {
        std::fprintf(stderr,
                     "usage: telvo_cli_bench --rcon PATH --baseline PATH --peak-rss PATH "
                     "[--only abcde]\n");
        return 2;
    }
    const auto wanted = [&](char figure) { return only.find(figure) != std::string::npos; };
    std::string againstMvdsv;
    // Collected in this fixed order whatever the order after --only: "eca" gives "ce".
    for (const char figure : {'c', 'd', 'e'})
        if (wanted(figure)) againstMvdsv += figure;
    // Made before the first figure and outside the try block, so the private state folder is there
    // for all the runs and goes when main returns.
    const bench::PrivateState state;
    bench::Report report;
    try {
        if (wanted('a')) report.add(bench::figureOneCommand(rcon, baseline));
        if (wanted('b')) report.add(bench::figureFleet(rcon, peakRss));
        if (!againstMvdsv.empty()) report.add(bench::figureRconToMvdsv(rcon, againstMvdsv));
    } catch (const std::exception& error) {
        // The figures finished before the error are still printed.
        bench::printReport(report);
        std::fprintf(stderr, "telvo_cli_bench: %s\n", error.what());
        return 1;
    }
    bench::printReport(report);
    // The status says that the figures ran through, not that their targets were met; that is in
    // the table.
    return 0;
}
