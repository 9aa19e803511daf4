// Socket notifications as the window handles them: frames read and shown,
// connections accepted into slots and listed, closes freeing their slots.

#include "tests/ui/LinkFixture.h"
#include "ui/PaintPacer.h"

#include <QElapsedTimer>

#include <sys/resource.h>

#include <fstream>

using namespace linktest;

namespace {
QByteArray bytesOf(const wirelet::FrameBytes& frame) {
    return QByteArray(reinterpret_cast<const char*>(frame.data()), frame.size());
}

QString receivedFrom(std::uint16_t port) {
    return QStringLiteral("收到來自ip地址:127.0.0.1   端口:%1的數據").arg(port);
}

// The process's address space now, in bytes.
rlim_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

wsock::Message notification(unsigned code, std::uint32_t lParam) {
    wsock::Message m;
    m.code = code;
    m.lParam = lParam;
    return m;
}
} // namespace

class TestEvents : public QObject {
    Q_OBJECT

private slots:
    void datagramShown_data();
    void datagramShown();
    void datagramsNotShown();
    void eventValueAndCode_data();
    void eventValueAndCode();
    void streamReadsOneFramePerReceive();
    void clientShowsAddressGivenAtConnect();
    void clientKeepsLinkWhenServerCloses();
    void slotsTakenAndFreed();
    void staleNotificationsTouchNothing();
    void moreThanHundredClients();
    void allocationFailureDropsTheFrame();
    void frameViewComesBeforeLaterTexts_data();
    void frameViewComesBeforeLaterTexts();
};

void TestEvents::datagramShown_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QString>("opCode");
    QTest::addColumn<QString>("index");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("line");
    QTest::newRow("sent frame") << bytesOf(expectedFrame("hello", 7)) << "02"
                                << "7"
                                << "03"
                                << "hello";
    QTest::newRow("index little-endian") << QByteArray("\xC8\x01\x02\x0Ctext", 8) << "200"
                                         << "513"
                                         << "12"
                                         << "text";
    QTest::newRow("one byte") << QByteArray("\x07", 1) << "07"
                              << "0"
                              << "00"
                              << "";
    QTest::newRow("120 text bytes, no zero")
        << QByteArray("\x02\x00\x00\x03", 4) + QByteArray(120, 'x') << "02"
        << "0"
        << "03" << QString(120, QChar('x'));
    QTest::newRow("utf-8 text") << bytesOf(expectedFrame("中文 text", 65535)) << "02"
                                << "65535"
                                << "03" << QStringLiteral("中文 text");
    // Texts from outside are shown as the characters they are, never read as
    // markup or controls.
    QTest::newRow("markup") << bytesOf(expectedFrame("<b>x</b> &amp; <a href=\"y\">", 1)) << "02"
                            << "1"
                            << "03" << QStringLiteral("<b>x</b> &amp; <a href=\"y\">");
    QTest::newRow("control characters")
        << bytesOf(expectedFrame("\x01\x07\t\x1b[31mred\x7f", 1)) << "02"
        << "1"
        << "03" << QStringLiteral("\\x01\\x07\t\\x1b[31mred\\x7f"); // as marks, TAB as it is
    QTest::newRow("invalid utf-8") << bytesOf(expectedFrame("a\xff\xfe\xc3(b", 1)) << "02"
                                   << "1"
                                   << "03" << QStringLiteral("a\uFFFD\uFFFD\uFFFD(b");
    QTest::newRow("right-to-left marks")
        << bytesOf(expectedFrame("\u202Eabc\u200F\u2067d", 1)) << "02"
        << "1"
        << "03" << QStringLiteral("\u202Eabc\u200F\u2067d");
}

void TestEvents::datagramShown() {
    QFETCH(QByteArray, datagram);
    QFETCH(QString, opCode);
    QFETCH(QString, index);
    QFETCH(QString, command);
    QFETCH(QString, line);
    Window w;
    const std::uint16_t local = w.openUdp();
    QVERIFY(local != 0);
    const Fd peer = boundSocket(SOCK_DGRAM);

    sendDatagram(peer.get(), local, datagram.constData(),
                 static_cast<std::size_t>(datagram.size()));
    QTRY_COMPARE(w.lines(), 1);
    QCOMPARE(w.panel(0), receivedFrom(portOf(peer.get())));
    QCOMPARE(w->STOpCode->text(), opCode);
    QCOMPARE(w->STIndex->text(), index);
    QCOMPARE(w->STCommand->text(), command);
    QCOMPARE(w->MemoReceive->LastLine(), line);
    // The sender is now the destination.
    QCOMPARE(ntohs(wirelet::PeerAddrs[0].sin_port), portOf(peer.get()));
}

// An empty datagram and one longer than a frame show nothing; the next frame
// shows as usual.
void TestEvents::datagramsNotShown() {
    Window w;
    const std::uint16_t local = w.openUdp();
    QVERIFY(local != 0);
    const Fd peer = boundSocket(SOCK_DGRAM);
    const QByteArray tooLong(125, 'L');
    sendDatagram(peer.get(), local, "", 0);
    sendDatagram(peer.get(), local, tooLong.constData(), 125);
    const auto marker = expectedFrame("marker", 1);
    sendDatagram(peer.get(), local, marker.data(), marker.size());

    QTRY_COMPARE(w->MemoReceive->LastLine(), QStringLiteral("marker"));
    QCOMPARE(w.lines(), 1);
    QCOMPARE(w->STIndex->text(), QStringLiteral("1"));
}

// Notifications are told apart by the low 16 bits of lParam alone, and only
// the codes of slots 0 to 100 are handled. Each synthetic notification is
// handed in while a datagram waits on the main socket.
void TestEvents::eventValueAndCode_data() {
    QTest::addColumn<unsigned>("code");
    QTest::addColumn<std::uint32_t>("lParam");
    QTest::addColumn<bool>("reads");
    QTest::newRow("read") << 1106u << std::uint32_t{1} << true;
    QTest::newRow("read with an error code") << 1106u << std::uint32_t{0x27310001} << true;
    QTest::newRow("connect result 16") << 1106u << std::uint32_t{16} << false;
    QTest::newRow("read and close bits at once") << 1106u << std::uint32_t{33} << false;
    QTest::newRow("code below the range") << 1105u << std::uint32_t{1} << false;
    QTest::newRow("code above the range") << 1207u << std::uint32_t{1} << false;
    QTest::newRow("read on a free slot") << 1107u << std::uint32_t{1} << false;
}

void TestEvents::eventValueAndCode() {
    QFETCH(unsigned, code);
    QFETCH(std::uint32_t, lParam);
    QFETCH(bool, reads);
    Window w;
    const std::uint16_t local = w.openUdp();
    QVERIFY(local != 0);
    const Fd peer = boundSocket(SOCK_DGRAM);
    const auto frame = expectedFrame("waiting", 4);
    sendDatagram(peer.get(), local, frame.data(), frame.size());

    // No event loop runs in between: only the synthetic notification can read.
    wsock::Message m = notification(code, lParam);
    w->WndProc(m);
    QCOMPARE(w.lines(), reads ? 1 : 0);
    // What was not read is still there for the layer's own notification.
    QTRY_COMPARE(w.lines(), 1);
    QCOMPARE(w->MemoReceive->LastLine(), QStringLiteral("waiting"));
}

// Stream data is not reassembled: each receive of up to 124 bytes is a frame.
void TestEvents::streamReadsOneFramePerReceive() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    const Fd client = w.addClient(port);
    QVERIFY2(client.valid(), client.why());

    const QByteArray two = bytesOf(expectedFrame("first", 1)) + bytesOf(expectedFrame("second", 2));
    QCOMPARE(::send(client.get(), two.constData(), 248, 0), ssize_t{248});
    QTRY_COMPARE(w.lines(), 2);
    QCOMPARE(w->MemoReceive->AllText(), QStringLiteral("first\nsecond"));
    QCOMPARE(w->STIndex->text(), QStringLiteral("2"));
    QCOMPARE(w.panel(0), receivedFrom(portOf(client.get())));

    QCOMPARE(::send(client.get(), "\x05\x09\x00\x01z", 5, 0), ssize_t{5});
    QTRY_COMPARE(w.lines(), 3);
    QCOMPARE(w->MemoReceive->LastLine(), QStringLiteral("z"));
    QCOMPARE(w->STOpCode->text(), QStringLiteral("05"));
    QCOMPARE(w->STIndex->text(), QStringLiteral("9"));
    QCOMPARE(w->STCommand->text(), QStringLiteral("01"));
}

// A stream receive leaves the stored address alone: a client shows the
// destination it connected to.
void TestEvents::clientShowsAddressGivenAtConnect() {
    Window w;
    w.setMode(Mode::TcpClient);
    const Fd server = listener();
    const std::uint16_t port = portOf(server.get());
    w.setAddresses(QStringLiteral("1"), QString::number(port), QStringLiteral("127.1"));
    QVERIFY(w.connect());
    const Fd peer(::accept(server.get(), nullptr, nullptr));
    QVERIFY2(peer.valid(), peer.why());
    const auto frame = expectedFrame("to client", 3);
    ::send(peer.get(), frame.data(), frame.size(), 0);
    QTRY_COMPARE(w.lines(), 1);
    QCOMPARE(w.panel(0), receivedFrom(port));
}

// The main socket's close keeps the link: buttons and count unchanged, the
// socket stays open until Disconnect.
void TestEvents::clientKeepsLinkWhenServerCloses() {
    Window w;
    w.setMode(Mode::TcpClient);
    Fd server = listener();
    w.setAddresses(QStringLiteral("1"), QString::number(portOf(server.get())));
    QVERIFY(w.connect());
    Fd peer(::accept(server.get(), nullptr, nullptr));
    const QString text = w.panel(0);
    const long open = wsock::Stats().openSockets;
    const long notified = wsock::Stats().notifications;
    peer.reset();
    QTRY_VERIFY(wsock::Stats().notifications > notified);
    pumpFor(100);
    QVERIFY(w->BtnClose->isEnabled());
    QVERIFY(!w->BtnConnect->isEnabled());
    QCOMPARE(w.panel(0), text);
    QCOMPARE(wsock::Stats().openSockets, open);
    // The close is reported once: nothing spins on the ended stream.
    QVERIFY(wsock::Stats().notifications - notified < 5);
}

void TestEvents::slotsTakenAndFreed() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    Fd c1 = w.addClient(port);
    Fd c2 = w.addClient(port);
    Fd c3 = w.addClient(port);
    QVERIFY(c1.valid() && c2.valid() && c3.valid());
    const std::uint16_t p1 = portOf(c1.get()), p2 = portOf(c2.get()), p3 = portOf(c3.get());
    QCOMPARE(w.items(), (QStringList{itemText(1, p1), itemText(2, p2), itemText(3, p3)}));
    QCOMPARE(w.panel(2), countText(3));
    QCOMPARE(w->TargetListText(), QString()); // adding picks nothing

    c2.reset();
    QTRY_COMPARE(wirelet::ConnectionCount, 2);
    QVERIFY(!wirelet::SlotUsed[2]);
    QCOMPARE(w.items(), (QStringList{itemText(1, p1), itemText(3, p3)}));
    QCOMPARE(w.panel(2), countText(2));

    const Fd c4 = w.addClient(port);
    QVERIFY2(c4.valid(), c4.why());
    const std::uint16_t p4 = portOf(c4.get());
    QVERIFY(wirelet::SlotUsed[2]);
    QCOMPARE(w.items(), (QStringList{itemText(1, p1), itemText(3, p3), itemText(2, p4)}));
    QCOMPARE(w.panel(2), countText(3));

    // A picked item that goes keeps its text shown.
    w->CmbSendTo->setCurrentIndex(1);
    QCOMPARE(w->TargetListText(), itemText(3, p3));
    c3.reset();
    QTRY_COMPARE(wirelet::ConnectionCount, 2);
    QCOMPARE(w.items(), (QStringList{itemText(1, p1), itemText(2, p4)}));
    QCOMPARE(w->TargetListText(), itemText(3, p3));
}

// A notification for a slot that is no longer in use (already closed, or
// freed by Disconnect) neither reads nor closes anything nor moves the count.
void TestEvents::staleNotificationsTouchNothing() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    Fd c1 = w.addClient(port);
    const Fd c2 = w.addClient(port);
    QVERIFY(c1.valid() && c2.valid());
    c1.reset();
    QTRY_COMPARE(wirelet::ConnectionCount, 1);
    const long open = wsock::Stats().openSockets;
    const QStringList items = w.items();

    wsock::Message close = notification(wirelet::BaseNotifyCode + 1, wsock::EventClose);
    wsock::Message read = notification(wirelet::BaseNotifyCode + 1, wsock::EventRead);
    w->WndProc(close);
    w->WndProc(read);
    QCOMPARE(wirelet::ConnectionCount, 1);
    QCOMPARE(w.panel(2), countText(1));
    QCOMPARE(w.items(), items);
    QCOMPARE(wsock::Stats().openSockets, open);

    // Slot 2 still works.
    const auto frame = expectedFrame("still here", 5);
    ::send(c2.get(), frame.data(), frame.size(), 0);
    QTRY_COMPARE(w->MemoReceive->LastLine(), QStringLiteral("still here"));

    w->BtnClose->click();
    wsock::Message closeAfterDisconnect =
        notification(wirelet::BaseNotifyCode + 2, wsock::EventClose);
    w->WndProc(closeAfterDisconnect);
    QCOMPARE(wirelet::ConnectionCount, 1);
    QCOMPARE(w.panel(2), QString());
    QCOMPARE(w.panel(0), QStringLiteral("已關閉套接字！！"));
}

// The table holds at most 100: a connection beyond them is refused at once
// (accepted and closed, so its client sees the end instead of waiting in the
// listener's queue), nothing spins, and a freed slot serves the next client.
void TestEvents::moreThanHundredClients() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    std::vector<Fd> clients;
    for (int i = 1; i <= wirelet::MaxConnections; ++i) {
        clients.push_back(w.addClient(port));
        QVERIFY2(clients.back().valid(), qPrintable(QStringLiteral("client %1").arg(i)));
    }
    QCOMPARE(w.panel(2), countText(100));

    const Fd extra1 = connectedTo(port);
    const Fd extra2 = connectedTo(port);
    QVERIFY(extra1.valid() && extra2.valid());
    bool ended1 = false, ended2 = false;
    QVERIFY(pumpUntil(
        [&] {
            ended1 = ended1 || seesEnd(extra1.get(), 0);
            ended2 = ended2 || seesEnd(extra2.get(), 0);
            return ended1 && ended2;
        },
        2000));
    const long notified = wsock::Stats().notifications;
    pumpFor(300);
    QVERIFY2(wsock::Stats().notifications - notified < 10, "the full table spins");
    QCOMPARE(wirelet::ConnectionCount, 100);
    QCOMPARE(w->CmbSendTo->count(), 100);
    QCOMPARE(w.panel(2), countText(100));
    QVERIFY(!w.items().contains(itemText(101, portOf(extra1.get()))));

    // Freeing slot 5 serves the next client that connects, listed last.
    clients[4].reset();
    QTRY_COMPARE(wirelet::ConnectionCount, 99);
    const Fd next = w.addClient(port);
    QVERIFY2(next.valid(), next.why());
    QCOMPARE(w.items().last(), itemText(5, portOf(next.get())));
    QCOMPARE(w->CmbSendTo->count(), 100);
    QCOMPARE(w.panel(2), countText(100));
    const auto frame = expectedFrame("one hundred and one", 1);
    ::send(next.get(), frame.data(), frame.size(), 0);
    QTRY_COMPARE(w->MemoReceive->LastLine(), QStringLiteral("one hundred and one"));
}

// Out of memory, a frame the log cannot store is dropped and counted on the
// note line, and no message box opens: laying one out would need memory too.
// Every new mapping is refused by an address-space limit at the size in use.
void TestEvents::allocationFailureDropsTheFrame() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer reserves address space far beyond any limit set here");
#endif
    // A small budget: the log maps a new chunk every 64 KiB.
    qputenv("WIRELET_LOG_BUDGET_MB", "1");
    Window w;
    qunsetenv("WIRELET_LOG_BUDGET_MB");
    const std::uint16_t local = w.openUdp();
    QVERIFY(local != 0);
    const Fd peer = boundSocket(SOCK_DGRAM);
    const auto first = expectedFrame("before", 1);
    sendDatagram(peer.get(), local, first.data(), first.size());
    QTRY_COMPARE(w->MemoReceive->LastLine(), QStringLiteral("before"));

    constexpr int Frames = 1500; // 180 KB of text: two more chunks
    const auto frame = expectedFrame(QByteArray(120, 'x'), 2);
    const wirelet::ReceiveLog& log = *w->MemoReceive;
    const auto handled = [&] { return log.AppendedLines() + log.Lines().Lost().outOfMemory; };
    {
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_AS, &saved), 0);
        struct Restore {
            rlimit limit;
            ~Restore() { ::setrlimit(RLIMIT_AS, &limit); }
        } restore{saved};
        rlimit lowered = saved;
        lowered.rlim_cur = addressSpaceInUse();
        QCOMPARE(::setrlimit(RLIMIT_AS, &lowered), 0);
        for (int sent = 0; sent < Frames; sent += 100) {
            for (int i = 0; i < 100; ++i)
                sendDatagram(peer.get(), local, frame.data(), frame.size());
            pumpUntil([&] { return handled() == 1 + sent + 100; });
        }
    }
    QCOMPARE(handled(), qint64{1 + Frames});
    QCOMPARE(w.boxes.size(), std::size_t{0});
    const qint64 lost = log.Lines().Lost().outOfMemory;
    QVERIFY(lost > 0);
    QCOMPARE(log.LineText(0), QStringLiteral("[%1 frames not shown: out of memory]").arg(lost));
    QCOMPARE(log.LineText(1), QStringLiteral("before"));

    // With memory back, frames are shown again.
    const auto after = expectedFrame("after", 3);
    sendDatagram(peer.get(), local, after.data(), after.size());
    QTRY_COMPARE(log.LastLine(), QStringLiteral("after"));
    QTRY_COMPARE(w->STIndex->text(), QStringLiteral("3")); // within a paint interval
}

// The last frame's sender and header are shown within a paint interval; one
// still waiting when Disconnect writes its status or a message box opens is
// applied first, never after them.
void TestEvents::frameViewComesBeforeLaterTexts_data() {
    QTest::addColumn<bool>("disconnect"); // else: a refused Send's message box
    QTest::newRow("Disconnect") << true;
    QTest::newRow("message box") << false;
}

void TestEvents::frameViewComesBeforeLaterTexts() {
    QFETCH(bool, disconnect);
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    const Fd client = w.addClient(port);
    QVERIFY2(client.valid(), client.why());
    QString indexAtBox = QStringLiteral("no box");
    wirelet::SetDialogHook([&](const wirelet::DialogRecord& box) {
        indexAtBox = w->STIndex->text();
        w.boxes.push_back(box);
    });

    const auto frame = expectedFrame("late", 42);
    QCOMPARE(::send(client.get(), frame.data(), frame.size(), 0), ssize_t(frame.size()));
    // Taken at once, well inside the paint interval its view waits for.
    QElapsedTimer clock;
    clock.start();
    while (w->MemoReceive->LineCount() == 0 && clock.elapsed() < 3000)
        QCoreApplication::processEvents();
    QCOMPARE(w->MemoReceive->LineCount(), 1);

    if (disconnect)
        w->BtnClose->click();
    else
        w->BtnSend->click(); // a connection, none picked: 錯誤提示
    pumpFor(4 * wirelet::PaintPacer::IntervalMs);
    if (disconnect) {
        QCOMPARE(w->StatusBar1->PanelText(0), QStringLiteral("已關閉套接字！！"));
        QCOMPARE(w->STIndex->text(), QStringLiteral("42"));
    } else {
        QCOMPARE(w.boxes.size(), std::size_t(1));
        QCOMPARE(indexAtBox, QStringLiteral("42"));
        QCOMPARE(w->StatusBar1->PanelText(0), receivedFrom(portOf(client.get())));
    }
}

QTEST_MAIN(TestEvents)
#include "tst_events.moc"
