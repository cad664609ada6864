// Figure 1: a config file sent through the real File.. path, against a bare sendto() loop.
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "files/textlines.hpp"
#include "main/frmmain.hpp"
#include "rcon/request.hpp"

namespace bench {
namespace {

constexpr int kLines = 100000;
constexpr int kRuns = 11;
const char* const kPassword = "secret";

// Takes the address in host byte order and leaves the port at 0, so the kernel picks a free one.
// The socket doesn't block: a send that finds no room fails at once instead of waiting.
int udpSocket(in_addr_t address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("bench: can't bind a UDP socket");
    return fd;
}

// Reads back the port the kernel chose at bind, in network byte order, ready to be used as a
// sendto() destination.
sockaddr_in boundAddress(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

// The sink is left to drop what doesn't fit; emptied before every run so that each
// run meets the same queue-then-drop path in the kernel.
void drain(int fd) {
    char buffer[2048];
    // An empty datagram returns 0, so only a negative result, from an empty queue, ends the loop.
    // A datagram longer than the buffer is cut but still leaves the queue whole.
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

// This thread's user and system CPU time, seconds: where a run's time went.
struct CpuTimes {
    double user;
    double system;
};
CpuTimes threadCpu() {
    rusage usage{};
    // Counts the calling thread alone, so work done on other threads is not in these figures.
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

struct BaselineResult {
    double seconds;
    long sent;
};

// What any sender of the file has to do: read each line, build its request, sendto().
BaselineResult baselineRun(const std::string& path, const sockaddr_in& sink) {
    // The socket is made before the clock starts, while opening the file falls inside the measured
    // time.
    const int fd = udpSocket(INADDR_ANY);
    long sent = 0;
    const auto start = Clock::now();
    files::TextLineReader reader(path);
    std::string line;
    while (reader.next(line)) {
        const auto request = rcon::buildRequest(kPassword, line);
        // Counts a line only when its whole request was accepted for sending; a failed send is not
        // tried again, and the loop goes on with the next line.
        if (::sendto(fd, request.data(), request.size(), 0,
                     reinterpret_cast<const sockaddr*>(&sink),
                     sizeof sink) == static_cast<ssize_t>(request.size()))
            ++sent;
    }
    const double seconds = secondsSince(start);
    ::close(fd);
    return {seconds, sent};
}

}  // namespace

Report figureConfigSend() {
    progress("1 config file send");
    QTemporaryDir dir;
    const auto path = dir.filePath(QStringLiteral("commands.cfg")).toStdString();
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) throw std::runtime_error("bench: can't write the command file");
        for (int i = 1; i <= kLines; ++i) std::fprintf(file, "echo line %d\n", i);
        // Closing flushes the text, so the senders find the whole file when the runs begin.
        std::fclose(file);
    }

    const int sink = udpSocket(INADDR_LOOPBACK);
    const auto sinkAddress = boundAddress(sink);

    BenchServices services;
    NoLookups resolver;
    TfrmMain window(services, resolver);
    window.show();
    settle();
    window.cboServer->setEditText(
        QStringLiteral("%1@127.0.0.1:%2").arg(kPassword).arg(ntohs(sinkAddress.sin_port)));
    services.configFile = QString::fromStdString(path);

    std::vector<double> telvoUser, telvoSystem, baseUser, baseSystem;
    const auto cpuSince = [](const CpuTimes& before, std::vector<double>& user,
                             std::vector<double>& system) {
        const auto after = threadCpu();
        // Seconds per run become microseconds per line: 0.25 s over 100000 lines is 2.5.
        user.push_back((after.user - before.user) / kLines * 1e6);
        system.push_back((after.system - before.system) / kLines * 1e6);
    };
    const auto telvoRun = [&] {
        // Emptying the sink comes before both readings, so its cost is not charged to the sender.
        drain(sink);
        const auto cpu = threadCpu();
        const auto start = Clock::now();
        // click() returns after the slots connected directly to it have run, so the time covers
        // what they do before returning, not work left for the event loop.
        window.cmdFile->click();
        const double seconds = secondsSince(start);
        cpuSince(cpu, telvoUser, telvoSystem);
        return seconds;
    };
    const auto baseRun = [&] {
        drain(sink);
        const auto cpu = threadCpu();
        const auto result = baselineRun(path, sinkAddress);
        cpuSince(cpu, baseUser, baseSystem);
        return result;
    };

    // Warm-up (page cache, first-use allocations), not counted.
    telvoRun();
    baseRun();
    // The warm-up runs have already stored their CPU times through cpuSince, so these lists must
    // be emptied; their wall times were simply not kept.
    telvoUser.clear();
    telvoSystem.clear();
    baseUser.clear();
    baseSystem.clear();
    std::vector<double> telvo, base;
    // Starts at the full count and keeps the lowest of the counted runs, so a single failed send
    // in one of them is enough to add the remark to the note.
    long baseSent = kLines;
    for (int run = 0; run < kRuns; ++run) {
        // Alternate who goes first, so neither always follows the other's leftovers.
        if (run % 2 == 0) telvo.push_back(telvoRun());
        const auto b = baseRun();
        base.push_back(b.seconds);
        baseSent = std::min(baseSent, b.sent);
        if (run % 2 == 1) telvo.push_back(telvoRun());
    }
    drain(sink);
    ::close(sink);

    // The window and its services live through all runs, warm-up included, so an error box or
    // message from any of them fails the figure. A last destination must also exist, or a window
    // that sent nothing would look very fast.
    const bool clean = services.errors.isEmpty() && services.messages.isEmpty() &&
                       window.nmudp.lastDestination().has_value();
    // Median times of 0.25 s for Telvo and 0.2 s for the baseline give 400000 and 500000 lines/s,
    // a ratio of 0.8, which just meets the target.
    const double telvoRate = kLines / median(telvo);
    const double baseRate = kLines / median(base);
    const double ratio = telvoRate / baseRate;

    Report report;
    // The target is tested on the unrounded ratio, so 0.796 is shown as 0.80 and still counts as
    // not met.
    report.rows.push_back({"1 config file send, lines/s", grouped(telvoRate), grouped(baseRate),
                           fixed(ratio, 2), ">= 0.80", metText(clean && ratio >= 0.8)});
    report.notes.push_back("1: " + std::to_string(kLines) +
                           "-line file via File.. (cmdFile->click(), the dialog stand-in answers "
                           "the path) vs a loop of TextLineReader + rcon::buildRequest + sendto() "
                           "on one socket, same sink on 127.0.0.1 (left to drop); median of " +
                           std::to_string(kRuns) + " interleaved runs; run seconds Telvo [" +
                           listOf(telvo, 3) + "] baseline [" + listOf(base, 3) +
                           "]; CPU us/line user+system (getrusage, median): Telvo " +
                           fixed(median(telvoUser), 2) + "+" + fixed(median(telvoSystem), 2) +
                           ", baseline " + fixed(median(baseUser), 2) + "+" +
                           fixed(median(baseSystem), 2) +
                           (baseSent == kLines ? "" : "; baseline sendto failures seen") +
                           (clean ? "" : "; Telvo reported an error box"));
    return report;
}

}  // namespace bench
