// Reads reported back to back while data waits: still one read per frame, only
// while data remains, and never at the cost of the rest of the event loop.

#include "net/SocketLayer.h"
#include "tests/net/LayerSupport.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

using namespace testsupport;

namespace {
constexpr unsigned Code = 1106;

// A UDP socket of the layer on a free port, with its read notifications.
struct UdpEnd {
    explicit UdpEnd(Recorder& window) {
        s = wsock::socket(wsock::AddressFamilyInet, wsock::TypeDatagram, 0);
        const sockaddr_in a = loopback(0);
        wsock::bind(s, &a, wsock::AddressLength);
        port = portOf(s);
        wsock::WSAAsyncSelect(s, &window, Code, wsock::EventRead);
    }
    ~UdpEnd() { wsock::closesocket(s); }
    wsock::SOCKET s;
    std::uint16_t port = 0;
};

int receive(wsock::SOCKET s, int size = 124) {
    char buffer[124];
    sockaddr_in from{};
    int length = wsock::AddressLength;
    return wsock::recvfrom(s, buffer, size, 0, &from, &length);
}

// A datagram's number (its first bytes) and its sender's port, as received.
using Numbered = std::pair<std::uint16_t, int>;
Numbered receiveNumbered(wsock::SOCKET s) {
    char buffer[124]{};
    sockaddr_in from{};
    int length = wsock::AddressLength;
    if (wsock::recvfrom(s, buffer, sizeof buffer, 0, &from, &length) < int(sizeof(int)))
        return {0, -1};
    int n = 0;
    std::memcpy(&n, buffer, sizeof n);
    return {ntohs(from.sin_port), n};
}

void sendNumbered(int fd, std::uint16_t port, int n) {
    char frame[124]{};
    std::memcpy(frame, &n, sizeof n);
    sendDatagram(fd, port, frame, sizeof frame);
}

// A connection accepted by the layer, with its raw peer.
struct StreamEnd {
    StreamEnd() {
        const sockaddr_in any = loopback(0);
        listening = wsock::socket(wsock::AddressFamilyInet, wsock::TypeStream, 0);
        wsock::bind(listening, &any, wsock::AddressLength);
        wsock::listen(listening, 1);
        peer = connectedTo(portOf(listening));
        sockaddr_in from{};
        int length = wsock::AddressLength;
        s = wsock::accept(listening, &from, &length);
    }
    ~StreamEnd() {
        wsock::closesocket(s);
        wsock::closesocket(listening);
    }
    wsock::SOCKET listening = wsock::INVALID_SOCKET;
    wsock::SOCKET s = wsock::INVALID_SOCKET;
    Fd peer;
};
} // namespace

class TestReadBurst : public QObject {
    Q_OBJECT

private slots:
    void floodLeavesTheEventLoopTurning();
    void emptyDatagramsKeepTheirPlace();
    void closingDuringABurstEndsIt();
    void streamBurstTakesEveryByteThenOneClose_data();
    void streamBurstTakesEveryByteThenOneClose();
    void busyConnectionsAreReadInTurn();
    void connectionsShareServedInOneGo();
    void batchKeepsOrderAndSenders();
    void closingAnotherSocketMidBatch();
    void nestedLoopMidBatch();
    void nestedLoopAfterAReceive();
    void wakesOnlyWhenTheKernelHasData();
};

void TestReadBurst::floodLeavesTheEventLoopTurning() {
    Recorder window;
    UdpEnd end(window);
    constexpr int Frames = 2000;
    int received = 0, failed = 0, ticksWhileQueued = 0;
    window.react = [&](const wsock::Message&) { (receive(end.s) > 0 ? received : failed)++; };
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] { ticksWhileQueued += received < Frames; });

    const Fd sender = boundSocket(SOCK_DGRAM);
    const char frame[124] = "x";
    for (int i = 0; i < Frames; ++i)
        sendDatagram(sender.get(), end.port, frame, sizeof frame);
    tick.start();
    QVERIFY(pumpUntil([&] { return received == Frames; }));
    QCOMPARE(failed, 0); // no read reported without data
    QCOMPARE(window.count(Code, wsock::EventRead), Frames);
    // Reported all in one go, the timer would not have run in between.
    QVERIFY2(ticksWhileQueued > 20, qPrintable(QString::number(ticksWhileQueued)));
}

void TestReadBurst::emptyDatagramsKeepTheirPlace() {
    Recorder window;
    UdpEnd end(window);
    std::vector<int> sizes;
    window.react = [&](const wsock::Message&) { sizes.push_back(receive(end.s)); };
    const Fd sender = boundSocket(SOCK_DGRAM);
    const std::vector<int> sent = {3, 0, 5, 0, 0, 7};
    for (const int size : sent)
        sendDatagram(sender.get(), end.port, "abcdefg", static_cast<std::size_t>(size));
    QVERIFY(pumpUntil([&] { return sizes.size() >= sent.size(); }));
    pumpFor(20);
    QCOMPARE(sizes, sent);
}

void TestReadBurst::closingDuringABurstEndsIt() {
    Recorder window;
    const sockaddr_in any = loopback(0);
    const wsock::SOCKET listening = wsock::socket(wsock::AddressFamilyInet, wsock::TypeStream, 0);
    QCOMPARE(wsock::bind(listening, &any, wsock::AddressLength), 0);
    QCOMPARE(wsock::listen(listening, 1), 0);
    const Fd peer = connectedTo(portOf(listening));
    sockaddr_in from{};
    int length = wsock::AddressLength;
    const wsock::SOCKET conn = wsock::accept(listening, &from, &length);
    QVERIFY(conn != wsock::INVALID_SOCKET);
    // Ten frames waiting at once; the handler closes its socket at the third.
    const std::vector<char> data(std::size_t{10} * 124, 'd');
    QCOMPARE(::send(peer.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

    int reads = 0;
    window.react = [&](const wsock::Message&) {
        receive(conn);
        if (++reads == 3)
            wsock::closesocket(conn);
    };
    QCOMPARE(wsock::WSAAsyncSelect(conn, &window, Code, wsock::EventRead | wsock::EventClose), 0);
    pumpFor(100);
    QCOMPARE(reads, 3);
    QCOMPARE(static_cast<int>(window.messages.size()), 3);
    wsock::closesocket(listening);
}

void TestReadBurst::streamBurstTakesEveryByteThenOneClose_data() {
    QTest::addColumn<int>("chunk");  // bytes the handler asks for per read
    QTest::addColumn<bool>("topUp"); // the peer sends more while reads are reported
    QTest::newRow("whole frames") << 124 << false;
    QTest::newRow("odd chunks") << 37 << false;
    QTest::newRow("more data mid-burst") << 124 << true;
}

// The layer spends a counted number of queued bytes receive by receive: every
// read it reports must still find data, and the close must come once, last.
void TestReadBurst::streamBurstTakesEveryByteThenOneClose() {
    QFETCH(int, chunk);
    QFETCH(bool, topUp);
    Recorder window;
    StreamEnd end;
    QVERIFY(end.s != wsock::INVALID_SOCKET);
    const std::vector<char> block(300 * 124 + 5, 'b');
    QCOMPARE(::send(end.peer.get(), block.data(), block.size(), 0),
             static_cast<ssize_t>(block.size()));
    std::size_t expected = block.size();

    std::size_t received = 0;
    int emptyReads = 0, closes = 0, afterClose = 0;
    window.react = [&](const wsock::Message& message) {
        if (closes > 0)
            ++afterClose;
        if ((message.lParam & 0xFFFF) == wsock::EventClose) {
            ++closes;
            return;
        }
        const int n = receive(end.s, chunk);
        if (n <= 0) {
            ++emptyReads;
            return;
        }
        received += static_cast<std::size_t>(n);
        if (topUp && received >= std::size_t{100} * 124 && expected == block.size()) {
            expected += block.size();
            ::send(end.peer.get(), block.data(), block.size(), 0);
            end.peer.reset(); // the close follows the second block
        }
    };
    QCOMPARE(wsock::WSAAsyncSelect(end.s, &window, Code, wsock::EventRead | wsock::EventClose), 0);
    if (!topUp)
        end.peer.reset();
    QVERIFY(pumpUntil([&] { return closes > 0; }));
    pumpFor(50);
    QCOMPARE(emptyReads, 0); // no read reported without data
    QCOMPARE(received, expected);
    QCOMPARE(closes, 1);
    QCOMPARE(afterClose, 0);
}

// With more busy connections than one round of the event loop serves, every
// one still gets its turn: the order of the accepts gives no precedence.
void TestReadBurst::busyConnectionsAreReadInTurn() {
    constexpr int Connections = 100;
    Recorder window;
    const sockaddr_in any = loopback(0);
    const wsock::SOCKET listening = wsock::socket(wsock::AddressFamilyInet, wsock::TypeStream, 0);
    QCOMPARE(wsock::bind(listening, &any, wsock::AddressLength), 0);
    QCOMPARE(wsock::listen(listening, 1), 0);
    // Connected and accepted one by one, so that the listen backlog never drops one.
    std::vector<Fd> clients;
    std::vector<wsock::SOCKET> accepted;
    for (int i = 0; i < Connections; ++i) {
        clients.push_back(connectedTo(portOf(listening)));
        QVERIFY(clients.back().valid());
        const int smallBuffer =
            256 * 1024; // room for a sender that lags; kernel memory stays modest
        ::setsockopt(clients.back().get(), SOL_SOCKET, SO_SNDBUF, &smallBuffer, sizeof smallBuffer);
        accepted.push_back(wsock::accept(listening, nullptr, nullptr));
        QVERIFY(accepted.back() != wsock::INVALID_SOCKET);
    }
    std::vector<long> reads(Connections, 0);
    window.react = [&](const wsock::Message& message) {
        const auto slot = static_cast<std::size_t>(message.code - Code);
        if ((message.lParam & 0xFFFF) == wsock::EventRead && receive(accepted[slot]) > 0)
            ++reads[slot];
    };
    for (int i = 0; i < Connections; ++i)
        QCOMPARE(wsock::WSAAsyncSelect(accepted[std::size_t(i)], &window,
                                       Code + static_cast<unsigned>(i),
                                       wsock::EventRead | wsock::EventClose),
                 0);

    // Senders faster than the reader: every connection always has data waiting.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    senders.reserve(4);
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            const std::vector<char> block(4096, 'f');
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                bool tookAny = false;
                for (int c = t; c < Connections; c += 4)
                    tookAny |= ::send(clients[std::size_t(c)].get(), block.data(), block.size(),
                                      MSG_DONTWAIT | MSG_NOSIGNAL) > 0;
                if (!tookAny)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    pumpFor(300); // the buffers fill
    // Reads per connection over each 1 s window, sampled every 250 ms.
    std::vector<std::vector<long>> samples{reads};
    for (int i = 0; i < 8; ++i) {
        pumpFor(250);
        samples.push_back(reads);
    }
    stop = true;
    for (auto& sender : senders)
        sender.join();
    for (const wsock::SOCKET s : accepted)
        wsock::closesocket(s);
    wsock::closesocket(listening);

    for (std::size_t from = 0; from + 4 < samples.size(); ++from) {
        long most = 0, least = -1;
        for (std::size_t c = 0; c < std::size_t(Connections); ++c) {
            const long n = samples[from + 4][c] - samples[from][c];
            most = std::max(most, n);
            least = least < 0 ? n : std::min(least, n);
        }
        QVERIFY2(least > 0 && most <= 2 * least,
                 qPrintable(QStringLiteral("%1 s: most %2, least %3 reads")
                                .arg(double(from) / 4)
                                .arg(most)
                                .arg(least)));
    }
}

// Two connections with 400 frames each waiting: each one's reads come in one
// go (what the layer read ahead of it is used while it is fresh), not one
// frame of each in turn.
void TestReadBurst::connectionsShareServedInOneGo() {
    constexpr int Frames = 400;
    Recorder window;
    StreamEnd ends[2];
    const std::vector<char> block(std::size_t{Frames} * 124, 's');
    for (StreamEnd& end : ends) {
        QVERIFY(end.s != wsock::INVALID_SOCKET);
        QCOMPARE(::send(end.peer.get(), block.data(), block.size(), 0),
                 static_cast<ssize_t>(block.size()));
    }
    std::vector<int> order;
    window.react = [&](const wsock::Message& message) {
        const auto slot = static_cast<std::size_t>(message.code - Code);
        if ((message.lParam & 0xFFFF) == wsock::EventRead && receive(ends[slot].s) == 124)
            order.push_back(int(slot));
    };
    for (unsigned i = 0; i < 2; ++i)
        QCOMPARE(wsock::WSAAsyncSelect(ends[i].s, &window, Code + i, wsock::EventRead), 0);
    QVERIFY(pumpUntil([&] { return order.size() == 2 * std::size_t{Frames}; }));
    int switches = 0;
    for (std::size_t i = 1; i < order.size(); ++i)
        switches += order[i] != order[i - 1];
    // One switch when each connection's frames had all come before its turn;
    // a frame of each in turn would make hundreds.
    QVERIFY2(switches <= 3, qPrintable(QString::number(switches)));
}

// Several rings' worth from three senders, all queued before the first read:
// delivered one read per datagram, in the order sent, each with its sender.
void TestReadBurst::batchKeepsOrderAndSenders() {
    Recorder window;
    UdpEnd end(window);
    std::vector<Numbered> got;
    window.react = [&](const wsock::Message&) { got.push_back(receiveNumbered(end.s)); };
    const Fd senders[3] = {boundSocket(SOCK_DGRAM), boundSocket(SOCK_DGRAM),
                           boundSocket(SOCK_DGRAM)};
    std::vector<Numbered> sent;
    for (int n = 0; n < 300; ++n) {
        const Fd& from = senders[n % 3];
        sendNumbered(from.get(), end.port, n);
        sent.emplace_back(portOf(from.get()), n);
    }
    QVERIFY(pumpUntil([&] { return got.size() >= sent.size(); }));
    pumpFor(20);
    QCOMPARE(got, sent);
    QCOMPARE(window.count(Code, wsock::EventRead), 300);
}

// A handler that closes another socket in the middle of a batch: nothing more
// is delivered for it, not even what its ring still held, and the batch of
// the socket being served goes on whole.
void TestReadBurst::closingAnotherSocketMidBatch() {
    Recorder window;
    UdpEnd a(window), b(window);
    wsock::WSAAsyncSelect(b.s, &window, Code + 1, wsock::EventRead);
    const Fd sender = boundSocket(SOCK_DGRAM);
    for (int n = 0; n < 100; ++n) {
        sendNumbered(sender.get(), a.port, n);
        sendNumbered(sender.get(), b.port, n);
    }
    std::vector<int> ofA;
    int ofBAfterClose = 0;
    bool bClosed = false;
    window.react = [&](const wsock::Message& m) {
        if (m.code == Code + 1) {
            ofBAfterClose += bClosed;
            receive(b.s);
            return;
        }
        ofA.push_back(receiveNumbered(a.s).second);
        if (ofA.size() == 10) {
            wsock::closesocket(b.s);
            bClosed = true;
        }
    };
    QVERIFY(pumpUntil([&] { return ofA.size() >= 100; }));
    pumpFor(50);
    QCOMPARE(ofBAfterClose, 0);
    std::vector<int> expected(100);
    for (int n = 0; n < 100; ++n)
        expected[std::size_t(n)] = n;
    QCOMPARE(ofA, expected);
}

// A handler that runs a nested event loop (a message box) before receiving,
// in the middle of a batch: the other socket's reads go on inside it, its own
// socket's wait for the receive, and then its batch resumes where it stopped.
void TestReadBurst::nestedLoopMidBatch() {
    Recorder window;
    UdpEnd a(window), b(window);
    wsock::WSAAsyncSelect(b.s, &window, Code + 1, wsock::EventRead);
    const Fd sender = boundSocket(SOCK_DGRAM);
    for (int n = 0; n < 100; ++n)
        sendNumbered(sender.get(), a.port, n);
    std::vector<int> ofA;
    int ofB = 0, ofAInside = -1, ofBInside = -1;
    bool inside = false;
    window.react = [&](const wsock::Message& m) {
        if (m.code == Code + 1) {
            ofB += receive(b.s) > 0;
            return;
        }
        if (inside) {
            ++ofAInside; // a read of this socket before its receive: a repeat
            return;
        }
        if (ofA.size() == 5 && ofAInside < 0) {
            inside = true;
            ofAInside = 0;
            for (int n = 0; n < 100; ++n)
                sendNumbered(sender.get(), b.port, n);
            pumpUntil([&] { return ofB >= 100; });
            pumpFor(20);
            ofBInside = ofB;
            inside = false;
        }
        ofA.push_back(receiveNumbered(a.s).second);
    };
    QVERIFY(pumpUntil([&] { return ofA.size() >= 100; }));
    pumpFor(20);
    QCOMPARE(ofAInside, 0);
    QCOMPARE(ofBInside, 100);
    std::vector<int> expected(100);
    for (int n = 0; n < 100; ++n)
        expected[std::size_t(n)] = n;
    QCOMPARE(ofA, expected);
}

// A handler that receives and then opens a nested event loop (a message box
// after a frame shown): the datagrams the layer already holds for the socket
// are reported inside that loop, as they would be without it.
void TestReadBurst::nestedLoopAfterAReceive() {
    Recorder window;
    UdpEnd a(window);
    const Fd sender = boundSocket(SOCK_DGRAM);
    for (int n = 0; n < 5; ++n)
        sendNumbered(sender.get(), a.port, n);
    std::vector<int> got;
    int insideAtEnd = -1;
    window.react = [&](const wsock::Message&) {
        got.push_back(receiveNumbered(a.s).second);
        if (got.size() != 1)
            return;
        QEventLoop inner;
        QTimer::singleShot(2000, &inner, &QEventLoop::quit); // bounded either way
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (got.size() == 5)
                inner.quit();
        });
        check.start(1);
        inner.exec();
        insideAtEnd = int(got.size());
    };
    QVERIFY(pumpUntil([&] { return insideAtEnd >= 0; }));
    QCOMPARE(insideAtEnd, 5);
    QCOMPARE(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Datagrams that come a few at a time: each batch is taken when readiness
// says so, and the event loop then waits in the kernel for the next: one
// wake-up for the readiness of each, none spent looking again for data that
// has not come, and none at all over a quiet second.
void TestReadBurst::wakesOnlyWhenTheKernelHasData() {
    Recorder window;
    UdpEnd end(window);
    int received = 0;
    window.react = [&](const wsock::Message&) { received += receive(end.s) > 0; };
    const Fd sender = boundSocket(SOCK_DGRAM);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    int wakes = 0;
    const auto counting =
        QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [&] { ++wakes; });

    // Each tick queues three datagrams, all there before the event loop
    // looks again: one wake-up for the tick, one for the readiness.
    constexpr int Ticks = 100;
    int ticks = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(3);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (ticks == Ticks) {
            tick.stop();
            loop.quit();
            return;
        }
        ++ticks;
        for (int i = 0; i < 3; ++i)
            sendNumbered(sender.get(), end.port, i);
    });
    tick.start();
    loop.exec();
    pumpFor(50);
    QCOMPARE(received, 3 * Ticks);
    QVERIFY2(wakes <= 2 * Ticks + Ticks / 4, qPrintable(QString::number(wakes)));

    // Quiet: the event loop sleeps in the kernel for the whole second (the
    // pumping's own timer wakes it once).
    wakes = 0;
    const long notified = wsock::Stats().notifications;
    pumpFor(1000);
    QVERIFY2(wakes <= 3, qPrintable(QString::number(wakes)));
    QCOMPARE(wsock::Stats().notifications, notified);
    QObject::disconnect(counting);
}

QTEST_GUILESS_MAIN(TestReadBurst)
#include "tst_readburst.moc"
