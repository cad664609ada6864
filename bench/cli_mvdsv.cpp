// telvo-rcon -f to a real mvdsv (the peer tests' fixture on 127.0.0.1):
//   (c) 40 lines at mvdsv's default sv_rconlim 10 (five requests a window): wall time over the
//       server's budget, and the refusals it logged while telvo-rcon learned its pace.
//   (d) 20,000 lines at sv_rconlim 0, against the lock-step client on the same server: lines
//       per second, both timed from spawn to exit.
//   (e) a KTX-style 200-line config at sv_rconlim 3 (one request a window): wall time over the
//       server's budget, and its refusals. About 3.5 minutes, so it runs on its own, last.
// Every run is checked in the server's log: each line ran once, in order, none went missing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/figures.hpp"
#include "rcon/exchange.hpp"

#ifdef TELVO_BENCH_MVDSV
#include "bench/mvdsv_runs.hpp"
#endif

namespace bench {
namespace {

#ifdef TELVO_BENCH_MVDSV

// Runs telvo-rcon -f against a real mvdsv and judges its speed together with what the server's log
// says was run. figureRconToMvdsv checks that the programs it needs are there, then calls one
// function per wanted letter. Each of them writes its config into a temporary folder, starts a
// server of its own, and spawns the clients through runLimited or, for (d), a loop of pairs. Every
// counted run is followed by one log.next() before the next run starts, which is how log lines are
// matched to runs. Without the fixture at build time, only rows marked as skipped come out.
const char* const kPassword = "telvo_bench_pw";
// The seconds one window of mvdsv's rate limit is counted as: it is just over a second.
constexpr double kWindowSeconds = 1.0;
// For (c) the budget is 7 s, so a median of up to 7.7 s meets the target; for (e) it is 199 s, so
// up to 218.9 s.
constexpr double kMostOverBudget = 1.10;

constexpr int kDefaultLimitLines = 40;
constexpr int kDefaultLimitPerWindow = 5;  // sv_rconlim 10 counts two checks a request
constexpr int kDefaultLimitRuns = 3;
constexpr int kDefaultLimitMostRefusals = 2;
constexpr double kDefaultLimitBoundSeconds = 60;

constexpr int kUnlimitedLines = 20000;
// Far fewer lines than a counted run: the warm-up is there to fill caches and isn't measured.
constexpr int kWarmUpLines = 2000;
// An odd number, so the median is the value of a real run and not the mean of two.
constexpr int kUnlimitedPairs = 7;
constexpr double kLeastUnlimitedRatio = 0.95;
constexpr double kUnlimitedBoundSeconds = 60;

// ktxStyleConfig() throws unless it makes exactly this many lines, so a change here needs a change
// of the groups there too.
constexpr int kKtxLines = 200;
constexpr int kKtxRconLimit = 3;  // 3 / 2 rounded down: one request a window
// One refusal teaches the pace. The tries of one more come after 60 s and after 120 s more, so at
// about 180 s, still inside a run of some 199 s; if both are refused, that makes three.
constexpr int kKtxMostRefusals = 3;
// About twice the budget of 199 s. The server's lifetime is derived from it in ktxConfigFigure().
constexpr double kKtxBoundSeconds = 400;

std::string entryFor(const peer::MvdsvServer& server) {
    return std::string(kPassword) + "@127.0.0.1:" + std::to_string(server.port());
}

// What a run printed, shortened for a note.
std::string shown(const std::string& output) {
    // Newlines become bars so that the note stays on one line. Text of exactly 160 bytes is shown
    // whole; from 161 on it is cut and ends in dots.
    constexpr std::size_t kMost = 160;
    auto text = output.substr(0, kMost);
    std::replace(text.begin(), text.end(), '\n', '|');
    return "\"" + text + (output.size() > kMost ? "...\"" : "\"");
}

// One group of the config: the comment becomes a line of its own, followed by the settings as they
// are.
struct Block {
    std::string comment;
    std::vector<std::string> settings;
};

// A server config in the style of KTX's: cvar settings in commented groups with blank lines
// between them, a fifth of the lines comments or blank. mvdsv's own settings are written
// bare; KTX's names go through `set`, which on a server without KTX just creates them, with
// one-word values (mvdsv's rcon drops the quotes, so `set` would see more words). No line
// loads a map, execs a file, kicks, quits, or touches rcon, logging or frame timing.
std::vector<std::string> ktxStyleConfig() {
    // The line count is fixed by the shape of the groups. Twelve written out here, three of maps
    // and five of modes make 20, each with a comment and eight settings: 180 lines. The title line
    // and the 19 blank lines between groups bring it to 200. A setting added to one group must be
    // taken from another, or the check at the end throws.
    std::vector<Block> blocks{
        {"// server identity",
         {"hostname \"Telvo bench | KTX-style 4on4\"", "serverinfo maxfps 77",
          "serverinfo admin bench@localhost", "serverinfo ktxmode 4on4", "sv_demofps 30",
          "floodprot 4 8 5", "set k_defmap dm3", "set k_remove_end_hurt 1"}},
        {"// match rules",
         {"set k_matchless 0", "set k_pause 1", "set k_lockmin 1", "set k_lockmax 4",
          "set k_timeout_votes 1", "set k_sayteam_to_all 0", "set k_exttime 5",
          "set k_overtime 1"}},
        {"// votes: percent of players needed",
         {"set k_allowvoteadmin 1", "set k_vp_break 51", "set k_vp_map 51", "set k_vp_pickup 51",
          "set k_vp_rpickup 51", "set k_vp_teamoverlay 51", "set k_vp_coop 51",
          "set k_vp_antilag 51"}},
        {"// weapons and items",
         {"set k_dis 1", "set k_spw 1", "set k_bzk 0", "set k_frp 0", "set k_short_gib 0",
          "set k_disallow_kfjump 0", "set k_disallow_krjump 0", "set k_dmgfrags 0"}},
        {"// powerups",
         {"set k_pow 1", "set k_pow_q 1", "set k_pow_p 1", "set k_pow_r 1", "set k_pow_s 1",
          "set k_pow_min_players 2", "set k_pow_check_time 5", "set k_pow_pickup 0"}},
        {"// message of the day and help",
         {"set k_motd_time 5", "set k_motd_lines 4", "set k_motd_ready 1", "set k_help_cmds 1",
          "set k_help_votes 1", "set k_help_rules 1", "set k_show_ready 1", "set k_show_timer 1"}},
        {"// teams and their colours",
         {"set k_team_1 red", "set k_team_1_color 4", "set k_team_2 blue", "set k_team_2_color 13",
          "set k_team_3 green", "set k_team_3_color 3", "set k_team_4 yellow",
          "set k_team_4_color 12"}},
        {"// demos and QTV",
         {"set k_demo_mintime 120", "set k_demo_autorecord 1", "set k_demo_keep 50",
          "set k_demo_name_teams 1", "set k_qtv_delay 10", "set k_qtv_chat 1", "set k_qtv_scores 1",
          "set k_qtv_mvdinfo 1"}},
        {"// countdown and breaks",
         {"set k_count 10", "set k_idletime 300", "set k_autocount 0", "set k_countdown 10",
          "set k_break_time 3", "set k_intermission 10", "set k_pause_time 300",
          "set k_overtime_time 5"}},
        {"// statistics",
         {"set k_stats 1", "set k_stats_json 0", "set k_stats_xml 1", "set k_stats_dir stats",
          "set k_stats_upload 0", "set k_stats_freq 30", "set k_stats_top 10",
          "set k_stats_weapons 1"}},
        {"// ready and join",
         {"set k_ready_min 2", "set k_join_team 1", "set k_force_team 0", "set k_autojoin 0",
          "set k_noready 0", "set k_rejoin 1", "set k_maxteams 2", "set k_minplayers 2"}},
        {"// chat and names",
         {"set k_chat_color 1", "set k_mute_all 0", "set k_sayteam_prefix 1", "set k_name_check 1",
          "set k_name_min 2", "set k_name_max 15", "set k_profanity 0", "set k_name_colors 1"}},
    };
    // The map pool, eight maps a group.
    const std::vector<std::string> maps{
        "dm1",     "dm2",  "dm3",  "dm4",    "dm5",     "dm6",    "e1m2",     "e2m1",
        "e2m2",    "e3m5", "e4m3", "ztndm1", "ztndm2",  "ztndm3", "aerowalk", "spinev2",
        "schloss", "cmt1", "cmt3", "cmt4",   "dm3hill", "skull",  "pkeg1",    "ultrav"};
    // The inner loop reads eight maps without looking at the size, so the list must hold a
    // multiple of eight; with 25 maps it would read past the end.
    for (std::size_t first = 0; first < maps.size(); first += 8) {
        Block block{
            "// map pool, maps " + std::to_string(first + 1) + " to " + std::to_string(first + 8),
            {}};
        // Numbers start at 1 and run on across the groups: i = 8, the first of the second group,
        // gives "set k_ml_9 e2m2".
        for (std::size_t i = first; i < first + 8; ++i)
            block.settings.push_back("set k_ml_" + std::to_string(i + 1) + " " + maps[i]);
        blocks.push_back(std::move(block));
    }
    // One group of rules per mode.
    struct Mode {
        const char* name;
        // The table below fills these by position, so their order must not change without it. The
        // row for 1on1 reads as time limit 10, frag limit 0, teamplay 0, dmm 3, lockmin 1 and
        // lockmax 2.
        int timelimit, fraglimit, teamplay, dmm, lockmin, lockmax;
    };
    const Mode modes[] = {{"1on1", 10, 0, 0, 3, 1, 2},
                          {"2on2", 10, 0, 2, 1, 2, 2},
                          {"4on4", 20, 0, 2, 1, 2, 4},
                          {"ffa", 15, 50, 0, 3, 1, 1},
                          {"ctf", 20, 0, 4, 3, 2, 4}};
    for (const auto& mode : modes) {
        // For the first mode the prefix is "set k_1on1_", and its first setting becomes "set
        // k_1on1_timelimit 10". Six settings come from the table and two are the same for every
        // mode, which makes the eight that the line count needs.
        const std::string prefix = std::string("set k_") + mode.name + "_";
        blocks.push_back({std::string("// ") + mode.name + " rules",
                          {prefix + "timelimit " + std::to_string(mode.timelimit),
                           prefix + "fraglimit " + std::to_string(mode.fraglimit),
                           prefix + "teamplay " + std::to_string(mode.teamplay),
                           prefix + "dmm " + std::to_string(mode.dmm),
                           prefix + "lockmin " + std::to_string(mode.lockmin),
                           prefix + "lockmax " + std::to_string(mode.lockmax),
                           prefix + "overtime 1", prefix + "spw 1"}});
    }

    std::vector<std::string> lines{"// Telvo bench: a KTX-style server config, generated"};
    for (const auto& block : blocks) {
        // Only the title line is there before the first group, so that group gets no blank line in
        // front and the others do.
        if (lines.size() > 1) lines.emplace_back();
        lines.push_back(block.comment);
        lines.insert(lines.end(), block.settings.begin(), block.settings.end());
    }
    // The budget, the row titles and the notes of (e) all speak of 200 lines, so any other length
    // stops the figure instead of giving a wrong ratio.
    if (lines.size() != kKtxLines)
        throw std::logic_error("bench: the KTX-style config has " + std::to_string(lines.size()) +
                               " lines");
    return lines;
}

std::size_t commentsAndBlanks(const std::vector<std::string>& lines) {
    // Only lines that begin with the slashes count as comments. For the config above that is the
    // title, 20 group comments and 19 blank lines: 40 of 200.
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.empty() || l.starts_with("//");
    }));
}

// One rate-limited file through telvo-rcon -f, `runs` times, each past the server's window.
struct LimitedRuns {
    // The three lists get one entry per run, in the same order; the two flags below stay true only
    // if every run was good.
    std::vector<double> seconds;
    std::vector<int> refused;
    std::vector<int> ran;
    bool allOnce = true;
    bool finished = true;
    std::string output;  // what the runs printed, when they printed anything
};

LimitedRuns runLimited(const std::string& rcon, const peer::MvdsvServer& server,
                       const std::string& file, const std::vector<std::string>& lines, int runs,
                       double boundSeconds) {
    LimitedRuns result;
    // One log reader for all the runs, made before the first of them, so that each next() below
    // goes on from the run before.
    RunLog log(server);
    for (int run = 0; run < runs; ++run) {
        // Requests of the last run may still count in the server's current window. Without the
        // wait, the first lines of this run could be refused for them, and the refusals would be
        // blamed on the wrong run.
        waitPastServerWindow();
        const auto spawned = spawnAndWait({rcon, "-f", file, entryFor(server)}, boundSeconds);
        // Read only after the client has ended, and compared with the lines of the file, not with
        // what the client says it sent.
        const auto logged = readLog(log.next(lines.size()), lines);
        result.seconds.push_back(spawned.seconds);
        result.refused.push_back(logged.refused);
        result.ran.push_back(logged.ran);
        // A single run with a lost, repeated or misplaced line makes this false for the whole
        // figure.
        result.allOnce = result.allOnce && logged.allOnce(lines.size());
        result.finished = result.finished && spawned.ok();
        // Keeps the output of the first run that printed something; later output is dropped, so
        // the note stays short.
        if (!spawned.output.empty() && result.output.empty()) result.output = spawned.output;
    }
    return result;
}

std::string runsText(const LimitedRuns& runs) {
    // The counts are copied into doubles because the lists in the notes are made by listOf(),
    // which is given doubles here; with no decimals they print as whole numbers.
    const std::vector<double> refused(runs.refused.begin(), runs.refused.end());
    return "s [" + listOf(runs.seconds, 2) + "], refusals per run (log) [" + listOf(refused, 0) +
           "]" + (runs.finished ? "" : "; SOME RUN DID NOT END WELL") +
           (runs.output.empty() ? "" : "; a run printed " + shown(runs.output));
}

// `tag` names the figure in its rows; `budgetText` says how the server's budget is counted.
void addLimitedRows(Report& report, const std::string& tag, const std::string& title,
                    const LimitedRuns& runs, int lines, double budget,
                    const std::string& budgetText, int mostRefusals) {
    // A median of 7.35 s over a budget of 7 s gives 1.05. The budget must not be 0, which would
    // happen if all the lines fitted into one window.
    const double ratio = median(runs.seconds) / budget;
    // Needs at least one run: max_element on an empty list gives its end, which must not be read.
    const int refusals = *std::max_element(runs.refused.begin(), runs.refused.end());
    // Speed alone doesn't meet the target. A client that dropped lines would be faster, so the log
    // must also show every line run once and every process must have ended well.
    report.rows.push_back({tag + " " + title + ", s", fixed(median(runs.seconds), 2),
                           fixed(budget, 2) + " (budget " + budgetText + ")", fixed(ratio, 2),
                           "<= " + fixed(kMostOverBudget, 2),
                           metText(ratio <= kMostOverBudget && runs.allOnce && runs.finished)});
    report.rows.push_back({tag + " refusals (server log), worst run", std::to_string(refusals), "-",
                           "-", "<= " + std::to_string(mostRefusals),
                           metText(refusals <= mostRefusals)});
    report.rows.push_back({tag + " lines the server ran (log), worst run", worstOf(runs.ran, lines),
                           "-", "-", "all, once, in order", metText(runs.allOnce)});
}

// The numbers come from the constants telvo-rcon itself is built with, so the note follows when
// they change. Dividing by 1000 is whole-number division: an interval of 60,000 ms prints as 60,
// one of 1,500 as 1.
std::string paceText() {
    return "a refusal whose resend " + std::to_string(rcon::kPastRateWindow.count()) +
           " ms later is run proves to be the rate limit; from then on telvo-rcon sends at most "
           "what it saw run per " +
           std::to_string(rcon::kRateWindow.count()) +
           " ms (sliding) and tries one more at most every " +
           std::to_string(rcon::kRateProbeInterval.count() / 1000) +
           " s, longer after a refused try; each run is a new process, so each learns anew";
}

Report defaultLimitFigure(const std::string& rcon) {
    progress("telvo-rcon (c): 40 lines -f to a default mvdsv (sv_rconlim 10)");
    TempFolder folder;
    const auto file = folder.file("bench.cfg");
    const auto lines = numberedLines(kDefaultLimitLines);
    writeLines(file, lines);
    peer::MvdsvOptions options;
    options.password = kPassword;
    // All the runs share this server, so its rate limit window carries over from one to the next;
    // runLimited() waits for that reason.
    peer::MvdsvServer server(options);

    const auto runs =
        runLimited(rcon, server, file, lines, kDefaultLimitRuns, kDefaultLimitBoundSeconds);
    // The first window costs no waiting, hence the minus one: 40 / 5 - 1 = 7. The division is
    // between whole numbers, so the lines must be a multiple of the requests per window: 42 lines
    // would still give 7, though they need nine windows and so 8 s.
    const double budget = (kDefaultLimitLines / kDefaultLimitPerWindow - 1) * kWindowSeconds;
    Report report;
    addLimitedRows(report, "rcon (c)", "40 lines -f, default mvdsv (sv_rconlim 10: 5/window)", runs,
                   kDefaultLimitLines, budget, "(40/5 - 1) x 1.0 s", kDefaultLimitMostRefusals);
    report.notes.push_back(
        "rcon (c): telvo-rcon -f FILE (defaults: 100 ms quiet gap, 2000 ms reply time-out) with " +
        std::to_string(kDefaultLimitLines) +
        " lines \"set telvo_bench_N N\" to mvdsv 0.35 with its defaults (sv_rconlim 10: five "
        "requests a window of just over a second, the next refused as a wrong password); "
        "budget = (40 / 5 - 1) windows x 1.0 s = 7 s: the first five go at once, the last five "
        "7 windows later; timed from spawn to exit; " +
        std::to_string(kDefaultLimitRuns) + " runs on one server, each " +
        std::to_string(kPastServerWindow.count()) + " ms after the last; " + runsText(runs) + "; " +
        paceText());
    return report;
}

Report unlimitedFigure(const std::string& rcon, const std::string& lockstep) {
    progress("telvo-rcon (d): 20,000 lines -f to mvdsv, sv_rconlim 0, against lock-step");
    TempFolder folder;
    const auto file = folder.file("bench.cfg");
    const auto warmUp = folder.file("warm-up.cfg");
    const auto lines = numberedLines(kUnlimitedLines);
    writeLines(file, lines);
    writeLines(warmUp, numberedLines(kWarmUpLines));
    peer::MvdsvOptions options;
    options.password = kPassword;
    // Takes the rate limit out of the picture, so that this figure compares the two clients and
    // not their waiting.
    options.rconLimit = 0;
    // One server has to last through two warm-ups and 14 counted runs. That leaves about 21 s for
    // each counted run, so more pairs or more lines may need a longer lifetime.
    options.lifetime = std::chrono::seconds(300);
    peer::MvdsvServer server(options);
    // The lock-step client doesn't wait for late datagrams after its last reply: neither
    // does telvo-rcon here.
    const std::vector<std::string> telvoArgs{rcon, "--quiet", "0", "-f", file, entryFor(server)};

    // Page cache and the server's first requests: not counted.
    spawnAndWait({rcon, "--quiet", "0", "-f", warmUp, entryFor(server)}, kUnlimitedBoundSeconds);
    runLockstep(lockstep, server.port(), kPassword, warmUp);
    // Made after both warm-ups, so that their lines stay out of the first counted run.
    RunLog log(server);

    std::vector<double> telvoRate, baseRate, pairRatio, baseOwnRate, telvoCpu, baseCpu;
    std::vector<int> telvoRan, baseRan;
    bool allOnce = true, finished = true;
    int refusals = 0;
    std::string output;
    // One counted run of telvo-rcon. It adds exactly one value to each of its lists, which the
    // loop of pairs relies on when it reads the last ones.
    const auto telvoRun = [&] {
        const auto run = spawnAndWait(telvoArgs, kUnlimitedBoundSeconds);
        const auto logged = readLog(log.next(lines.size()), lines);
        finished = finished && run.ok();
        if (!run.output.empty() && output.empty()) output = run.output;
        telvoRan.push_back(logged.ran);
        allOnce = allOnce && logged.allOnce(lines.size());
        refusals += logged.refused;
        // Spawn and exit are part of the time: 20,000 lines in 0.5 s are 40,000 lines a second.
        telvoRate.push_back(kUnlimitedLines / run.seconds);
        // Microseconds of CPU per line: 0.2 s for 20,000 lines is 10.
        telvoCpu.push_back(run.cpuSeconds / kUnlimitedLines * 1e6);
    };
    const auto baseRun = [&] {
        const auto run = runLockstep(lockstep, server.port(), kPassword, file);
        const auto logged = readLog(log.next(lines.size()), lines);
        // The baseline counts its own replies, so a run that ended normally but got fewer than
        // 20,000 answers is treated as failed too.
        finished = finished && run.finished && run.answered == kUnlimitedLines;
        baseRan.push_back(logged.ran);
        allOnce = allOnce && logged.allOnce(lines.size());
        refusals += logged.refused;
        // The comparison uses the time from spawn to exit, as for telvo-rcon. The client's own
        // clock, which leaves out its start-up, goes only into the note.
        baseRate.push_back(kUnlimitedLines / run.wallSeconds);
        baseOwnRate.push_back(kUnlimitedLines / run.seconds);
        baseCpu.push_back(run.cpuSeconds / kUnlimitedLines * 1e6);
    };
    for (int pair = 0; pair < kUnlimitedPairs; ++pair) {
        // Alternate who goes first, so neither always meets the other's leftovers.
        if (pair % 2 == 0) telvoRun();
        baseRun();
        if (pair % 2 == 1) telvoRun();
        // Whichever went first, each has run once in this round, so the last values of both lists
        // belong to this pair.
        pairRatio.push_back(telvoRate.back() / baseRate.back());
    }

    // Covers both programs: a line lost or refused in a baseline run also misses the target, since
    // its rate could then not be compared.
    const bool allRan = allOnce && refusals == 0;
    // The ratio of the medians, which can differ from the median of the pair ratios in the note.
    // With rates of 10, 20 and 30 against 10, 10 and 60, this gives 20 / 10 = 2, while the pairs
    // give 1, 2 and 0.5, with a median of 1.
    const double ratio = median(telvoRate) / median(baseRate);
    Report report;
    // A rate, so here more is better and the target is a lower bound, unlike the times of the
    // other figures.
    report.rows.push_back({"rcon (d) 20,000 lines -f to mvdsv, sv_rconlim 0, lines/s",
                           grouped(median(telvoRate)), grouped(median(baseRate)), fixed(ratio, 2),
                           ">= " + fixed(kLeastUnlimitedRatio, 2),
                           metText(ratio >= kLeastUnlimitedRatio && allRan && finished)});
    report.rows.push_back({"rcon (d) lines the server ran (log), worst run",
                           worstOf(telvoRan, kUnlimitedLines), worstOf(baseRan, kUnlimitedLines),
                           "-", "all, once, in order", metText(allRan)});
    report.notes.push_back(
        "rcon (d): " + grouped(kUnlimitedLines) +
        " lines \"set telvo_bench_N N\" to one mvdsv 0.35 on 127.0.0.1 (sv_rconlim 0, hashed "
        "rcon); Telvo = telvo-rcon --quiet 0 -f FILE SERVER (no wait for late datagrams after "
        "the last reply, as the baseline has none); baseline = bench/lockstep_client (hashed "
        "request, poll() for the first reply datagram, next line); both child processes timed "
        "from spawn to exit; " +
        std::to_string(kUnlimitedPairs) + " interleaved pairs after a " + grouped(kWarmUpLines) +
        "-line warm-up of each; lines/s Telvo [" + listOf(telvoRate, 0) + "] baseline [" +
        listOf(baseRate, 0) + "] (by its own clock around its loop [" + listOf(baseOwnRate, 0) +
        "]); pair ratios [" + listOf(pairRatio, 2) + "] (median " + fixed(median(pairRatio), 2) +
        "); CPU us/line (user+system) Telvo " + fixed(median(telvoCpu), 1) + ", baseline " +
        fixed(median(baseCpu), 1) + "; the log is read after each run, " +
        std::to_string(refusals) + " refusals" + (finished ? "" : "; SOME RUN DID NOT END WELL") +
        (output.empty() ? "" : "; telvo-rcon printed " + shown(output)));
    return report;
}

Report ktxConfigFigure(const std::string& rcon) {
    progress("telvo-rcon (e): a KTX-style 200-line config -f to mvdsv, sv_rconlim 3 (~3.5 min)");
    TempFolder folder;
    const auto file = folder.file("ktx-style.cfg");
    const auto lines = ktxStyleConfig();
    writeLines(file, lines);
    peer::MvdsvOptions options;
    options.password = kPassword;
    options.rconLimit = kKtxRconLimit;
    // 400 + 60 = 460 s. The server is given more time than the client's bound, so that a slow run
    // doesn't lose its server before the bound is reached.
    options.lifetime = std::chrono::seconds(static_cast<int>(kKtxBoundSeconds) + 60);
    peer::MvdsvServer server(options);

    // With a single run, the median and the worst run in the rows are both that run.
    const auto runs = runLimited(rcon, server, file, lines, 1, kKtxBoundSeconds);
    // One request a window: the first line goes at once and the other 199 each wait for a window,
    // so 199 s. Comments and blank lines count in full because they are sent as requests too.
    const double budget = (kKtxLines - 1) * kWindowSeconds;
    Report report;
    addLimitedRows(report, "rcon (e)", "KTX-style 200-line config -f, sv_rconlim 3 (1/window)",
                   runs, kKtxLines, budget, "(200 - 1) x 1.0 s", kKtxMostRefusals);
    report.notes.push_back(
        "rcon (e): telvo-rcon -f FILE (defaults) with a generated KTX-style config of " +
        std::to_string(kKtxLines) + " lines (cvar settings in commented groups, " +
        std::to_string(commentsAndBlanks(lines)) +
        " of them comments or blank; a comment or blank line is still a request, run as an "
        "empty command) to mvdsv 0.35 with sv_rconlim 3: 3 / 2 rounded down = one request a "
        "window of just over a second; budget = (200 - 1) windows x 1.0 s = 199 s: the first "
        "line goes at once, each later one a window after the one before; timed from spawn to "
        "exit; one run; " +
        runsText(runs) + "; " + paceText() +
        "; the target of 3 refusals is the one that teaches the pace and the refused tries of "
        "one more after 60 s and after 120 s more");
    return report;
}

#endif  // TELVO_BENCH_MVDSV

// Gives each wanted figure its row even when nothing ran. It is also compiled without the fixture,
// where the constants above don't exist, so the bounds are written out here and must be kept equal
// to kMostOverBudget and kLeastUnlimitedRatio by hand.
Report skipped(const std::string& figures, const std::string& why) {
    Report report;
    if (figures.find('c') != std::string::npos)
        report.rows.push_back({"rcon (c) 40 lines -f, default mvdsv (sv_rconlim 10: 5/window), s",
                               "skipped", "-", "-", "<= 1.10", "-"});
    if (figures.find('d') != std::string::npos)
        report.rows.push_back({"rcon (d) 20,000 lines -f to mvdsv, sv_rconlim 0, lines/s",
                               "skipped", "-", "-", ">= 0.95", "-"});
    if (figures.find('e') != std::string::npos)
        report.rows.push_back({"rcon (e) KTX-style 200-line config -f, sv_rconlim 3 (1/window), s",
                               "skipped", "-", "-", "<= 1.10", "-"});
    report.notes.push_back("rcon (" + figures + "): skipped: " + why);
    return report;
}

}  // namespace

Report figureRconToMvdsv(const std::string& rcon, const std::string& figures) {
#ifdef TELVO_BENCH_MVDSV
    // Both checks come before any figure starts, so a missing program gives a row and a reason
    // rather than an error halfway through.
    if (!peer::MvdsvServer::installed())
        return skipped(figures, std::string(peer::MvdsvServer::kBinary) +
                                    " is missing (apt-get install mvdsv, or tools/build.sh bench)");
    const auto lockstep = besideThisProgram("lockstep_client");
    const bool wantsLockstep = figures.find('d') != std::string::npos;
    // The client is needed by (d) alone, but when it is wanted and can't be run, all the figures
    // asked for are skipped together: "cde" gives three skipped rows and one note.
    if (wantsLockstep && ::access(lockstep.c_str(), X_OK) != 0)
        return skipped(figures, lockstep + " is not built");
    Report report;
    // The order here is fixed, whatever the order of the letters, and keeps the run of several
    // minutes for last.
    if (figures.find('c') != std::string::npos) report.add(defaultLimitFigure(rcon));
    if (wantsLockstep) report.add(unlimitedFigure(rcon, lockstep));
    if (figures.find('e') != std::string::npos) report.add(ktxConfigFigure(rcon));
    return report;
#else
    // No server is started in this build, but the table still shows a row for each figure asked
    // for.
    return skipped(figures,
                   "built without the mvdsv fixture (python3 was not found at configure time)");
#endif
}

}  // namespace bench
