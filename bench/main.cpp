// telvo_bench: prints figure | Telvo | baseline | ratio | target | met.
//   telvo_bench [--telvo PATH --bare PATH] [--only 1,2,3,4,5,6,7,8]
//   telvo_bench --memory-child telvo|bare-undo-off|bare-stock   (used by figure 3 itself)
// Run it through bench/run.sh, which gives it a private Xvfb and Qt's xcb platform.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    bench::BenchApp application(argc, argv);
    // The same names, faces and icon as telvo, so the panes get the fonts they get there.
    setUpApplication();
    if (args.size() == 2 && args[0] == "--memory-child") return bench::memoryChild(args[1]);

    std::string telvo, bare, only = "1,2,3,4,5,6,7,8";
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--telvo")
            telvo = args[i + 1];
        else if (args[i] == "--bare")
            bare = args[i + 1];
        else if (args[i] == "--only")
            only = args[i + 1];
    }
    const auto wanted = [&](char figure) { return only.find(figure) != std::string::npos; };

    // Other jobs on the machine move every timing; the load is noted so a run can be judged.
    const auto load = [] {
        std::ifstream file("/proc/loadavg");
        std::string one, five;
        file >> one >> five;
        return one + " (1 min), " + five + " (5 min)";
    };
    const auto loadBefore = load();
    bench::Report report;
    try {
        if (wanted('1')) report.add(bench::figureFileToMvdsv());
        if (wanted('2')) report.add(bench::figureReplyIntake());
        if (wanted('3')) {
            report.add(bench::figureGrowth());
            report.add(bench::figureMemory());
        }
        if (wanted('4')) report.add(bench::figureStartup(telvo, bare));
        if (wanted('5')) report.add(bench::figureBurst());
        if (wanted('6')) report.add(bench::figureFlood());
        if (wanted('7')) report.add(bench::figureCompletion());
        if (wanted('8')) report.add(bench::figureNames());
    } catch (const std::exception& error) {
        bench::printReport(report);
        std::fprintf(stderr, "telvo_bench: %s\n", error.what());
        return 1;
    }
    report.notes.push_back("load average before: " + loadBefore + "; after: " + load() + "; " +
                           std::to_string(std::thread::hardware_concurrency()) + " CPUs");
    bench::printReport(report);
    return 0;
}
