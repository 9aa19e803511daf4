// OpenLink and CloseLink over real sockets on loopback.

#include "net/Link.h"
#include "net/LinkTexts.h"
#include "tests/net/LayerSupport.h"

#include <QTest>

#include <poll.h>

#include <algorithm>
#include <cstring>

using namespace testsupport;
using namespace wirelet;

namespace {

// The message code the tests expect for events of Sockets[0], whether it is a UDP socket, a client
// or a listener.
constexpr unsigned Code = BaseNotifyCode;

// The address part stays zero, which is INADDR_ANY, so a socket bound here is also reached through
// 127.0.0.1.
sockaddr_in anyAddress(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    return a;
}

// True when the peer sees the end of the stream (or a reset) within the time.
bool peerSeesClose(int fd, int ms = 2000) {
    // The poll bounds the wait, and the receive then tells an end from data: 0 is an orderly
    // close, -1 a reset, while a waiting byte gives 1, is consumed and counts as still open.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Occupies a port so that a later bind to it fails. It binds the same wildcard address that
// LocalAddr holds; a failed bind or listen leaves the result without a descriptor.
Fd withReuseAddress(int type, std::uint16_t port) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = anyAddress(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fd.reset();
    // On Linux, two TCP sockets that both ask for address reuse can bind one port as long as
    // neither listens, so the stream blocker must listen to hold it.
    if (fd.valid() && type == SOCK_STREAM && ::listen(fd.get(), 1) != 0)
        fd.reset();
    return fd;
}

} // namespace

// The link's settings, sockets and slots are globals shared by all tests here, so each test starts
// from the reset in init() and has to close what it opened before cleanup() compares the layer's
// counters.
class TestLink : public QObject {
    Q_OBJECT

    wsock::LayerStats before;
    Recorder window;
    std::uint16_t localPort = 0;

private slots:
    void init();
    void cleanup();

    void udpBoundReceivesOnLocalPort();
    void udpUnboundGetsPortAtFirstSend();
    void tcpClientConnectsAndReportsClose();
    void tcpServerBindsWhateverIsBindSays();
    void failureStopsTheLibrary_data();
    void failureStopsTheLibrary();
    void closeLinkClosesUsedSlotsOnly();
    void serverReopensItsPortAfterServing();
    void slotBookkeepingAndResetCoverAllLinkState();
};

void TestLink::init() {
    ResetLinkState();
    window.messages.clear();
    window.react = nullptr;
    before = wsock::Stats();
    localPort = freePort();
    // freePort() gives 0 when it finds none. Binding to 0 would let the system choose, and the
    // comparisons with localPort would mean nothing.
    QVERIFY(localPort != 0);
    LocalAddr = anyAddress(localPort);
}

void TestLink::cleanup() {
    // Every start matched by one stop, and no socket left behind.
    const wsock::LayerStats after = wsock::Stats();
    QCOMPARE(after.startups - before.startups, after.cleanups - before.cleanups);
    QCOMPARE(after.openSockets, before.openSockets);
}

void TestLink::udpBoundReceivesOnLocalPort() {
    Fd peer = boundSocket(SOCK_DGRAM);
    PeerAddrs[0] = loopback(portOf(peer.get()));
    // The reset in init() leaves the link as a bound UDP one, so only the peer's address had to be
    // set.
    QVERIFY(OpenLink(&window));
    QCOMPARE(wsock::Stats().startups - before.startups, 1);
    QCOMPARE(portOf(Sockets[0]), localPort);

    sendDatagram(peer.get(), localPort, "x", 1);
    QVERIFY(pumpUntil([&] { return !window.messages.empty(); }));
    QCOMPARE(window.messages[0].code, Code);
    // Comparing the whole lParam, not just its low word, also requires the high word, where this
    // message style carries an error, to be zero.
    QCOMPARE(window.messages[0].lParam, std::uint32_t(wsock::EventRead));
    CloseLink();
}

void TestLink::udpUnboundGetsPortAtFirstSend() {
    IsBind = false;
    Fd peer = boundSocket(SOCK_DGRAM);
    PeerAddrs[0] = loopback(portOf(peer.get()));
    QVERIFY(OpenLink(&window));
    // The socket is open but has no port yet; the system assigns one when the first datagram is
    // sent.
    QCOMPARE(portOf(Sockets[0]), std::uint16_t(0));

    QCOMPARE(wsock::sendto(Sockets[0], "hi", 2, 0, &PeerAddrs[0], wsock::AddressLength), 2);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    char buffer[8];
    QCOMPARE(
        ::recvfrom(peer.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size),
        ssize_t(2));
    const std::uint16_t chosen = ntohs(from.sin_port);
    // localPort lies in 20000 to 32767, below the default ephemeral range, so a match would mean
    // that the socket had been bound to LocalAddr after all.
    QVERIFY(chosen != 0 && chosen != localPort);
    QCOMPARE(portOf(Sockets[0]), chosen);

    sendDatagram(peer.get(), chosen, "back", 4);
    // The read notification was requested before the socket had a port, and must still work once
    // it has one.
    QVERIFY(pumpUntil([&] { return window.count(Code, wsock::EventRead) == 1; }));
    CloseLink();
}

void TestLink::tcpClientConnectsAndReportsClose() {
    IsTcp = true;
    IsServer = false;
    Fd server = listener();
    PeerAddrs[0] = loopback(portOf(server.get()));
    QVERIFY(OpenLink(&window));
    // A client is never bound to LocalAddr.
    QVERIFY(portOf(Sockets[0]) != localPort);
    // The system completes the handshake from the listen backlog, so OpenLink could connect before
    // this accept.
    Fd peer(::accept(server.get(), nullptr, nullptr));
    QVERIFY2(peer.valid(), peer.why());

    // The reaction has to take the data, since the close is reported after it. The buffer holds
    // more than the four bytes sent, so one read is enough.
    window.react = [&](const wsock::Message& m) {
        if ((m.lParam & 0xFFFFu) == wsock::EventRead) {
            char buffer[124];
            wsock::recvfrom(Sockets[0], buffer, sizeof buffer, 0, nullptr, nullptr);
        }
    };
    QCOMPARE(::send(peer.get(), "abcd", 4, 0), ssize_t(4));
    // Data and close are both under way before the event loop runs, which checks that the close
    // does not overtake the read.
    peer.reset();
    QVERIFY(pumpUntil([&] { return window.count(Code, wsock::EventClose) == 1; }));
    // Extra time in which a repeated read or close would show up; exactly two messages may have
    // come.
    pumpFor(100);
    QCOMPARE(window.messages.size(), std::size_t(2));
    QCOMPARE(window.messages[0].lParam & 0xFFFFu, std::uint32_t(wsock::EventRead));
    CloseLink();
}

void TestLink::tcpServerBindsWhateverIsBindSays() {
    IsTcp = true;
    IsServer = true;
    IsBind = false;
    QVERIFY(OpenLink(&window));
    QCOMPARE(portOf(Sockets[0]), localPort);

    Fd client = connectedTo(localPort);
    QVERIFY2(client.valid(), client.why());
    QVERIFY(pumpUntil([&] { return !window.messages.empty(); }));
    QCOMPARE(window.messages[0].code, Code);
    QCOMPARE(window.messages[0].lParam, std::uint32_t(wsock::EventAccept));
    CloseLink();
    // The client was never accepted. Closing the listener drops it from the backlog, which
    // peerSeesClose() also counts as a close.
    QVERIFY(peerSeesClose(client.get()));
}

void TestLink::failureStopsTheLibrary_data() {
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("server");
    QTest::newRow("udp port in use") << false << false;
    QTest::newRow("tcp connect refused") << true << false;
    QTest::newRow("tcp server port in use") << true << true;
}

void TestLink::failureStopsTheLibrary() {
    QFETCH(bool, tcp);
    QFETCH(bool, server);
    IsTcp = tcp;
    IsServer = server;
    IsBind = true;
    // The blockers ask for address reuse themselves: the port must stay in use.
    Fd blocker;
    // The client row (tcp true, server false) needs no blocker: it fails at the connect below
    // instead of at the bind.
    if (!tcp || server) {
        blocker = withReuseAddress(tcp ? SOCK_STREAM : SOCK_DGRAM, localPort);
        QVERIFY2(blocker.valid(), blocker.why());
    }
    PeerAddrs[0] = loopback(freePort()); // nothing listens there

    QVERIFY(!OpenLink(&window));
    const wsock::LayerStats after = wsock::Stats();
    // A failed OpenLink has already undone its own start, so no CloseLink follows; the counts must
    // show one of each.
    QCOMPARE(after.startups - before.startups, 1);
    QCOMPARE(after.cleanups - before.cleanups, 1);
    QCOMPARE(after.openSockets, before.openSockets);
    QVERIFY(window.messages.empty());
}

void TestLink::closeLinkClosesUsedSlotsOnly() {
    IsTcp = true;
    IsServer = true;
    QVERIFY(OpenLink(&window));
    Fd clients[3];
    const int taken[3] = {3, 5, 7};
    for (int i = 0; i < 3; ++i) {
        clients[i] = connectedTo(localPort);
        QVERIFY2(clients[i].valid(), clients[i].why());
        int length = wsock::AddressLength;
        // Connecting and accepting one at a time ties clients 0, 1 and 2 to slots 3, 5 and 7.
        Sockets[taken[i]] = wsock::accept(Sockets[0], &PeerAddrs[taken[i]], &length);
        QVERIFY(Sockets[taken[i]] != wsock::INVALID_SOCKET);
    }
    SlotUsed[3] = SlotUsed[7] = true; // slot 5 holds a socket but is not marked
    ConnectionCount = 2;
    const auto peers = PeerAddrs;

    CloseLink();
    QVERIFY(peerSeesClose(clients[0].get()));
    QVERIFY(peerSeesClose(clients[2].get()));
    // Client 1 belongs to the unmarked slot 5. Here the wait is expected to run out, hence the
    // short 100 ms.
    QVERIFY(!peerSeesClose(clients[1].get(), 100));
    // Success proves that CloseLink left this socket open, and closing it keeps the socket count
    // in cleanup() even.
    QCOMPARE(wsock::closesocket(Sockets[5]), 0);
    QCOMPARE(wsock::closesocket(Sockets[3]), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::closesocket(Sockets[0]), wsock::SOCKET_ERROR);
    QVERIFY(std::none_of(SlotUsed.begin(), SlotUsed.end(), [](bool used) { return used; }));
    // CloseLink clears the marks but keeps the count and the peer addresses. Clearing the count is
    // left to ResetLinkState, on which the slot test below relies when it expects 1 after its
    // first HoldSlot.
    QCOMPARE(ConnectionCount, 2);
    QVERIFY(std::memcmp(&peers, &PeerAddrs, sizeof peers) == 0);
}

void TestLink::serverReopensItsPortAfterServing() {
    IsTcp = true;
    IsServer = true;
    QVERIFY(OpenLink(&window));
    Fd client = connectedTo(localPort);
    int length = wsock::AddressLength;
    Sockets[1] = wsock::accept(Sockets[0], &PeerAddrs[1], &length);
    QVERIFY(Sockets[1] != wsock::INVALID_SOCKET);
    // Without the mark CloseLink would leave the accepted socket open.
    SlotUsed[1] = true;
    // The server closes first: its side of the connection lingers in TIME_WAIT.
    CloseLink();
    QVERIFY(peerSeesClose(client.get()));
    client.reset();

    // Opened again without a reset in between. The bind succeeds only if the listener asks for
    // address reuse, as the old connection still occupies the port.
    QVERIFY(OpenLink(&window));
    CloseLink();
}

// Holding and releasing slots keeps the count, the marks and the first free
// slot in step; one reset brings every piece of link state back, the accept
// that waits for a slot and the received-from cache included.
void TestLink::slotBookkeepingAndResetCoverAllLinkState() {
    // Slot 0 is the link's own socket, so the search for a free slot starts at 1.
    QCOMPARE(FirstFreeSlot(), 1);
    wsock::SOCKET held = wsock::socket(wsock::AddressFamilyInet, wsock::TypeStream, 0);
    QVERIFY(held != wsock::INVALID_SOCKET);
    // From here the slot owns the socket: ReleaseSlot closes it, and the test must not.
    HoldSlot(1, held);
    QCOMPARE(FirstFreeSlot(), 2);
    QCOMPARE(ConnectionCount, 1);
    QVERIFY(SlotUsed[1]);
    ReleaseSlot(1);
    QCOMPARE(FirstFreeSlot(), 1);
    QCOMPARE(ConnectionCount, 0);
    QVERIFY(!SlotUsed[1]);
    QCOMPARE(wsock::closesocket(held), wsock::SOCKET_ERROR); // released means closed

    const sockaddr_in sender = loopback(4321);
    const QString& text = ReceivedFromTextOf(3, sender);
    QCOMPARE(text, ReceivedFromText(sender));
    // Equal addresses show that the second call returned the same stored string instead of
    // building a new one.
    QCOMPARE(&ReceivedFromTextOf(3, sender), &text); // built once per sender
    IsTcp = IsServer = true;
    IsBind = false;
    PacketIndex = 7;
    SlotUsed[5] = true;
    ResetLinkState();
    QVERIFY(!IsTcp && !IsServer && IsBind);
    QCOMPARE(PacketIndex, 0);
    QVERIFY(!SlotUsed[5]);
    // After the reset, slot 3 must give the new sender's text, not the one kept for port 4321.
    QCOMPARE(ReceivedFromTextOf(3, loopback(1)), ReceivedFromText(loopback(1)));
}

// The notifications arrive through the event loop, so an application object is needed, but no GUI.
QTEST_GUILESS_MAIN(TestLink)
#include "tst_link.moc"
