// Figure 2: reply datagrams through the window's own path (transport, the exchange's intake,
// AppendLines, the pane), against a bare QPlainTextEdit fed by a plain QUdpSocket loop.
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/frmmain.hpp"
#include "rcon/reply.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace bench {
namespace {

// Times how fast lines sent as UDP replies reach a text pane, through the window's whole receiving
// path and through a minimal QUdpSocket loop feeding a bare edit. One loopback socket plays the
// server for both. The window must address it first, which reveals where to send, and have its
// request answered before anything is timed. Datagrams are queued first; then the event loop turns
// until the document holds the expected lines. A second comparison runs coloured text through the
// window's pane with the readable option on and off.
constexpr std::size_t kDatagrams = 1000;
constexpr std::size_t kLinesPer = 50;
constexpr int kRuns = 9;
// As much room as Telvo's own socket asks for, so neither side drops what is queued.
constexpr int kReceiveBufferBytes = 16 * 1024 * 1024;
// What one ~2.4 kB datagram takes of a receive buffer, with room to spare.
constexpr std::size_t kQueuedBytesPerDatagram = 6000;

// Doesn't turn the event loop, so the datagrams pile up in the receiver's kernel buffer and none
// is read before the clock starts.
void sendAll(int fd, const std::vector<std::string>& datagrams, const sockaddr_in& to) {
    for (const auto& d : datagrams)
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// One datagram from the window, with where it came from; the window's loop turns meanwhile.
std::string receiveFrom(int server, sockaddr_in& from) {
    // The window runs on this same thread, so a blocking receive would keep it from sending. A
    // poll with timeout 0 only looks, and spinUntil gives the window its turns in between.
    const auto ready = [server] {
        pollfd waiting{server, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    };
    if (!spinUntil(ready, 5)) throw std::runtime_error("bench: the window sent nothing");
    std::string bytes(2048, '\0');
    socklen_t fromLength = sizeof from;
    const auto got = ::recvfrom(server, bytes.data(), bytes.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got <= 0) throw std::runtime_error("bench: can't read the window's datagram");
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

void sendTo(int server, std::string_view bytes, const sockaddr_in& to) {
    ::sendto(server, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

// Port and address are stored in network byte order. Binding to port 0 lets the system pick a free
// port.
sockaddr_in loopbackTo(quint16 port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

}  // namespace

Report figureReplyIntake() {
    progress("2 reply intake");
    // Our stand-in server: takes the window's request, answers from the address it was sent to.
    const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto serverAddress = loopbackTo(0);
    socklen_t length = sizeof serverAddress;
    // The tests stop at the first failure, so an invalid socket is never bound. getsockname then
    // replaces port 0 with the port the system picked, which the window is pointed at below.
    if (server < 0 ||
        ::bind(server, reinterpret_cast<const sockaddr*>(&serverAddress), sizeof serverAddress) ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &length))
        throw std::runtime_error("bench: can't bind the reply server");
    const int sendBuffer = 8 << 20;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);

    BenchServices services;
    NoLookups resolver;
    TfrmMain window(services, resolver);
    window.show();
    window.cboServer->setEditText(
        QStringLiteral("secret@127.0.0.1:%1").arg(ntohs(serverAddress.sin_port)));
    window.SendCommand("status");
    // The request is answered (and the status query, should the exchange ask it), so that
    // the timed datagrams all take the path of datagrams that answer nothing asked
    // (Exchange::receive -> deliverNext -> AppendLines -> OutputPane::appendLines).
    sockaddr_in telvoAddress{};
    // This fills in the address of the window's own socket. Later datagrams go there from this
    // same server socket, so to the window they come from the server it addressed.
    auto first = receiveFrom(server, telvoAddress);
    // A status query may come ahead of the command. It gets a version line for an answer, and the
    // next datagram must then be the command itself.
    if (first == rcon::kStatusQuery) {
        sendTo(server, fakeqw::printDatagram("\\*version\\MVDSV 0.35\n"), telvoAddress);
        first = receiveFrom(server, telvoAddress);
    }
    if (!first.starts_with("\xFF\xFF\xFF\xFFrcon "))
        throw std::runtime_error("bench: the window's request never arrived");
    sendTo(server, fakeqw::printDatagram("ready\n"), telvoAddress);
    if (!spinUntil([&] { return window.settled(); }, 5))
        throw std::runtime_error("bench: the window's request was not answered");

    QPlainTextEdit bare;
    tuneLikePane(bare, *window.mmoOutput, false);
    bare.show();
    // Declared after the edit and so destroyed before it: the handler below holds both by
    // reference and must not run once the edit is gone.
    QUdpSocket bareSocket;
    bareSocket.bind(QHostAddress::AnyIPv4, 0);
    const int bareFd = static_cast<int>(bareSocket.socketDescriptor());
    // SO_RCVBUFFORCE can go past the system's limit but needs a privilege. Without it the plain
    // option is used, which the kernel cuts to its limit without reporting an error.
    if (::setsockopt(bareFd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes) != 0)
        ::setsockopt(bareFd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes);
    QObject::connect(&bareSocket, &QUdpSocket::readyRead, [&] {
        // Reads until nothing is pending, because Qt doesn't emit readyRead for the next datagram
        // while one is left unread.
        while (bareSocket.hasPendingDatagrams()) {
            const auto datagram = bareSocket.receiveDatagram();
            const auto bytes = datagram.data();
            const auto reply =
                rcon::replyToLines({bytes.constData(), static_cast<std::size_t>(bytes.size())});
            // Appending an empty text would still add a block and upset the count.
            if (reply.lines.empty()) continue;
            qsizetype size = 0;
            for (const auto line : reply.lines) size += static_cast<qsizetype>(line.size()) + 1;
            QString text;
            text.reserve(size);
            for (std::size_t i = 0; i < reply.lines.size(); ++i) {
                // 50 lines take 49 newlines and make 50 blocks; a newline at the end would add a
                // 51st, empty one.
                if (i > 0) text += QLatin1Char('\n');
                text += QLatin1String(reply.lines[i].data(),
                                      static_cast<qsizetype>(reply.lines[i].size()));
            }
            bare.appendPlainText(text);
            bare.moveCursor(QTextCursor::End);
        }
    });
    settle();

    // Only as many datagrams as the receive buffer holds (it is smaller without the
    // privilege to force it): a drop would be a broken measurement, not a slow one.
    int receiveBuffer = 0;
    socklen_t optionLength = sizeof receiveBuffer;
    ::getsockopt(bareFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &optionLength);
    // Linux reports twice the size that was set. 16 MiB granted reads as 33,554,432, which over
    // 6,000 is 5,592 and is clamped to 1,000 datagrams. A reading of 425,984 gives 70 datagrams,
    // or 3,500 lines.
    const std::size_t count = std::clamp<std::size_t>(
        static_cast<std::size_t>(receiveBuffer) / kQueuedBytesPerDatagram, 20, kDatagrams);
    std::vector<std::string> datagrams;
    for (std::size_t d = 0; d < count; ++d) {
        std::string text;
        for (std::size_t l = 0; l < kLinesPer; ++l) text += statusLine(d, l) + "\n";
        datagrams.push_back(fakeqw::printDatagram(text));
    }
    const auto lastLine = QString::fromLatin1(statusLine(count - 1, kLinesPer - 1));
    // A cleared document keeps one empty block, which the first line fills, so blocks equal lines:
    // 1,000 datagrams of 50 lines make 50,000.
    const int expected = static_cast<int>(count * kLinesPer);

    bool allShown = true;
    // Datagrams are queued in the receiving socket first; the clock runs from the first
    // event-loop turn until every line is in the document, plus one more turn for the paint.
    const auto timed = [&](QPlainTextEdit& pane, const sockaddr_in& to, auto&& clear) {
        // Clearing has to be settled before the sending, or its cost would fall within the clock
        // and the loop's turns would take datagrams early.
        clear();
        settle(20);
        sendAll(server, datagrams, to);
        const auto start = Clock::now();
        const bool shown = spinUntil([&] { return pane.document()->blockCount() >= expected; }, 10);
        QCoreApplication::processEvents();
        const double seconds = secondsSince(start);
        // The wait ends at the expected count or beyond it, so the exact comparison is what
        // catches surplus lines, and the last line's text catches a wrong ending. The time is
        // returned even then, but allShown stays false and fails the row.
        if (!shown || pane.document()->blockCount() != expected ||
            pane.document()->lastBlock().text() != lastLine)
            allShown = false;
        return seconds;
    };
    const auto telvoRun = [&] {
        return timed(*window.mmoOutput, telvoAddress, [&] { window.mmoOutput->clearLines(); });
    };
    const auto bareTo = loopbackTo(bareSocket.localPort());
    const auto baseRun = [&] { return timed(bare, bareTo, [&] { bare.clear(); }); };

    // These times are dropped, though a line lost here still clears allShown.
    telvoRun();
    baseRun();
    std::vector<double> telvo, base;
    // Even runs take the window first and odd runs the baseline first, so neither is always the
    // one that follows. Both lists end with nine times.
    for (int run = 0; run < kRuns; ++run) {
        if (run % 2 == 0) telvo.push_back(telvoRun());
        base.push_back(baseRun());
        if (run % 2 == 1) telvo.push_back(telvoRun());
    }

    // Readable Quake text: the same window and lines, each with a coloured (high-bit)
    // player name, taken with the option off and then on.
    std::vector<std::string> coloured;
    for (std::size_t d = 0; d < count; ++d) {
        std::string text;
        for (std::size_t l = 0; l < kLinesPer; ++l) {
            auto line = statusLine(d, l);
            const auto name = line.find("player_name_");
            // The 13 bytes are the 12 of player_name_ and the one after it; the high bit turns p,
            // 0x70, into 0xF0. Were the name not found, npos + 13 would wrap to 12 and the loop
            // would not run, leaving the line plain.
            for (std::size_t i = name; i < name + 13; ++i)
                line[i] = static_cast<char>(line[i] | 0x80);
            text += line + "\n";
        }
        coloured.push_back(fakeqw::printDatagram(text));
    }
    bool allColoured = true;
    // Follows the same steps as timed, with the option switched before the settling so that the
    // switch itself isn't measured. Only the number of blocks is checked here, not the last line's
    // text.
    const auto readableRun = [&](bool readable) {
        window.mmoOutput->readableQuakeText()->setChecked(readable);
        window.mmoOutput->clearLines();
        settle(20);
        sendAll(server, coloured, telvoAddress);
        const auto start = Clock::now();
        const auto& document = *window.mmoOutput->document();
        const bool shown = spinUntil([&] { return document.blockCount() >= expected; }, 10);
        QCoreApplication::processEvents();
        const double seconds = secondsSince(start);
        if (!shown || document.blockCount() != expected) allColoured = false;
        return seconds;
    };
    std::vector<double> plainRuns, readableRuns;
    // The order alternates as above. There is no separate warm-up, as this pane has been through
    // ten rounds by now.
    for (int run = 0; run < kRuns; ++run) {
        if (run % 2 == 0) readableRuns.push_back(readableRun(true));
        plainRuns.push_back(readableRun(false));
        if (run % 2 == 1) readableRuns.push_back(readableRun(true));
    }
    window.mmoOutput->readableQuakeText()->setChecked(false);
    ::close(server);

    // 50,000 lines in a median of 0.25 s are 200,000 lines/s. The ratio of the rates equals the
    // baseline's time over the window's, so 0.90 lets the window take about 1.11 times as long.
    const double telvoRate = expected / median(telvo);
    const double baseRate = expected / median(base);
    const double ratio = telvoRate / baseRate;
    Report report;
    report.rows.push_back({"2 reply intake, lines/s", grouped(telvoRate), grouped(baseRate),
                           fixed(ratio, 2), ">= 0.90", metText(allShown && ratio >= 0.9)});
    report.notes.push_back(
        "2: " + std::to_string(count) + " datagrams x " + std::to_string(kLinesPer) +
        " status-like lines, queued in the receiving socket before the clock starts (both "
        "sockets ask for 16 MiB receive buffers, got " +
        std::to_string(receiveBuffer >> 20) +
        " MiB); Telvo = the window's path: TNMUDP -> Exchange::receive -> deliverReplies -> "
        "Exchange::deliverNext -> OutputPane::appendLines, into the document once a frame; "
        "baseline = QUdpSocket readyRead loop -> replyToLines -> appendPlainText(joined) + "
        "moveCursor(End) on a bare QPlainTextEdit (read-only, undo off, same font/size/wrap); "
        "median of " +
        std::to_string(kRuns) + " interleaved runs; seconds Telvo [" + listOf(telvo, 3) +
        "] baseline [" + listOf(base, 3) + "]" +
        (allShown ? "" : "; NOT every line arrived in some run"));
    // The same pane with the option off is the baseline here, and 0.80 lets the readable runs take
    // 1.25 times as long.
    const double readableRate = expected / median(readableRuns);
    const double plainRate = expected / median(plainRuns);
    const double readableRatio = readableRate / plainRate;
    report.rows.push_back({"2r readable Quake text on, lines/s", grouped(readableRate),
                           grouped(plainRate), fixed(readableRatio, 2), ">= 0.80",
                           metText(allColoured && readableRatio >= 0.8)});
    report.notes.push_back(
        "2r: the window's pane with Readable Quake Text on against the same pane with it off, "
        "the same datagrams with a 13-byte coloured name in every line (mapped and drawn in the "
        "second colour when on); median of " +
        std::to_string(kRuns) + " interleaved runs; seconds on [" + listOf(readableRuns, 3) +
        "] off [" + listOf(plainRuns, 3) + "]" +
        (allColoured ? "" : "; NOT every line arrived in some run"));
    return report;
}

}  // namespace bench
