// Figure 6: a flood of datagrams from a sender the window never addressed shows nothing
// and leaves the process's memory where it was.
#include <QUdpSocket>

#include "bench/doubles.hpp"
#include "bench/figures.hpp"
#include "main/frmmain.hpp"
#include "tools/fakeqw/fake_server.hpp"

namespace bench {
namespace {

constexpr int kFlood = 100000;
// Sent in rounds small enough for the socket to hold, so the window sees every one.
constexpr int kRound = 500;

void flood(QUdpSocket& intruder, quint16 port, int count) {
    const auto print = fakeqw::printDatagram("flood line\n");
    for (int sent = 0; sent < count; sent += kRound) {
        for (int i = 0; i < kRound; ++i)
            intruder.writeDatagram(print.data(), static_cast<qint64>(print.size()),
                                   QHostAddress::LocalHost, port);
        settle(1);
    }
    settle(100);
}

}  // namespace

Report figureFlood() {
    progress("6 flood from another port");
    fakeqw::FakeServer server("secret");
    BenchServices services;
    NoLookups resolver;
    TfrmMain window(services, resolver);
    window.show();
    window.cboServer->setEditText(QStringLiteral("secret@127.0.0.1:%1").arg(server.port()));
    window.SendCommand("echo addressed");
    spinUntil([&] { return !window.mmoOutput->lines().isEmpty(); }, 5);

    QUdpSocket intruder;
    intruder.bind(QHostAddress::LocalHost, 0);
    // A first round settles the allocator and the socket's buffers before measuring.
    flood(intruder, window.nmudp.localPort(), 5000);
    const auto before = residentBytes();
    flood(intruder, window.nmudp.localPort(), kFlood);
    const auto after = residentBytes();

    const double growthKiB = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0;
    const auto shown = window.mmoOutput->lines().size();
    Report report;
    report.rows.push_back({"6 flood of 100,000 foreign datagrams: RSS growth, KiB",
                           fixed(growthKiB, 0), "-", "-", "<= 256", metText(growthKiB <= 256)});
    report.rows.push_back({"6 flood: lines shown besides the addressed reply",
                           std::to_string(shown - 1), "-", "-", "0", metText(shown == 1)});
    report.notes.push_back(
        "6: after one addressed request, a QUdpSocket on another port sends 100,000 print "
        "datagrams in rounds of 500 with the events processed between rounds; RSS "
        "(/proc/self/statm) before and after, after a 5,000-datagram warm-up");
    return report;
}

}  // namespace bench
