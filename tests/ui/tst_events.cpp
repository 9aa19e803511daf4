// Socket notifications as the window handles them: frames read and shown (a
// stream cut into 124-byte frames), connections accepted into slots and
// listed, closes freeing their slots.

#include "tests/ui/LinkFixture.h"
#include "ui/PaintPacer.h"

#include <QAbstractItemModel>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <fstream>

using namespace linktest;

namespace {
QByteArray bytesOf(const wirelet::FrameBytes& frame) {
    return QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size()));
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

// A TCP link with one peer that sends to the window: the window as a server
// with the peer in slot 1, or as a client (slot 0) of the test's listener.
struct StreamLink {
    Fd listening; // the client's server
    Fd peer;
    int slot = 0;
};

StreamLink openStream(Window& w, bool server) {
    StreamLink link;
    if (server) {
        link.slot = 1;
        if (const std::uint16_t port = w.openServer())
            link.peer = w.addClient(port);
        return link;
    }
    w.setMode(Mode::TcpClient);
    link.listening = listener();
    w.setAddresses(QStringLiteral("1"), QString::number(portOf(link.listening.get())));
    if (w.connect())
        link.peer = Fd(::accept(link.listening.get(), nullptr, nullptr));
    return link;
}

bool sendBytes(const Fd& peer, const QByteArray& bytes) {
    return ::send(peer.get(), bytes.constData(), static_cast<std::size_t>(bytes.size()),
                  MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Runs the event loop until the window has been notified `count` more times
// than `since`: each read notification is one receive taken.
bool notifiedTimes(long since, long count) {
    return pumpUntil([&] { return wsock::Stats().notifications >= since + count; });
}

// The paints of the log's view and of the Index box, with the box's text as painted.
class PaintRecorder : public QObject {
public:
    PaintRecorder(QWidget* log, QLabel* box) : log_(log), box_(box) {
        log->installEventFilter(this);
        box->installEventFilter(this);
    }
    int logPaints = 0;
    QString boxPainted;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            if (watched == log_)
                ++logPaints;
            else if (watched == box_)
                boxPainted = box_->text();
        }
        return false;
    }

private:
    QWidget* log_;
    QLabel* box_;
};
} // namespace

class TestEvents : public QObject {
    Q_OBJECT

private slots:
    void datagramShown_data();
    void datagramShown();
    void datagramsNotShown();
    void eventValueAndCode_data();
    void eventValueAndCode();
    void streamWholeFramesThenAShortBlock();
    void streamCutIntoFrames_data();
    void streamCutIntoFrames();
    void quietSecondShowsAShortFrame();
    void restShownWhenTheConnectionEnds_data();
    void restShownWhenTheConnectionEnds();
    void clientShowsAddressGivenAtConnect();
    void clientKeepsLinkWhenServerCloses();
    void slotsTakenAndFreed();
    void staleNotificationsTouchNothing();
    void moreThanHundredClients();
    void allocationFailureDropsTheFrame();
    void frameViewComesBeforeLaterTexts_data();
    void frameViewComesBeforeLaterTexts();
    void loneFramePaintedAtOnce_data();
    void loneFramePaintedAtOnce();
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

// Whole frames are shown as each completes; a short block after them is a
// frame of its own once its connection has been quiet for a second, the bytes
// it lacks read as zero.
void TestEvents::streamWholeFramesThenAShortBlock() {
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

// A frame cut by the stream: frame 1 and 60 bytes of frame 2 come in one
// block and are taken by receives of their own; the rest of frame 2 and
// frames 3 to 5 follow. Every frame is shown whole and in step, on a
// server's connection and on a client's main socket alike.
void TestEvents::streamCutIntoFrames_data() {
    QTest::addColumn<bool>("server");
    QTest::newRow("server, slot 1") << true;
    QTest::newRow("client, slot 0") << false;
}

void TestEvents::streamCutIntoFrames() {
    QFETCH(bool, server);
    Window w;
    const StreamLink link = openStream(w, server);
    QVERIFY2(link.peer.valid(), link.peer.why());
    QByteArray stream;
    for (int n = 1; n <= 5; ++n)
        stream += bytesOf(expectedFrame("frame " + QByteArray::number(n), 1000 + n));

    const long notified = wsock::Stats().notifications;
    QVERIFY(sendBytes(link.peer, stream.left(124 + 60)));
    // Frame 1, then the 60 bytes: two receives, so the rest comes apart.
    QVERIFY(notifiedTimes(notified, 2));
    QCOMPARE(w.lines(), 1);
    QVERIFY(sendBytes(link.peer, stream.mid(124 + 60)));
    QTRY_COMPARE(w.lines(), 5);
    QCOMPARE(w->MemoReceive->AllText(),
             QStringLiteral("frame 1\nframe 2\nframe 3\nframe 4\nframe 5"));
    QCOMPARE(w->STOpCode->text(), QStringLiteral("02"));
    QCOMPARE(w->STIndex->text(), QStringLiteral("1005"));
    QCOMPARE(w->STCommand->text(), QStringLiteral("03"));
    QCOMPARE(w.panel(0),
             receivedFrom(server ? portOf(link.peer.get()) : portOf(link.listening.get())));
}

// Bytes short of a frame are shown alone once nothing more has come on the
// connection for a second, never sooner: two 60-byte blocks, the second sent
// as soon as the first was taken, are one frame of 120 bytes (its text cut
// where its bytes end); the next 4 bytes start the following frame.
void TestEvents::quietSecondShowsAShortFrame() {
    Window w;
    const StreamLink link = openStream(w, true);
    QVERIFY2(link.peer.valid(), link.peer.why());
    const QByteArray frame = bytesOf(expectedFrame(QByteArray(120, 'q'), 0x0201));

    const long notified = wsock::Stats().notifications;
    QVERIFY(sendBytes(link.peer, frame.left(60)));
    QVERIFY(notifiedTimes(notified, 1));
    QElapsedTimer sinceLast; // the last byte arrives after this
    sinceLast.start();
    QVERIFY(sendBytes(link.peer, frame.mid(60, 60)));
    QVERIFY(pumpUntil([&] { return w->MemoReceive->LineCount() == 1; }, 5000));
    QVERIFY2(sinceLast.elapsed() >= 1000,
             qPrintable(QStringLiteral("shown after %1 ms").arg(sinceLast.elapsed())));
    QCOMPARE(w->MemoReceive->LastLine(), QString(116, QChar('q')));
    QCOMPARE(w.panel(0), receivedFrom(portOf(link.peer.get())));
    QCOMPARE(w->STOpCode->text(), QStringLiteral("02"));
    QCOMPARE(w->STIndex->text(), QStringLiteral("513"));
    QCOMPARE(w->STCommand->text(), QStringLiteral("03"));

    QVERIFY(sendBytes(link.peer, frame.mid(120)));
    QVERIFY(pumpUntil([&] { return w->MemoReceive->LineCount() == 2; }, 5000));
    QCOMPARE(w.lines(), 2); // and the boxes show it
    QCOMPARE(w->MemoReceive->LastLine(), QString());
    QCOMPARE(w->STOpCode->text(), QStringLiteral("113")); // 'q'
    QCOMPARE(w->STIndex->text(), QStringLiteral("29041"));
    QCOMPARE(w->STCommand->text(), QStringLiteral("113"));
}

// A rest short of a frame held when its connection ends is shown as one short
// frame before the end is handled: the peer's close or reset (the close
// event; on the main socket too), Disconnect, the window closing. The freed
// slot starts empty: the next connection's first frame is shown whole.
enum class Ending { PeerCloses, PeerResets, Disconnect, WindowCloses };
Q_DECLARE_METATYPE(Ending)

void TestEvents::restShownWhenTheConnectionEnds_data() {
    QTest::addColumn<bool>("server");
    QTest::addColumn<Ending>("ending");
    QTest::newRow("slot 1: the peer closes") << true << Ending::PeerCloses;
    QTest::newRow("slot 1: the peer resets") << true << Ending::PeerResets;
    QTest::newRow("slot 0: the server closes") << false << Ending::PeerCloses;
    QTest::newRow("slot 1: Disconnect") << true << Ending::Disconnect;
    QTest::newRow("slot 0: Disconnect") << false << Ending::Disconnect;
    QTest::newRow("slot 1: the window closes") << true << Ending::WindowCloses;
}

void TestEvents::restShownWhenTheConnectionEnds() {
    QFETCH(bool, server);
    QFETCH(Ending, ending);
    Window w;
    StreamLink link = openStream(w, server);
    QVERIFY2(link.peer.valid(), link.peer.why());
    const QByteArray rest = bytesOf(expectedFrame(QByteArray(60, 'r'), 77)).left(50);
    int linesAtUnlisting = -1;
    QObject::connect(w->CmbSendTo->model(), &QAbstractItemModel::rowsRemoved, w.form.get(),
                     [&] { linesAtUnlisting = int(w->MemoReceive->LineCount()); });

    const long notified = wsock::Stats().notifications;
    QVERIFY(sendBytes(link.peer, rest));
    QVERIFY(notifiedTimes(notified, 1));
    switch (ending) {
    case Ending::PeerResets:
    case Ending::PeerCloses: {
        if (ending == Ending::PeerResets) {
            const linger abort{1, 0};
            QCOMPARE(::setsockopt(link.peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        }
        const long beforeClose = wsock::Stats().notifications;
        link.peer.reset();
        QVERIFY(notifiedTimes(beforeClose, 1)); // the close event, handled
        break;
    }
    case Ending::Disconnect:
        w->BtnClose->click();
        break;
    case Ending::WindowCloses:
        w->close();
        break;
    }
    QCOMPARE(w.lines(), 1);
    QCOMPARE(w->MemoReceive->LastLine(), QString(46, QChar('r')));
    QCOMPARE(w->STOpCode->text(), QStringLiteral("02"));
    QCOMPARE(w->STIndex->text(), QStringLiteral("77"));
    QCOMPARE(w->STCommand->text(), QStringLiteral("03"));
    if (ending == Ending::PeerCloses || ending == Ending::PeerResets) {
        if (server) {
            QCOMPARE(wirelet::ConnectionCount, 0);
            QCOMPARE(linesAtUnlisting, 1); // shown before the slot went
        } else {
            QVERIFY(w->BtnClose->isEnabled()); // the main socket's close keeps the link
        }
    }
    if (ending == Ending::Disconnect)
        QCOMPARE(w.panel(0), QStringLiteral("已關閉套接字！！"));
    if (ending == Ending::WindowCloses || (!server && ending == Ending::PeerCloses))
        return;

    // The slot's next connection: its first frame whole, no old byte in it.
    if (ending == Ending::Disconnect)
        link = openStream(w, server);
    else
        link.peer = w.addClient(portOf(wirelet::Sockets[0]));
    QVERIFY2(link.peer.valid(), link.peer.why());
    QVERIFY(sendBytes(link.peer, bytesOf(expectedFrame("next connection", 78))));
    QTRY_COMPARE(w.lines(), 2);
    QCOMPARE(w->MemoReceive->LastLine(), QStringLiteral("next connection"));
    QCOMPARE(w->STIndex->text(), QStringLiteral("78"));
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

// A frame after a quiet interval reaches the screen within one turn of the
// event loop after the turn that read it: the log's new line and the boxes,
// painted together, with no paint interval waited for.
void TestEvents::loneFramePaintedAtOnce_data() {
    QTest::addColumn<bool>("stream");
    QTest::newRow("datagram") << false;
    QTest::newRow("stream") << true;
}

void TestEvents::loneFramePaintedAtOnce() {
    QFETCH(bool, stream);
    Window w;
    Fd peer;
    std::uint16_t local = 0;
    if (stream) {
        peer = openStream(w, true).peer;
        QVERIFY2(peer.valid(), peer.why());
    } else {
        local = w.openUdp();
        QVERIFY(local != 0);
        peer = boundSocket(SOCK_DGRAM);
    }
    pumpFor(4 * wirelet::PaintPacer::IntervalMs); // quiet: whatever Connect changed is painted
    PaintRecorder painted(w->MemoReceive->viewport(), w->STIndex);

    const long before = wsock::Stats().notifications;
    const auto frame = expectedFrame("lone", 7);
    if (stream)
        QVERIFY(sendBytes(peer, bytesOf(frame)));
    else
        sendDatagram(peer.get(), local, frame.data(), frame.size());
    QElapsedTimer clock;
    clock.start();
    while (wsock::Stats().notifications == before && clock.elapsed() < 3000)
        QCoreApplication::processEvents();
    QCOMPARE(w->MemoReceive->LineCount(), 1);
    QCoreApplication::processEvents();
    QVERIFY2(painted.logPaints > 0, "the log's new line waits for a paint interval");
    QCOMPARE(painted.boxPainted, QStringLiteral("7"));
}

QTEST_MAIN(TestEvents)
#include "tst_events.moc"
