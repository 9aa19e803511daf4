// Connect, Disconnect and closing the window, against loopback peers.

#include "tests/ui/LinkFixture.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QTimer>

using namespace linktest;
using wirelet::DialogRecord;

// Drives a window through Connect, Disconnect and closing, and checks what the user would see
// (status panels, buttons, message boxes) together with the socket layer's own counters. A typical
// test builds its own Window, sets a mode and addresses, connects to sockets the test holds on
// loopback, and then compares. The counters from wsock::Stats() keep running across the tests of
// the process, so some checks compare with a snapshot, while those that expect zero open sockets
// or equal startups and cleanups rely on earlier tests having closed everything. Mode is declared
// to the meta-type system here because the data tables carry it as a column.
Q_DECLARE_METATYPE(linktest::Mode)

namespace {
// Panel 0 text written before anything is opened. It stays there when a port field fails to
// convert, which is why the conversion rows of failure_data() expect it and not OpenFailed.
const QString Connecting = QStringLiteral("正在建立連接....");
const QString OpenFailed = QStringLiteral("創建套接字失敗!!");
const QString Closed = QStringLiteral("已關閉套接字！！");

// Not the negation of buttonsShowClosed(): both demand an exact state of all three buttons, so a
// mixed one, such as Connect and Send both disabled, fails either check.
bool buttonsShowOpen(const Window& w) {
    return !w->BtnConnect->isEnabled() && w->BtnClose->isEnabled() && w->BtnSend->isEnabled();
}
bool buttonsShowClosed(const Window& w) {
    return w->BtnConnect->isEnabled() && !w->BtnClose->isEnabled() && !w->BtnSend->isEnabled();
}
} // namespace

class TestConnect : public QObject {
    Q_OBJECT

private slots:
    void success_data();
    void success();
    void startStateBindsDespiteBox();
    void serverChosenWithTheControls();
    void failure_data();
    void failure();
    void portAndHostText_data();
    void portAndHostText();
    void nestedPressOpensOneLink();
    void busyCursorWhileConnecting_data();
    void busyCursorWhileConnecting();
    void connectGivesUpOnDroppedSyns();
    void disconnectAfterTwoClients();
    void closingWindowClosesEverySocket();
    void closingWindowWithoutLink();
};

void TestConnect::success_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("countPanel");
    QTest::newRow("udp bound") << Mode::UdpBound
                               << QStringLiteral("連接成功！, ---綁定端口,---UDP方式") << QString();
    QTest::newRow("udp unbound") << Mode::UdpUnbound << QStringLiteral("連接成功！,---UDP方式")
                                 << QString();
    // The client and UDP rows leave the count panel empty; the server row alone expects a count,
    // and it starts at zero.
    QTest::newRow("tcp client") << Mode::TcpClient
                                << QStringLiteral("連接成功！,---TCP方式,---客戶端") << QString();
    // Server checks the Bind box, so the text reports binding.
    QTest::newRow("tcp server") << Mode::TcpServer
                                << QStringLiteral("連接成功！, ---綁定端口,---TCP方式,---服務端")
                                << countText(0);
}

void TestConnect::success() {
    QFETCH(Mode, mode);
    QFETCH(QString, text);
    QFETCH(QString, countPanel);
    Window w;
    w.setMode(mode);
    // Only the TCP client row connects to this listener. In the other modes its port just serves
    // as a valid number for the remote field.
    const Fd server = listener();
    const std::uint16_t local = freePort();
    w.setAddresses(QString::number(local), QString::number(portOf(server.get())));
    // Startups accumulate over the whole run, so the check below is for one more than this value,
    // not for a total of one.
    const long startups = wsock::Stats().startups;

    QVERIFY(w.connect());
    QCOMPARE(w.panel(0), text);
    QCOMPARE(w.panel(2), countPanel);
    QVERIFY(buttonsShowOpen(w));
    QVERIFY(w.boxes.empty());
    QCOMPARE(wsock::Stats().startups, startups + 1);
    // Gives the server an accepted connection before Disconnect, so the zero count of open sockets
    // at the end covers that socket as well as the listening one.
    if (mode == Mode::TcpServer)
        QVERIFY(w.addClient(local).valid());

    w->BtnClose->click();
    QVERIFY(buttonsShowClosed(w));
    QCOMPARE(w.panel(0), Closed);
    QCOMPARE(w.panel(2), QString());
    QCOMPARE(wsock::Stats().cleanups, wsock::Stats().startups);
    // The listener made by this test is still open here; the counter covers the window's sockets
    // only.
    QCOMPARE(wsock::Stats().openSockets, 0);
}

// At start IsBind is true while the box shows unchecked: the link binds, the
// text does not say so.
void TestConnect::startStateBindsDespiteBox() {
    // No setMode() call: the test is about the state a new window starts in.
    Window w;
    QVERIFY(!w->ChkBind->isChecked());
    QVERIFY(wirelet::IsBind);
    const std::uint16_t local = freePort();
    w.setAddresses(QString::number(local), QStringLiteral("9"));
    QVERIFY(w.connect());
    QCOMPARE(w.panel(0), QStringLiteral("連接成功！,---UDP方式"));

    // The proof of binding: a datagram addressed to the local port can reach the window only if
    // its socket is really bound to that port.
    const Fd peer = boundSocket(SOCK_DGRAM);
    const auto frame = expectedFrame("bound", 1);
    sendDatagram(peer.get(), local, frame.data(), frame.size());
    QTRY_COMPARE(w->MemoReceive->LastLine(), QStringLiteral("bound"));
}

// Choosing Server under TCP checks the Bind box, so the text reports binding.
void TestConnect::serverChosenWithTheControls() {
    Window w;
    // Checked first so that the binding text expected below can only come from the two clicks.
    QVERIFY(!w->ChkBind->isChecked());
    w->RBTCP->click();
    w->RBServer->click();
    const std::uint16_t port = freePort();
    w.setAddresses(QString::number(port), QStringLiteral("9"));
    QVERIFY(w.connect());
    QCOMPARE(w.panel(0), QStringLiteral("連接成功！, ---綁定端口,---TCP方式,---服務端"));
    QCOMPARE(w.panel(2), countText(0));
    QVERIFY(w.boxes.empty());
    QVERIFY(w.addClient(port).valid());
}

void TestConnect::failure_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("localPort"); // "FREE": a free port, "BUSY": one the test holds
    QTest::addColumn<QString>("remotePort");
    QTest::addColumn<QString>("boxText"); // the exception display, or empty
    QTest::addColumn<QString>("text");
    QTest::newRow("empty local port")
        << Mode::UdpBound << ""
        << "FREE"
        << "'\u2068\u2069' is not a valid integer value." << Connecting;
    // Both fields are bad, yet the box names only 8a: the local port is converted first and its
    // failure ends the attempt.
    QTest::newRow("bad local port reported first")
        << Mode::UdpBound << "8a"
        << "zz"
        << "'\u20688a\u2069' is not a valid integer value." << Connecting;
    // A blank after the digits is refused, whereas portAndHostText_data() has a row where blanks
    // before them are accepted.
    QTest::newRow("trailing blank in remote port")
        << Mode::UdpBound << "FREE"
        << "12 "
        << "'\u206812 \u2069' is not a valid integer value." << Connecting;
    // Both port fields are converted in this mode too, so a bad text in the one a server has no
    // use for still stops Connect. The next row is the mirror case for a client.
    QTest::newRow("letters in hidden remote port of a server")
        << Mode::TcpServer << "FREE"
        << "abc"
        << "'\u2068abc\u2069' is not a valid integer value." << Connecting;
    QTest::newRow("letters in hidden local port of a client")
        << Mode::TcpClient << "x"
        << "FREE"
        << "'\u2068x\u2069' is not a valid integer value." << Connecting;
    QTest::newRow("udp port in use") << Mode::UdpBound << "BUSY"
                                     << "FREE"
                                     << "" << OpenFailed;
    QTest::newRow("tcp port in use") << Mode::TcpServer << "BUSY"
                                     << "FREE"
                                     << "" << OpenFailed;
    // Nothing listens on the free remote port, so loopback refuses the connection at once.
    QTest::newRow("refused connect") << Mode::TcpClient << "FREE"
                                     << "FREE"
                                     << "" << OpenFailed;
}

void TestConnect::failure() {
    QFETCH(Mode, mode);
    QFETCH(QString, localPort);
    QFETCH(QString, remotePort);
    QFETCH(QString, boxText);
    QFETCH(QString, text);
    Window w;
    w.setMode(mode);
    // UDP and TCP have separate port spaces, so the blocking socket must be of the same type as
    // the one the window will open; a datagram socket would not get in the way of a TCP server.
    Fd busy = boundSocket(mode == Mode::UdpBound ? SOCK_DGRAM : SOCK_STREAM);
    // On Linux two TCP sockets that both set SO_REUSEADDR may bind one port as long as neither
    // listens. Listening makes the port taken whatever options are set.
    if (mode == Mode::TcpServer)
        QVERIFY(::listen(busy.get(), 1) == 0);
    // Turns the table's placeholders into real ports at run time; other texts, including the empty
    // one, go into the field unchanged.
    const auto place = [&](const QString& field) {
        if (field == "FREE")
            return QString::number(freePort());
        if (field == "BUSY")
            return QString::number(portOf(busy.get()));
        return field;
    };
    w.setAddresses(place(localPort), place(remotePort));
    // Marker texts tell a cleared panel from an untouched one: a failed open clears both, a failed
    // conversion leaves panel 2 reading "two".
    w->StatusBar1->SetPanelText(1, QStringLiteral("one"));
    w->StatusBar1->SetPanelText(2, QStringLiteral("two"));
    const wsock::LayerStats before = wsock::Stats();

    QVERIFY(!w.connect());
    QVERIFY(buttonsShowClosed(w));
    QCOMPARE(w.panel(0), text);
    if (boxText.isEmpty()) {
        QVERIFY(w.boxes.empty());
        QCOMPARE(w.panel(1), QString());
        QCOMPARE(w.panel(2), QString());
    } else {
        QCOMPARE(w.boxes.size(), std::size_t{1});
        QCOMPARE(w.boxes[0].text, boxText);
        QVERIFY(w.boxes[0].icon == DialogRecord::Icon::Stop);
        QCOMPARE(w.panel(2), QStringLiteral("two"));
        // A bad field is found before the socket layer is started, so the count must not have
        // moved.
        QCOMPARE(wsock::Stats().startups, before.startups);
    }
    // Compares the two increases, so it holds for a failure before startup (0 and 0) and for one
    // after it, where the startup must be paired with a cleanup (1 and 1).
    QCOMPARE(wsock::Stats().cleanups - before.cleanups, wsock::Stats().startups - before.startups);
    QCOMPARE(wsock::Stats().openSockets, before.openSockets);
}

// The port is the low 16 bits of any integer text; the host is classic dot
// notation only, never a name.
void TestConnect::portAndHostText_data() {
    // {port}: the listener's port; {wrapped}: that plus 65536; {hex}: in hex digits
    QTest::addColumn<QString>("remotePort");
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("opens");
    QTest::newRow("decimal") << "{port}"
                             << "127.0.0.1" << true;
    // With a listener on 40000 the field reads +105536, and 105536 - 65536 = 40000. The leading
    // plus sign is accepted as well.
    QTest::newRow("wraps past 65535") << "+{wrapped}"
                                      << "127.0.0.1" << true;
    // Only the {hex} part is replaced and the dollar stays: port 40000 gives $9c40.
    QTest::newRow("hex with dollar") << "${hex}"
                                     << "127.0.0.1" << true;
    QTest::newRow("leading spaces") << "  {port}"
                                    << "127.0.0.1" << true;
    // In dot notation the last part fills all remaining bytes, so 127.1 is 127.0.0.1. The next row
    // writes the same address as a single 32-bit number.
    QTest::newRow("two-part address") << "{port}"
                                      << "127.1" << true;
    QTest::newRow("hex address") << "{port}"
                                 << "0x7f000001" << true;
    QTest::newRow("name is not looked up") << "{port}"
                                           << "localhost" << false;
    QTest::newRow("trailing text") << "{port}"
                                   << "127.0.0.1 x" << false;
    // Linux would take it as this machine.
    QTest::newRow("any address is no destination") << "{port}"
                                                   << "0.0.0.0" << false;
}

void TestConnect::portAndHostText() {
    QFETCH(QString, remotePort);
    QFETCH(QString, host);
    QFETCH(bool, opens);
    Window w;
    w.setMode(Mode::TcpClient);
    const Fd server = listener();
    const std::uint16_t port = portOf(server.get());
    // The sum is made in int, so 65536 + port does not wrap here; the wrapping is left to the code
    // under test.
    remotePort.replace("{port}", QString::number(port))
        .replace("{wrapped}", QString::number(65536 + port))
        .replace("{hex}", QString::number(port, 16));
    w.setAddresses(QStringLiteral("1"), remotePort, host);
    QCOMPARE(w.connect(), opens);
    if (opens) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // Finding a connection in this listener's queue shows that the texts were read as the
        // intended port and address, not merely that Connect reported success.
        const Fd accepted(::accept4(server.get(), reinterpret_cast<sockaddr*>(&peer), &size,
                                    SOCK_NONBLOCK | SOCK_CLOEXEC));
        QVERIFY2(accepted.valid(), accepted.why());
    }
}

// Connect lets the window handle its waiting messages before it opens
// anything; a press already queued then runs inside it and must not open a
// second link.
void TestConnect::nestedPressOpensOneLink() {
    Window w;
    w.setMode(Mode::UdpBound);
    w.setAddresses(QString::number(freePort()), QStringLiteral("9"));
    const wsock::LayerStats before = wsock::Stats();
    QString seenInside;
    // Queued before Connect starts, so it runs when Connect handles waiting messages. The progress
    // text it records shows that it ran at that point, before the link was opened.
    QTimer::singleShot(0, w.form.get(), [&] {
        seenInside = w.panel(0);
        w->BtnConnect->click();
    });
    QVERIFY(w.connect());
    QCOMPARE(seenInside, Connecting);
    QCOMPARE(wsock::Stats().startups, before.startups + 1);
    QCOMPARE(wsock::Stats().openSockets, before.openSockets + 1);
    QCOMPARE(w.panel(0), QStringLiteral("連接成功！, ---綁定端口,---UDP方式"));

    // With the link open, a further press (by the program) changes nothing.
    w->BtnConnectClick();
    // The handler was called directly because click() does nothing on a disabled button, and the
    // button is disabled while the link is open.
    QCOMPARE(wsock::Stats().startups, before.startups + 1);
    QCOMPARE(w.panel(0), QStringLiteral("連接成功！, ---綁定端口,---UDP方式"));
}

// A TCP client's Connect may block the window: the busy cursor shows from the
// press on and is gone afterwards, whatever the outcome.
void TestConnect::busyCursorWhileConnecting_data() {
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<QString>("remotePort"); // "LISTENING", "FREE" or a field's text
    QTest::addColumn<bool>("busy");
    QTest::newRow("tcp client, made") << Mode::TcpClient << "LISTENING" << true;
    QTest::newRow("tcp client, refused") << Mode::TcpClient << "FREE" << true;
    // The cursor is expected even though no connection is attempted: it is set before the fields
    // are converted, so the conversion failure must also take it away.
    QTest::newRow("tcp client, bad port field") << Mode::TcpClient << "x" << true;
    QTest::newRow("udp never blocks") << Mode::UdpBound << "LISTENING" << false;
}

void TestConnect::busyCursorWhileConnecting() {
    QFETCH(Mode, mode);
    QFETCH(QString, remotePort);
    QFETCH(bool, busy);
    Window w;
    w.setMode(mode);
    const Fd server = listener();
    if (remotePort == "LISTENING")
        remotePort = QString::number(portOf(server.get()));
    else if (remotePort == "FREE")
        remotePort = QString::number(freePort());
    w.setAddresses(QString::number(freePort()), remotePort);
    // Runs inside Connect, where it lets the window paint its progress text.
    bool seen = false;
    Qt::CursorShape shape = Qt::ArrowCursor;
    QTimer::singleShot(0, w.form.get(), [&] {
        if (const QCursor* cursor = QGuiApplication::overrideCursor()) {
            seen = true;
            shape = cursor->shape();
        }
    });
    // The result is ignored because the rows differ in outcome; the cursor is what counts.
    w.connect();
    QCOMPARE(seen, busy);
    if (busy)
        QCOMPARE(shape, Qt::WaitCursor);
    // Qt keeps override cursors on a stack, so null here means that what Connect pushed was popped
    // again, on the failing paths too.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

// A destination that drops SYNs: Connect fails after the layer's time limit,
// not after the system's two minutes of retries. A listener whose accept queue
// is full makes Linux drop them. The limit is shortened here; the soak runs
// wait the real one.
void TestConnect::connectGivesUpOnDroppedSyns() {
    constexpr std::chrono::milliseconds Limit{300};
    const std::chrono::milliseconds before = wsock::SetConnectTimeLimit(Limit);
    // The limit outlives this test, and a failing QVERIFY returns early, so a guard puts the old
    // value back. Declared before the window, it runs after the window is gone.
    const auto restore = qScopeGuard([before] { wsock::SetConnectTimeLimit(before); });
    Window w;
    w.setMode(Mode::TcpClient);
    Fd full = boundSocket(SOCK_STREAM);
    QVERIFY(full.valid());
    // Linux admits one connection more than the backlog, so with 0 a single unaccepted client
    // fills the queue.
    QCOMPARE(::listen(full.get(), 0), 0);
    const Fd neverAccepted = connectedTo(portOf(full.get())); // fills the queue
    QVERIFY(neverAccepted.valid());
    w.setAddresses(QStringLiteral("1"), QString::number(portOf(full.get())));
    w->StatusBar1->SetPanelText(2, QStringLiteral("two"));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!w.connect());
    const qint64 ms = clock.elapsed();
    // With the 300 ms limit the accepted range is 300 to 2299 ms. The lower bound rules out an
    // immediate refusal, the upper one the system's own retries.
    QVERIFY2(ms >= Limit.count() && ms < Limit.count() + 2000, QByteArray::number(ms) + " ms");
    QCOMPARE(w.panel(0), OpenFailed);
    QCOMPARE(w.panel(2), QString());
    QVERIFY(buttonsShowClosed(w));
    QCOMPARE(wsock::Stats().openSockets, 0);
}

void TestConnect::disconnectAfterTwoClients() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    const Fd a = w.addClient(port);
    const Fd b = w.addClient(port);
    QVERIFY(a.valid() && b.valid());
    QCOMPARE(w.items().size(), 2);
    // Picks an entry so that the target text is not empty beforehand; otherwise the check that
    // Disconnect clears it would prove nothing.
    w->CmbSendTo->setCurrentIndex(0);

    w->BtnClose->click();
    QVERIFY(buttonsShowClosed(w));
    QCOMPARE(w.items(), QStringList());
    QCOMPARE(w->TargetListText(), QString());
    QCOMPARE(w.panel(0), Closed);
    QCOMPARE(w.panel(1), QString());
    QCOMPARE(w.panel(2), QString());
    QCOMPARE(wirelet::ConnectionCount, 2); // Disconnect leaves the count; Connect resets it
    QVERIFY(seesEnd(a.get()));
    QVERIFY(seesEnd(b.get()));
    QCOMPARE(wsock::Stats().openSockets, 0);

    // The same port opens again at once, with a fresh count.
    QVERIFY(w.connect());
    // The closed connections still linger on this port in the kernel, so the reopening also shows
    // that the listener can bind despite them.
    QCOMPARE(w.panel(2), countText(0));
    QCOMPARE(wirelet::ConnectionCount, 0);
    const Fd c = w.addClient(port);
    QVERIFY2(c.valid(), c.why());
    QCOMPARE(w.items(), QStringList{itemText(1, portOf(c.get()))});
}

void TestConnect::closingWindowClosesEverySocket() {
    Window w;
    const std::uint16_t port = w.openServer();
    QVERIFY(port != 0);
    const Fd a = w.addClient(port);
    const Fd b = w.addClient(port);
    QVERIFY(a.valid() && b.valid());
    // The listening socket and the two accepted ones; the clients' own ends are not counted.
    QVERIFY(wsock::Stats().openSockets >= 3);

    QVERIFY(w->close());
    QVERIFY(seesEnd(a.get()));
    QVERIFY(seesEnd(b.get()));
    QCOMPARE(wsock::Stats().openSockets, 0);
    // Closing the window without Disconnect must still pair the link's startup with a cleanup.
    QCOMPARE(wsock::Stats().cleanups, wsock::Stats().startups);
}

void TestConnect::closingWindowWithoutLink() {
    Window w;
    const wsock::LayerStats before = wsock::Stats();
    QVERIFY(w->close());
    // With no link opened there is no startup to pair, so closing must not call for a cleanup
    // either.
    QCOMPARE(wsock::Stats().cleanups, before.cleanups);
    QCOMPARE(wsock::Stats().startups, before.startups);
}

// Supplies main() with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestConnect)
#include "tst_connect.moc"
