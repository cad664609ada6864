// Figure 8: completion's names, bounded and by prefix.
//   8a: a server that answers "cvarlist sv*" with 240,000 names (about 3,100 datagrams, sent
//       as fast as loopback takes them): what the window's memory grows by, how long the next
//       command then takes to be answered, how many names are kept.
//   8b: the popup's delay after a prefix not asked before, on a real mvdsv at its default
//       rate limit, against one round trip of a command in the same window.
#include <QAbstractItemView>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/frmmain.hpp"
#include "rcon/names.hpp"
#include "tools/fakeqw/fake_server.hpp"

#ifdef TELVO_BENCH_MVDSV
#include "bench/mvdsv_runs.hpp"
#endif

namespace bench {
namespace {

constexpr int kFloodNames = 240000;
// As mvdsv fills its datagrams.
constexpr std::size_t kFloodDatagramText = 1380;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A server on 127.0.0.1 that answers the status query, cmdlist and echo as any server does,
// and any cvarlist with a flood of names.
class NameFlood {
  public:
    NameFlood() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("the flood server has no socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~NameFlood() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    bool flooded() const { return flooded_; }
    int datagramsSent() const { return sent_; }

  private:
    void serve() {
        std::string room(65536, '\0');
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const auto got = ::recvfrom(fd_, room.data(), room.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &size);
            if (got <= 0) continue;
            const std::string_view datagram(room.data(), static_cast<std::size_t>(got));
            if (datagram.substr(4).starts_with("status")) {
                reply(from, "\\*version\\flood 1.0\\hostname\\flood\n");
                continue;
            }
            const auto request = fakeqw::parseRequest(datagram);
            if (!request) continue;
            if (request->command == "cmdlist")
                reply(from, "List of commands:\necho\nstatus\n------------\n2/2 commands\n");
            else if (request->command.starts_with("cvarlist"))
                flood(from);
            else if (request->command.starts_with("echo "))
                reply(from, request->command.substr(5) + "\n");
            else
                reply(from, "");
        }
    }
    void reply(const sockaddr_in& to, const std::string& text) {
        const auto bytes = fakeqw::printDatagram(text);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        ++sent_;
    }
    void flood(const sockaddr_in& to) {
        std::string text = "List of cvars:\n";
        char line[64];
        for (int i = 0; i < kFloodNames; ++i) {
            std::snprintf(line, sizeof line, "  sv_flood%06d %d\n", i, i % 1000);
            if (text.size() + std::strlen(line) > kFloodDatagramText) {
                reply(to, text);
                text.clear();
                // Loopback takes a datagram in microseconds; a breath every hundred keeps the
                // window's socket from dropping most of them, so the window reads the flood.
                if (sent_ % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            text += line;
        }
        reply(to, text + "------------\n" + std::to_string(kFloodNames) + " variables\n");
        flooded_ = true;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flooded_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

int namesOffered(TfrmMain& window, const std::string& hostPort, const QString& word) {
    window.txtCommand->setText(word);
    window.txtCommand->setCursorPosition(static_cast<int>(word.size()));
    const int found = window.completion()->lookUp(hostPort);
    window.txtCommand->clear();
    return found;
}

Report floodFigure() {
    progress("8a a flood of 240,000 names");
    NameFlood server;
    BenchServices services;
    NoLookups resolver;
    TfrmMain window(services, resolver);
    window.show();
    // Typed in the box that has the keyboard, as a user types: the popup follows the names.
    window.activateWindow();
    const bool active = QTest::qWaitForWindowActive(&window);
    const auto hostPort = "127.0.0.1:" + std::to_string(server.port());
    window.cboServer->setEditText(QString::fromStdString("secret@" + hostPort));
    window.SendCommand("echo warm");
    spinUntil([&] { return window.mmoOutput->lines().contains("warm"); }, 5);
    settle(200);
    const auto before = residentBytes();
    const auto cpuBefore = cpuSeconds();

    window.txtCommand->setFocus();
    const auto typed = Clock::now();
    QTest::keyClicks(window.txtCommand, "sv");
    const bool flooded = spinUntil([&] { return server.flooded(); }, 120);
    const double floodSeconds = secondsSince(typed);
    // The next command, typed the moment the server is done.
    const auto sent = Clock::now();
    window.completion()->closePopup();
    window.SendCommand("echo after");
    spinUntil([&] { return !window.exchange().hasQueued(); }, 30);
    const double drainedMs = secondsSince(sent) * 1e3;
    const bool answered =
        spinUntil([&] { return window.mmoOutput->lines().contains("after"); }, 30);
    const double answerMs = secondsSince(sent) * 1e3;
    spinUntil([&] { return window.settled(); }, 30);
    settle(200);
    const auto after = residentBytes();
    const double cpu = cpuSeconds() - cpuBefore;
    const int kept = namesOffered(window, hostPort, QStringLiteral("sv_flood"));

    const double growthMB = (static_cast<double>(after) - static_cast<double>(before)) / 1e6;
    Report report;
    report.rows.push_back({"8a flood of 240,000 names: RSS growth, MB", fixed(growthMB, 1), "-",
                           "-", "<= 40", metText(flooded && growthMB <= 40)});
    report.rows.push_back({"8a flood: the next command answered in, ms", fixed(answerMs, 1), "-",
                           "-", "<= 1000", metText(answered && answerMs <= 1000)});
    report.rows.push_back({"8a flood: names kept", std::to_string(kept), "-", "-", "<= 20,000",
                           metText(kept <= static_cast<int>(rcon::kMaxServerNames))});
    report.notes.push_back(
        "8a: a server on 127.0.0.1 answers \"cvarlist sv*\" (asked as \"sv\" is typed) with " +
        grouped(kFloodNames) + " names in " + grouped(server.datagramsSent()) +
        " datagrams of up to 1,380 bytes, a millisecond's pause every hundred; it took " +
        fixed(floodSeconds, 2) + " s; RSS (/proc/self/statm) from after a first command to " +
        "after the window settled; the next command is sent the moment the server is done, "
        "timed to its line in the pane (the datagrams read but not yet handled were all handled " +
        fixed(drainedMs, 1) + " ms after it was sent); the window used " + fixed(cpu, 2) +
        " s of CPU from the first key to settled" +
        (flooded && answered && active ? "" : "; THE RUN DID NOT FINISH"));
    return report;
}

#ifdef TELVO_BENCH_MVDSV

constexpr int kPopupRuns = 5;

bool offers(TfrmMain& window, const QString& name) {
    auto* popup = window.completion()->completer()->popup();
    if (!popup->isVisible()) return false;
    for (int row = 0; row < popup->model()->rowCount(); ++row)
        if (popup->model()->index(row, 0).data().toString() == name) return true;
    return false;
}

Report popupFigure() {
    progress("8b the popup after a new prefix, on mvdsv");
    peer::MvdsvOptions options;
    options.password = "telvo_bench_pw";
    peer::MvdsvServer server(options);
    const auto entry = options.password + "@127.0.0.1:" + std::to_string(server.port());
    std::vector<double> popup, roundTrip, shown;
    bool finished = true;
    for (int run = 0; run < kPopupRuns; ++run) {
        waitPastServerWindow();
        BenchServices services;
        NoLookups resolver;
        TfrmMain window(services, resolver);
        window.show();
        // The popup opens only for the box that has the keyboard.
        window.activateWindow();
        finished = QTest::qWaitForWindowActive(&window) && finished;
        window.cboServer->setEditText(QString::fromStdString(entry));
        window.txtCommand->setFocus();
        // The commands and a first prefix: the server is known and its lists begun.
        QTest::keyClicks(window.txtCommand, "x");
        finished = spinUntil([&] { return window.settled(); }, 10) && finished;
        window.completion()->closePopup();
        window.txtCommand->clear();
        waitPastServerWindow();
        const auto echoed = Clock::now();
        // The same request as a command: its round trip, to its first line in the pane.
        window.SendCommand("cvarlist sv*");
        finished =
            spinUntil([&] { return window.mmoOutput->lines().contains("List of cvars:"); }, 5) &&
            finished;
        roundTrip.push_back(secondsSince(echoed) * 1e3);
        spinUntil([&] { return window.settled(); }, 5);
        waitPastServerWindow();
        window.txtCommand->setFocus();
        QTest::keyClicks(window.txtCommand, "s");
        const auto typed = Clock::now();
        QTest::keyClicks(window.txtCommand, "v");
        finished =
            spinUntil([&] { return offers(window, QStringLiteral("sv_gravity")); }, 5) && finished;
        popup.push_back(secondsSince(typed) * 1e3);
        window.completion()->closePopup();
        // The same popup for names known already: what showing it costs without the server.
        window.txtCommand->clear();
        settle(100);
        QTest::keyClicks(window.txtCommand, "s");
        // Shut, as "sv" found it before its names came: the popup is mapped anew.
        window.completion()->closePopup();
        settle(50);
        const auto again = Clock::now();
        QTest::keyClicks(window.txtCommand, "v");
        finished =
            spinUntil([&] { return offers(window, QStringLiteral("sv_gravity")); }, 5) && finished;
        shown.push_back(secondsSince(again) * 1e3);
        window.completion()->closePopup();
    }
    // mvdsv's pace is no wait here: each request comes past its rate window.
    const double expected = median(roundTrip) + median(shown);
    const double ratio = median(popup) / expected;
    Report report;
    report.rows.push_back({"8b popup after a new prefix on mvdsv, ms", fixed(median(popup), 2),
                           fixed(expected, 2) + " (a round trip + the popup's show)",
                           fixed(ratio, 2), "<= 1.50", metText(finished && ratio <= 1.5)});
    report.notes.push_back(
        "8b: mvdsv 0.35 at its default sv_rconlim 10 on 127.0.0.1; a new window per run, its "
        "commands and \"cvarlist x*\" asked first; past the server's rate window, "
        "\"cvarlist sv*\" sent as a command and timed to its first line in the pane (the round "
        "trip), then past the window again \"s\" (never asked: "
        "spectator_password) and \"v\": the clock runs from the \"v\" until the popup offers "
        "sv_gravity (\"cvarlist sv*\" is asked then, answered in two datagrams, the popup "
        "shown at the first); the popup's show alone (mapped anew, as for \"sv\" the first time) "
        "is timed the "
        "same way for names known already; ms popup [" +
        listOf(popup, 2) + "] round trip [" + listOf(roundTrip, 2) + "] show [" + listOf(shown, 2) +
        "]" + (finished ? "" : "; SOME RUN DID NOT FINISH"));
    return report;
}

#endif  // TELVO_BENCH_MVDSV

}  // namespace

Report figureNames() {
    Report report = floodFigure();
#ifdef TELVO_BENCH_MVDSV
    if (peer::MvdsvServer::installed())
        report.add(popupFigure());
    else
        report.notes.push_back("8b: skipped: mvdsv is missing");
#else
    report.notes.push_back("8b: skipped: built without the mvdsv fixture");
#endif
    return report;
}

}  // namespace bench
