// Soak runs of the window's real link code on loopback: connect/close cycles,
// clients at once beyond the 100 slots, a long mix of datagrams, a Connect
// that waits the socket layer's whole connect time limit. They assert
// behaviour (what is held, shown, refused, given back) and deadlines with
// margin; speeds, CPU and memory are printed as figures ("figure: ..."), never
// asserted. WIRELET_SOAK_FULL=1 runs the long counts; WIRELET_SOAK_FIGURES
// names a folder that gets the figures as well, one file per run.

#include "tests/ui/LinkFixture.h"

#include "net/SocketLayer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

using namespace linktest;

namespace {

bool Full() {
    return qEnvironmentVariableIntValue("WIRELET_SOAK_FULL") == 1;
}

// Prints a figure and keeps it for the figures file.
void Figure(const QString& text) {
    const QString line = QStringLiteral("figure: %1: %2").arg(QTest::currentTestFunction(), text);
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
    const QString folder = qEnvironmentVariable("WIRELET_SOAK_FIGURES");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/tst_soak.txt"));
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write((line + u'\n').toLocal8Bit());
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return -1;
}

// TCP sockets in the given state (hex, as /proc/net/tcp shows it) whose local
// or remote port is `port`.
int TcpSocketsInState(std::uint16_t port, const char* state) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    int count = 0;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        const bool ours = local.ends_with(wanted) || remote.ends_with(wanted);
        count += ours && st == state;
    }
    return count;
}

// Bytes waiting in the receive queue of the UDP socket bound to the port.
long UdpQueued(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st, queues;
        fields >> slot >> local >> remote >> st >> queues;
        if (local.ends_with(wanted))
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Runs the event loop without sleeping until done() holds or the time is up:
// a connect/close cycle takes far less than any timer's tick.
bool SpinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void RaiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::uint16_t PeerPort() {
    return ntohs(wirelet::PeerAddrs[0].sin_port);
}

} // namespace

class TestSoak : public QObject {
    Q_OBJECT

private slots:
    void connectCloseCycles();
    void clientsAtOnce_data();
    void clientsAtOnce();
    void mixedDatagrams();
    void connectGivesUpAtTheRealLimit();
};

// Connect/close cycles against a server link, ended in turn by a normal close,
// a reset and a half-close (the client shuts its side and waits for the
// server's end): every slot comes back, and descriptors, memory and the
// kernel's sockets are where they were.
void TestSoak::connectCloseCycles() {
    const int cycles = Full() ? 30'000 : 10'000;
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    // A first cycle, so that whatever is made once (the hangup watch, the
    // layer's tables) is there before the counts are taken.
    {
        const Fd warm = w.addClient(port);
        QVERIFY2(warm.valid(), warm.why());
    }
    QVERIFY(SpinUntil([] { return wirelet::ConnectionCount == 0; }, 2000));
    const int descriptorsBefore = openDescriptors();
    const long rssBefore = ResidentKiB();
    const long socketsBefore = wsock::Stats().openSockets;

    QElapsedTimer timer;
    timer.start();
    int ended[3] = {};
    for (int i = 0; i < cycles; ++i) {
        Fd client = connectedTo(port);
        QVERIFY2(client.valid(), client.why());
        QVERIFY2(SpinUntil([] { return wirelet::ConnectionCount == 1; }, 2000),
                 qPrintable(QStringLiteral("cycle %1: not accepted").arg(i)));
        switch (i % 3) {
        case 0:
            client.reset();
            break;
        case 1: {
            const linger reset{1, 0};
            ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            client.reset();
            break;
        }
        default:
            ::shutdown(client.get(), SHUT_WR);
            QVERIFY2(SpinUntil([&] { return seesEnd(client.get(), 0); }, 2000),
                     qPrintable(QStringLiteral("cycle %1: the server never ended").arg(i)));
            client.reset();
            break;
        }
        ++ended[i % 3];
        QVERIFY2(SpinUntil([] { return wirelet::ConnectionCount == 0; }, 2000),
                 qPrintable(QStringLiteral("cycle %1: the slot stays taken").arg(i)));
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    pumpFor(200); // the last notifiers deleted
    const int descriptorsAfter = openDescriptors();
    const long rssAfter = ResidentKiB();
    const int closeWait = TcpSocketsInState(port, "08");
    Figure(QStringLiteral("%1 cycles (%2 closed, %3 reset, %4 half-closed) in %5 s: %6 cycles/s; "
                          "descriptors %7 -> %8; RSS %9 -> %10 KiB; CLOSE_WAIT %11")
               .arg(cycles)
               .arg(ended[0])
               .arg(ended[1])
               .arg(ended[2])
               .arg(seconds, 0, 'f', 2)
               .arg(cycles / seconds, 0, 'f', 0)
               .arg(descriptorsBefore)
               .arg(descriptorsAfter)
               .arg(rssBefore)
               .arg(rssAfter)
               .arg(closeWait));
    QCOMPARE(descriptorsAfter, descriptorsBefore);
    QCOMPARE(wsock::Stats().openSockets, socketsBefore);
    QCOMPARE(closeWait, 0);
    QCOMPARE(w->CmbSendTo->count(), 0);
    // Back where it was, give or take the allocator's pages: a leak of even
    // 100 bytes a cycle would show here several times over. AddressSanitizer
    // keeps freed memory in quarantine (its leak check covers that build).
#if !defined(__SANITIZE_ADDRESS__)
    QVERIFY2(rssAfter - rssBefore < 1024, qPrintable(QString::number(rssAfter - rssBefore)));
#endif
}

void TestSoak::clientsAtOnce_data() {
    QTest::addColumn<int>("clients");
    QTest::newRow("150") << 150;
    QTest::newRow("1000") << 1000;
}

// Clients connecting all at once against the 100 slots: exactly 100 held,
// every other one sees its connection end within 2 s, nothing spins while the
// table is full, and a freed slot serves the next client within 2 s.
void TestSoak::clientsAtOnce() {
    QFETCH(int, clients);
    RaiseDescriptorLimit(2 * static_cast<rlim_t>(clients) + 256);
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);

    QElapsedTimer timer;
    timer.start();
    std::vector<Fd> peers;
    std::vector<pollfd> polls;
    const sockaddr_in to = loopback(port);
    for (int i = 0; i < clients; ++i) {
        Fd peer(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        QVERIFY2(peer.valid(), peer.why());
        const int made = ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        QVERIFY2(made == 0 || errno == EINPROGRESS, std::strerror(errno));
        polls.push_back({peer.get(), POLLIN | POLLRDHUP, 0});
        peers.push_back(std::move(peer));
    }
    std::vector<bool> ended(peers.size(), false);
    int endedCount = 0;
    const auto lookForEnds = [&] {
        if (::poll(polls.data(), polls.size(), 0) <= 0)
            return;
        for (std::size_t i = 0; i < polls.size(); ++i)
            if (!ended[i] && polls[i].revents != 0 && seesEnd(polls[i].fd, 0)) {
                ended[i] = true;
                ++endedCount;
                polls[i].events = 0;
            }
    };
    const bool settled = SpinUntil(
        [&] {
            lookForEnds();
            return endedCount == clients - wirelet::MaxConnections &&
                   wirelet::ConnectionCount == wirelet::MaxConnections;
        },
        2000);
    const double settledMs = double(timer.nsecsElapsed()) / 1e6;
    QVERIFY2(settled, qPrintable(QStringLiteral("after 2 s: %1 held, %2 ended")
                                     .arg(wirelet::ConnectionCount)
                                     .arg(endedCount)));

    // Full: nothing more happens, and it costs next to nothing.
    const double cpuBefore = processCpuSeconds();
    const long notified = wsock::Stats().notifications;
    pumpFor(1000);
    const double cpuFull = processCpuSeconds() - cpuBefore;
    lookForEnds();
    QCOMPARE(endedCount, clients - wirelet::MaxConnections);
    QCOMPARE(wirelet::ConnectionCount, wirelet::MaxConnections);
    QCOMPARE(w->CmbSendTo->count(), wirelet::MaxConnections);
    QVERIFY(wsock::Stats().notifications - notified < 10);

    // A held client leaves; the next one to connect takes its slot.
    const auto held = std::find(ended.begin(), ended.end(), false) - ended.begin();
    const std::uint16_t leaving = portOf(peers[static_cast<std::size_t>(held)].get());
    peers[static_cast<std::size_t>(held)].reset();
    QVERIFY(
        SpinUntil([] { return wirelet::ConnectionCount == wirelet::MaxConnections - 1; }, 2000));
    QElapsedTimer served;
    served.start();
    const Fd next = connectedTo(port);
    QVERIFY2(next.valid(), next.why());
    QVERIFY(SpinUntil([] { return wirelet::ConnectionCount == wirelet::MaxConnections; }, 2000));
    const double servedMs = double(served.nsecsElapsed()) / 1e6;
    QVERIFY(w.items().last().endsWith(QStringLiteral("端口:%1").arg(portOf(next.get()))));
    QVERIFY(!w.items().contains(QStringLiteral("端口:%1").arg(leaving)));
    QVERIFY(!seesEnd(next.get(), 0));

    Figure(QStringLiteral("%1 clients at once: %2 held, %3 refused, settled in %4 ms; CPU %5% "
                          "while full; a freed slot served in %6 ms")
               .arg(clients)
               .arg(wirelet::ConnectionCount)
               .arg(endedCount)
               .arg(settledMs, 0, 'f', 1)
               .arg(cpuFull * 100, 0, 'f', 1)
               .arg(servedMs, 0, 'f', 2));
}

// Datagrams of every kind from several senders: empty, short, 124 bytes and
// oversized (up to 65,507 bytes), with random bytes for text. Every datagram
// of 1 to 124 bytes is one line in order, text up to its first zero byte;
// none of the others is shown. The destination follows each datagram read:
// a shown one's sender and an empty one's sender (the receive writes the
// sender and shows nothing); an oversized one is a failed receive and leaves
// the destination as it was. Sent in batches that the smallest receive
// buffer holds, each closed by a frame the test waits for, so that nothing
// is dropped by the kernel.
void TestSoak::mixedDatagrams() {
    const int total = Full() ? 1'000'000 : 100'000;
    Window w;
    const std::uint16_t local = w.openUdp();
    QVERIFY(local != 0);
    std::vector<Fd> senders;
    for (int i = 0; i < 4; ++i) {
        senders.push_back(boundSocket(SOCK_DGRAM));
        QVERIFY2(senders.back().valid(), senders.back().why());
    }
    QRandomGenerator random(20240601);
    const auto randomText = [&](QByteArray& bytes) {
        for (qsizetype i = 4; i < bytes.size(); ++i) {
            auto b = static_cast<char>(random.bounded(256));
            // No control character and no lead byte of a character the log
            // shows otherwise (a mark for a control character or a Unicode
            // separator, a space for a no-break space); zeros stay, to end
            // the text.
            const bool control = (b > 0 && b < 0x20) || b == 0x7f;
            if (control || b == '\xc2' || b == '\xe2')
                b = 'x';
            bytes[i] = b;
        }
    };
    const auto shownText = [](const QByteArray& bytes) {
        const QByteArray text = bytes.mid(4);
        const qsizetype zero = text.indexOf('\0');
        return QString::fromUtf8(zero < 0 ? text : text.left(zero));
    };

    QStringList expected;
    int counts[4] = {}; // empty, short, 124, oversized
    long bytesSent = 0;
    int sent = 0;
    QElapsedTimer timer;
    timer.start();
    while (sent < total) {
        // A batch: up to 150 KB of kernel memory (a datagram costs its size
        // and about 800 bytes), then the marker.
        long batchBytes = 0;
        while (sent < total - 1 && batchBytes < 150'000) {
            const int kind = static_cast<int>(random.bounded(100));
            const int size = kind < 10   ? 0
                             : kind < 45 ? 1 + static_cast<int>(random.bounded(123))
                             : kind < 90 ? 124
                                         : 125 + static_cast<int>(random.bounded(65'507 - 125 + 1));
            if (batchBytes + size > 150'000 && batchBytes > 0)
                break;
            QByteArray datagram(size, '\0');
            randomText(datagram);
            const Fd& sender = senders[random.bounded(static_cast<quint32>(senders.size()))];
            sendDatagram(sender.get(), local, datagram.constData(), datagram.size());
            ++counts[size == 0 ? 0 : size < 124 ? 1 : size == 124 ? 2 : 3];
            if (size >= 1 && size <= 124)
                expected << shownText(datagram);
            batchBytes += size + 800;
            bytesSent += size;
            ++sent;
        }
        const Fd& markerSender = senders[static_cast<std::size_t>(sent % 4)];
        const auto marker = expectedFrame("marker " + QByteArray::number(sent), 1);
        sendDatagram(markerSender.get(), local, marker.data(), marker.size());
        expected << QStringLiteral("marker %1").arg(sent);
        ++counts[2];
        ++sent;
        QVERIFY2(SpinUntil([&] { return w.lines() == expected.size(); }, 5000),
                 qPrintable(QStringLiteral("%1 of %2 lines").arg(w.lines()).arg(expected.size())));
        QCOMPARE(PeerPort(), portOf(markerSender.get()));

        // Now and then the two datagrams that show nothing, on their own: an
        // empty one's sender becomes the destination, an oversized one
        // changes nothing.
        if (sent % 20 < 2 && sent < total - 2) {
            const Fd& emptySender = senders[static_cast<std::size_t>((sent + 1) % 4)];
            sendDatagram(emptySender.get(), local, "", 0);
            QVERIFY(SpinUntil([&] { return PeerPort() == portOf(emptySender.get()); }, 2000));
            const QByteArray oversized(65'507, 'o');
            const Fd& bigSender = senders[static_cast<std::size_t>((sent + 2) % 4)];
            sendDatagram(bigSender.get(), local, oversized.constData(), oversized.size());
            QVERIFY(SpinUntil([&] { return UdpQueued(local) == 0; }, 2000));
            pumpFor(5);
            QCOMPARE(PeerPort(), portOf(emptySender.get()));
            counts[0] += 1;
            counts[3] += 1;
            sent += 2;
        }
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    QCOMPARE(w.lines(), expected.size());
    const wirelet::ReceiveLog& log = *w->MemoReceive;
    for (qsizetype i = 0; i < expected.size(); ++i)
        QCOMPARE(log.LineText(i), expected.at(i));
    Figure(QStringLiteral("%1 datagrams (%2 empty, %3 short, %4 of 124 bytes, %5 oversized; "
                          "%6 MB) in %7 s: %8 lines shown, every one as sent")
               .arg(sent)
               .arg(counts[0])
               .arg(counts[1])
               .arg(counts[2])
               .arg(counts[3])
               .arg(double(bytesSent) / 1e6, 0, 'f', 1)
               .arg(seconds, 0, 'f', 1)
               .arg(expected.size()));
}

// A destination that drops SYNs (a listener whose accept queue is full): the
// window's Connect fails after the layer's default limit of 21 s, not after
// the system's two minutes of retries, and leaves the link closed. The other
// tests shorten the limit; this one keeps it.
void TestSoak::connectGivesUpAtTheRealLimit() {
    const std::chrono::milliseconds limit = wsock::SetConnectTimeLimit(wsock::ConnectTimeLimit);
    QCOMPARE(limit, wsock::ConnectTimeLimit); // nothing here changed the default
    Window w;
    w.setMode(Mode::TcpClient);
    Fd full = boundSocket(SOCK_STREAM);
    QVERIFY(full.valid());
    QCOMPARE(::listen(full.get(), 0), 0);
    const Fd neverAccepted = connectedTo(portOf(full.get())); // fills the queue
    QVERIFY(neverAccepted.valid());
    w.setAddresses(QStringLiteral("1"), QString::number(portOf(full.get())));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!w.connect());
    const qint64 ms = clock.elapsed();
    Figure(QStringLiteral("Connect gave up after %1 ms").arg(ms));
    QVERIFY2(ms >= limit.count() && ms < limit.count() + 2000, QByteArray::number(ms) + " ms");
    QCOMPARE(w.panel(0), QStringLiteral("創建套接字失敗!!"));
    QVERIFY(w->BtnConnect->isEnabled() && !w->BtnClose->isEnabled());
    QCOMPARE(wsock::Stats().openSockets, 0);
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
