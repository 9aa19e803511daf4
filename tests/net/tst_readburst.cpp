// Reads reported back to back while data waits: still one read per frame, only
// while data remains, and never at the cost of the rest of the event loop.

#include "net/SocketLayer.h"
#include "tests/net/LoopbackSupport.h"

#include <QTest>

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
    const std::vector<char> data(10 * 124, 'd');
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
        if (topUp && received >= 100 * 124 && expected == block.size()) {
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

QTEST_GUILESS_MAIN(TestReadBurst)
#include "tst_readburst.moc"
