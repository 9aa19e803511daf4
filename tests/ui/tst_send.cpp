// Send: the frame built from the text field and the counter, and its route by
// the mode at the moment of the press.

#include "tests/ui/LinkFixture.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

using namespace linktest;
using wirelet::DialogRecord;
using wirelet::FrameBytes;

namespace {
const QString NoClient = QStringLiteral("沒有一個客戶端和您建立連接");
const QString NothingPicked = QStringLiteral("您沒有選擇發送方");

// A UDP link bound to a free port whose destination is the given peer.
bool openUdpTo(Window& w, const Fd& peer) {
    return w.openUdp(portOf(peer.get())) != 0;
}

bool nothingArrives(const Fd& fd) {
    char byte = 0;
    return receiveWithin(fd.get(), &byte, 1, 100) < 0;
}
} // namespace

class TestSend : public QObject {
    Q_OBJECT

private slots:
    void frameFromText_data();
    void frameFromText();
    void counterRunsOnEveryPress();
    void udpReplyGoesToLastSender();
    void serverRefusals();
    void serverSendsOnPickedSlot();
    void targetTextNamingNoConnection_data();
    void targetTextNamingNoConnection();
    void routeFollowsModeAtPress();
    void udpLinkWithServerChosen();
    void clientSendAfterServerGone();
    void clientThatStopsReading();
};

void TestSend::frameFromText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("content"); // what the frame's text field starts with
    QTest::newRow("empty") << "" << QByteArray("123");
    QTest::newRow("one byte") << "a" << QByteArray("a23");
    QTest::newRow("two bytes") << "ab" << QByteArray("ab3");
    QTest::newRow("utf-8") << QStringLiteral("中文") << QByteArray("中文");
    QTest::newRow("exactly 120") << QString(120, 'e') << QByteArray(120, 'e');
    QTest::newRow("longer cut at 120") << QString(130, 'l') << QByteArray(120, 'l');
    // 119 bytes and a 3-byte character: the character does not fit and goes whole.
    QTest::newRow("character across the end")
        << QString(119, 'c') + QStringLiteral("中") << QByteArray(119, 'c');
}

void TestSend::frameFromText() {
    QFETCH(QString, text);
    QFETCH(QByteArray, content);
    Window w;
    const Fd peer = boundSocket(SOCK_DGRAM);
    QVERIFY(openUdpTo(w, peer));
    w->EditSend->setText(text);
    w->BtnSend->click();

    FrameBytes got{};
    QCOMPARE(receiveWithin(peer.get(), got.data(), got.size()), 124);
    QCOMPARE(got, expectedFrame(content, 0));
}

void TestSend::counterRunsOnEveryPress() {
    Window w;
    const Fd peer = boundSocket(SOCK_DGRAM);
    QVERIFY(openUdpTo(w, peer));
    wirelet::PacketIndex = 65535;
    for (int index : {65535, 0, 1}) {
        w->BtnSend->click();
        FrameBytes got{};
        QCOMPARE(receiveWithin(peer.get(), got.data(), got.size()), 124);
        QCOMPARE(got, expectedFrame("", index));
    }
    QCOMPARE(wirelet::PacketIndex, 65538);
}

// After a datagram from another address the frames go to that sender, while
// the destination fields stay as typed.
void TestSend::udpReplyGoesToLastSender() {
    Window w;
    const Fd first = boundSocket(SOCK_DGRAM);
    const Fd other = boundSocket(SOCK_DGRAM);
    QVERIFY(openUdpTo(w, first));
    const QString typed = w->EditRemotePort->text();
    const auto hello = expectedFrame("hello", 1);
    sendDatagram(other.get(), static_cast<std::uint16_t>(w->EditHostPort->text().toInt()),
                 hello.data(), hello.size());
    QTRY_COMPARE(w.lines(), 1);

    w->EditSend->setText(QStringLiteral("reply"));
    w->BtnSend->click();
    FrameBytes got{};
    QCOMPARE(receiveWithin(other.get(), got.data(), got.size()), 124);
    QCOMPARE(got, expectedFrame("reply", 0));
    QVERIFY(nothingArrives(first));
    QCOMPARE(w->EditRemotePort->text(), typed);
}

// A refused press sends nothing but still advances the counter.
void TestSend::serverRefusals() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    w->BtnSend->click();
    QCOMPARE(w.boxes.size(), std::size_t{1});
    QCOMPARE(w.boxes[0].text, NoClient);
    QCOMPARE(w.boxes[0].caption, QStringLiteral("信息提示"));
    QVERIFY(w.boxes[0].icon == DialogRecord::Icon::None);

    const Fd client = w.addClient(port);
    QVERIFY2(client.valid(), client.why());
    w->BtnSend->click();
    QCOMPARE(w.boxes.size(), std::size_t{2});
    QCOMPARE(w.boxes[1].text, NothingPicked);
    QCOMPARE(w.boxes[1].caption, QStringLiteral("錯誤提示"));
    QVERIFY(w.boxes[1].icon == DialogRecord::Icon::None);
    QVERIFY(nothingArrives(client));

    w->CmbSendTo->setCurrentIndex(0);
    w->BtnSend->click();
    FrameBytes got{};
    QVERIFY(receiveFrame(client.get(), got));
    QCOMPARE(got, expectedFrame("", 2));
    QCOMPARE(w.boxes.size(), std::size_t{2});
}

// The slot is read back from the picked item, whatever items went before it.
void TestSend::serverSendsOnPickedSlot() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    std::vector<Fd> clients;
    clients.reserve(4);
    for (int i = 0; i < 4; ++i)
        clients.push_back(w.addClient(port));
    for (const Fd& c : clients)
        QVERIFY2(c.valid(), c.why());
    clients[0].reset();
    clients[1].reset();
    QTRY_COMPARE(wirelet::ConnectionCount, 2);
    QCOMPARE(w.items().size(), 2);

    w->CmbSendTo->setCurrentIndex(1);
    QVERIFY(w->TargetListText().startsWith(QStringLiteral("套接口:4   ")));
    w->EditSend->setText(QStringLiteral("to four"));
    w->BtnSend->click();
    FrameBytes got{};
    QVERIFY(receiveFrame(clients[3].get(), got));
    QCOMPARE(got, expectedFrame("to four", 0));
    QVERIFY(nothingArrives(clients[2]));
    QVERIFY(w.boxes.empty());
}

// Text in the target list that names no connection in use sends nothing; text
// that names no number at all is the conversion failure.
void TestSend::targetTextNamingNoConnection_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("boxText");
    QTest::newRow("not a number") << QStringLiteral("套接口:x   地址:127.0.0.1")
                                  << "'\u2068x\u2069' is not a valid integer value.";
    QTest::newRow("no label") << QStringLiteral("1a   ")
                              << "'\u20681a\u2069' is not a valid integer value.";
    QTest::newRow("slot 0 is no connection") << QStringLiteral("套接口:0   地址:") << "";
    QTest::newRow("slot beyond the table") << QStringLiteral("套接口:101   地址:") << "";
    QTest::newRow("negative slot") << QStringLiteral("套接口:-1   地址:") << "";
    QTest::newRow("slot not in use") << QStringLiteral("套接口:2   地址:") << "";
    QTest::newRow("huge slot") << QStringLiteral("套接口:0x7FFFFFFF   ") << "";
}

void TestSend::targetTextNamingNoConnection() {
    QFETCH(QString, target);
    QFETCH(QString, boxText);
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    const Fd client = w.addClient(port);
    QVERIFY2(client.valid(), client.why());
    w->CmbSendTo->setEditText(target);
    QCOMPARE(w->TargetListText(), target);

    w->BtnSend->click();
    QVERIFY(nothingArrives(client));
    if (boxText.isEmpty()) {
        QVERIFY(w.boxes.empty());
    } else {
        QCOMPARE(w.boxes.size(), std::size_t{1});
        QCOMPARE(w.boxes[0].text, boxText);
        QVERIFY(w.boxes[0].icon == DialogRecord::Icon::Stop);
    }
    QCOMPARE(wirelet::PacketIndex, 1);
}

// The operator may switch the mode controls while a link is open; Send routes
// by the mode at each press and the link's sockets stay as they are.
void TestSend::routeFollowsModeAtPress() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    const Fd client = w.addClient(port);
    QVERIFY2(client.valid(), client.why());
    w->CmbSendTo->setCurrentIndex(0);
    const long open = wsock::Stats().openSockets;

    // Server link, UDP chosen: the frame goes on the listening socket to the
    // destination and fails quietly.
    w->RBUDP->click();
    QVERIFY(!wirelet::IsTcp);
    w->BtnSend->click();
    QVERIFY(w.boxes.empty());
    QVERIFY(nothingArrives(client));
    QVERIFY(w->BtnClose->isEnabled() && w->BtnSend->isEnabled());
    QCOMPARE(wsock::Stats().openSockets, open);

    // Back to TCP: the picked connection gets the next frame.
    w->RBTCP->click();
    QVERIFY(wirelet::IsTcp && wirelet::IsServer);
    w->BtnSend->click();
    FrameBytes got{};
    QVERIFY(receiveFrame(client.get(), got));
    QCOMPARE(got, expectedFrame("", 1));
    QVERIFY(w.boxes.empty());
}

void TestSend::udpLinkWithServerChosen() {
    Window w;
    const Fd peer = boundSocket(SOCK_DGRAM);
    QVERIFY(openUdpTo(w, peer));
    w.setMode(Mode::TcpServer);
    w->BtnSend->click();
    QCOMPARE(w.boxes.size(), std::size_t{1});
    QCOMPARE(w.boxes[0].text, NoClient);
    QVERIFY(nothingArrives(peer));
}

// A client whose server has gone sends quietly: no signal ends the program.
void TestSend::clientSendAfterServerGone() {
    Window w;
    w.setMode(Mode::TcpClient);
    const Fd server = listener();
    w.setAddresses(QStringLiteral("1"), QString::number(portOf(server.get())));
    QVERIFY(w.connect());
    Fd peer(::accept(server.get(), nullptr, nullptr));
    QVERIFY2(peer.valid(), peer.why());
    w->BtnSend->click();
    FrameBytes got{};
    QVERIFY(receiveFrame(peer.get(), got));
    peer.reset();
    pumpFor(100);
    for (int i = 0; i < 3; ++i) {
        w->BtnSend->click();
        pumpFor(20);
    }
    QVERIFY(w.boxes.empty());
    QVERIFY(w->BtnClose->isEnabled());
    QCOMPARE(wirelet::PacketIndex, 4);
}

// A client that stops reading while the operator sends on: no press waits for
// it, the window keeps running, and what it gets once it reads (after the
// Disconnect) are whole frames in order, those that did not fit having been
// left out whole.
void TestSend::clientThatStopsReading() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    QCOMPARE(::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const sockaddr_in server = loopback(port);
    QCOMPARE(::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    QTRY_COMPARE(wirelet::ConnectionCount, 1);
    w->CmbSendTo->setCurrentIndex(0);

    constexpr int Presses = 40000; // more than the kernel's buffers hold
    constexpr qint64 SlowPressNs = 100'000'000;
    QElapsedTimer sinceTick;
    qint64 longestTickGapMs = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longestTickGapMs = std::max(longestTickGapMs, sinceTick.restart()); });
    sinceTick.start();
    ticker.start();
    int pressed = 0;
    qint64 longestPressNs = 0;
    QElapsedTimer press;
    const QDeadlineTimer deadline(20000);
    // Presses in batches, the event loop running in between as it would
    // between an operator's presses; a press that waits ends the run.
    while (pressed < Presses && longestPressNs < SlowPressNs && !deadline.hasExpired()) {
        for (int i = 0; i < 200 && pressed < Presses; ++i, ++pressed) {
            press.start();
            w->BtnSendClick();
            longestPressNs = std::max(longestPressNs, press.nsecsElapsed());
        }
        pumpFor(1);
    }
    ticker.stop();
    QVERIFY2(longestPressNs < SlowPressNs, QByteArray::number(longestPressNs / 1000) + " us");
    QCOMPARE(pressed, Presses);
    QVERIFY2(longestTickGapMs < 250, QByteArray::number(longestTickGapMs) + " ms");

    // The operator disconnects, and only then does the client read: to the end
    // of the stream, a frame taken in part by the kernel finishing first.
    w->BtnClose->click();
    std::vector<std::uint8_t> stream;
    bool ended = false;
    const QDeadlineTimer reading(20000);
    while (!ended && !reading.hasExpired()) {
        std::uint8_t buffer[65536];
        const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            stream.insert(stream.end(), buffer, buffer + n);
        else if (n == 0)
            ended = true;
        else
            pumpFor(2);
    }
    QVERIFY(ended);
    QCOMPARE(stream.size() % FrameBytes{}.size(), std::size_t{0});
    const std::size_t frames = stream.size() / FrameBytes{}.size();
    QVERIFY2(frames > 0 && frames < std::size_t(Presses), QByteArray::number(qulonglong(frames)));
    int previous = -1;
    for (std::size_t f = 0; f < frames; ++f) {
        FrameBytes got{};
        std::copy_n(stream.begin() + long(f * got.size()), got.size(), got.begin());
        const int index = got[1] | (got[2] << 8);
        QVERIFY2(index > previous, QByteArray::number(index));
        QCOMPARE(got, expectedFrame("", index));
        previous = index;
    }
    QCOMPARE(wirelet::PacketIndex, Presses);
}

QTEST_MAIN(TestSend)
#include "tst_send.moc"
