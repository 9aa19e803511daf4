// The socket layer over real sockets on loopback: results of the operations,
// the repeat rules of the notifications, and handles that are never reused.

#include "net/SocketLayer.h"
#include "tests/net/LayerSupport.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

using namespace testsupport;

namespace {

constexpr unsigned Code = 2000;

std::uint32_t eventOf(const wsock::Message& m) {
    return m.lParam & 0xFFFFu;
}

// A socket of the layer, closed at the end of its scope unless closed before.
class Handle {
public:
    explicit Handle(int type) : s_(wsock::socket(wsock::AddressFamilyInet, type, 0)) {}
    explicit Handle(wsock::SOCKET s) : s_(s) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    wsock::SOCKET get() const { return s_; }
    bool valid() const { return s_ != wsock::INVALID_SOCKET; }
    int close() {
        const int result = valid() ? wsock::closesocket(s_) : wsock::SOCKET_ERROR;
        s_ = wsock::INVALID_SOCKET;
        return result;
    }

private:
    wsock::SOCKET s_;
};

bool bindLoopback(wsock::SOCKET s, std::uint16_t port = 0) {
    const sockaddr_in a = loopback(port);
    return wsock::bind(s, &a, wsock::AddressLength) == 0;
}

int receive(wsock::SOCKET s, char* buffer, int size, sockaddr_in* from = nullptr) {
    int length = wsock::AddressLength;
    return wsock::recvfrom(s, buffer, size, 0, from, from ? &length : nullptr);
}

// A listening socket of the layer on a port of the system's choice.
bool listenLoopback(wsock::SOCKET s, int backlog = 1) {
    return bindLoopback(s) && wsock::listen(s, backlog) == 0;
}

bool descriptorOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// The number the next descriptor gets (the lowest free one).
int nextDescriptorNumber() {
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

constexpr int FrameSize = 124;
// The send buffer of the closing tests' stalled pairs.
constexpr int FixedSendBuffer = 16384;

// Frame n of the stream tests: its number in the first 4 bytes, then filler,
// so that a cut or shifted frame cannot pass for a whole one.
std::vector<char> frameOf(int n) {
    std::vector<char> frame(FrameSize, 'x');
    std::memcpy(frame.data(), &n, sizeof n);
    return frame;
}

// The numbers of the frames in a received stream, or an empty list with `why`
// set when it is not a row of whole frames.
std::vector<int> framesIn(const std::vector<char>& bytes, QByteArray& why) {
    if (bytes.size() % FrameSize != 0) {
        why = "a stream of " + QByteArray::number(qulonglong(bytes.size())) + " bytes";
        return {};
    }
    std::vector<int> numbers;
    for (std::size_t at = 0; at < bytes.size(); at += FrameSize) {
        int n = -1;
        std::memcpy(&n, bytes.data() + at, sizeof n);
        if (std::any_of(bytes.begin() + long(at + sizeof n), bytes.begin() + long(at + FrameSize),
                        [](char c) { return c != 'x'; })) {
            why = "frame at byte " + QByteArray::number(qulonglong(at)) + " is not whole";
            return {};
        }
        numbers.push_back(n);
    }
    return numbers;
}

// Reads what the peer has, without waiting; false at the end of the stream or
// on a failure.
bool readAvailable(int fd, std::vector<char>& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Reads until the end of the stream, running the event loop meanwhile (the
// layer sends waiting rests from it); false if the end did not come in time.
bool readToEnd(int fd, std::vector<char>& into, int ms = 10000) {
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (!readAvailable(fd, into))
            return true;
        pumpFor(2);
    }
    return false;
}

// Reads to the end of the stream, running the event loop meanwhile: 0 for an
// orderly end, the errno of a failure (a reset), -1 if neither came in time.
int readToItsEnd(int fd, std::vector<char>& into, int ms = 10000) {
    const QDeadlineTimer deadline(ms);
    char buffer[65536];
    while (!deadline.hasExpired()) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            continue;
        }
        if (n == 0)
            return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        pumpFor(2);
    }
    return -1;
}

// What a peer may have of a stream cut by a reset: frames 0, 1, ... whole and
// in order, then at most the head of the next one. Empty when so, else why not.
QByteArray notFramesAndOneHead(const std::vector<char>& bytes) {
    const std::size_t whole = bytes.size() - bytes.size() % FrameSize;
    QByteArray why;
    const std::vector<int> numbers =
        framesIn(std::vector<char>(bytes.begin(), bytes.begin() + long(whole)), why);
    if (!why.isEmpty())
        return why;
    for (std::size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != int(i))
            return "frame " + QByteArray::number(numbers[i]) + " in place " +
                   QByteArray::number(qulonglong(i));
    const std::vector<char> next = frameOf(int(numbers.size()));
    if (!std::equal(bytes.begin() + long(whole), bytes.end(), next.begin()))
        return "the short rest is not the head of frame " +
               QByteArray::number(qulonglong(numbers.size()));
    return {};
}

// A notified stream socket of the layer whose raw peer has a small receive
// buffer and reads only when the test does.
// With a fixed send buffer, the layer's socket gets one of that size that the
// kernel never grows: a rest that waits then stays until the peer reads (a
// growing buffer may take it without the peer reading a byte).
struct StalledPair {
    Fd server;
    int layerFd = nextDescriptorNumber(); // the number s gets, checked in open
    Handle s{wsock::TypeStream};
    Fd peer;
    bool open(Recorder& window, int fixedSendBuffer = 0) {
        server = boundSocket(SOCK_STREAM);
        const int small = 4096; // accepted sockets take it from the listener
        if (!server.valid() ||
            ::setsockopt(server.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
            ::listen(server.get(), 1) != 0)
            return false;
        const sockaddr_in to = loopback(portOf(server.get()));
        if (wsock::connect(s.get(), &to, wsock::AddressLength) != 0)
            return false;
        if (fixedSendBuffer > 0) {
            sockaddr_in raw{}, layers{};
            socklen_t rawSize = sizeof raw;
            int layersSize = wsock::AddressLength;
            if (::getsockname(layerFd, reinterpret_cast<sockaddr*>(&raw), &rawSize) != 0 ||
                wsock::getsockname(s.get(), &layers, &layersSize) != 0 ||
                raw.sin_port != layers.sin_port ||
                ::setsockopt(layerFd, SOL_SOCKET, SO_SNDBUF, &fixedSendBuffer,
                             sizeof fixedSendBuffer) != 0)
                return false;
        }
        peer.reset(::accept(server.get(), nullptr, nullptr));
        return peer.valid() && wsock::WSAAsyncSelect(s.get(), &window, Code,
                                                     wsock::EventRead | wsock::EventClose) == 0;
    }
    int send(int n) {
        const std::vector<char> frame = frameOf(n);
        return wsock::sendto(s.get(), frame.data(), FrameSize, 0, nullptr, 0);
    }
    // Sends frames from `next` on until the layer holds the rest of one that
    // the kernel took only in part, letting the peer read a little whenever
    // the buffers filled on a frame's boundary; false if no rest came.
    bool sendUntilARestWaits(int& next, std::vector<char>& readByPeer) {
        for (int fills = 0; fills < 50; ++fills) {
            for (int i = 0; i < 200000; ++i) {
                if (send(next) != FrameSize)
                    break;
                ++next;
                if (wsock::Stats().waitingBytes > 0)
                    return true;
            }
            char buffer[1000];
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                readByPeer.insert(readByPeer.end(), buffer, buffer + n);
            pumpFor(5);
        }
        return false;
    }
    // Goes on until the rest that waits is one the kernel will not take, the
    // peer reading nothing more: the socket may not report room for a rest
    // that the kernel would take (it waits for a third of the buffer to be
    // free), so a send is tried now and then, which first hands over what the
    // kernel takes of the rest; stuck when each try for 500 ms finds it waiting.
    bool sendUntilStuck(int& next, std::vector<char>& readByPeer) {
        QElapsedTimer stuck;
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            if (wsock::Stats().waitingBytes == 0) {
                if (!sendUntilARestWaits(next, readByPeer))
                    return false;
                stuck.start();
            } else if (send(next) == FrameSize) {
                ++next;
                stuck.start();
            } else if (stuck.elapsed() >= 500) {
                return true;
            }
            pumpFor(5);
        }
        return false;
    }
};

// A stream socket of the layer connected to a raw peer of the test's own.
struct StreamPair {
    Fd server = listener();
    sockaddr_in to = loopback(portOf(server.get()));
    Handle s{wsock::TypeStream};
    Fd peer;
    bool connect() {
        if (wsock::connect(s.get(), &to, wsock::AddressLength) != 0)
            return false;
        peer.reset(::accept(server.get(), nullptr, nullptr));
        return peer.valid();
    }
};

} // namespace

class TestSocketLayer : public QObject {
    Q_OBJECT

    Recorder window;
    long openBefore = 0;

private slots:
    void init();
    void cleanup();

    void inetAddr_data();
    void inetAddr();
    void inetNtoa_data();
    void inetNtoa();
    void badArgumentsFail();

    void datagramSizes_data();
    void datagramSizes();
    void readRepeatsOnlyAfterReceive();
    void handlerReceivingTakesEveryDatagram();
    void nestedLoopInDeliveryGetsNoRepeat();
    void streamCloseComesOnceAfterData_data();
    void streamCloseComesOnceAfterData();
    void streamReceiveLeavesFromAlone();
    void acceptDoesNotSpin_data();
    void acceptDoesNotSpin();
    void acceptRepeatsOnlyAfterAccept();
    void newRequestReportsWhatIsStillTrue();
    void stopRequestSilences();
    void acceptResumesAfterDescriptorsRunOut();
    void acceptKeepsDescriptorsInReserve();
    void closeWithUnreadDataEndsInOrder();
    void connectGivesUpAtTheLimitSet();

    void noNotificationAfterCloseWithReusedNumber();
    void socketsAddedAndRemovedInARound();
    void closedMidRoundWithARestLeavesNoReadiness();
    void socketReplacedBeforeItsTurnIsNotReported();
    void handlerMayCloseSocketsDuringDelivery();
    void staleHandleTouchesNoDescriptor();
    void sendToGonePeerDoesNotKill();
    void streamSendIgnoresAddress();
    void anyAddressIsNoDestination_data();
    void anyAddressIsNoDestination();
    void failedCallsReArm_data();
    void failedCallsReArm();
    void closeOnlyRequestSeesEndBehindData_data();
    void closeOnlyRequestSeesEndBehindData();
    void closeCarriesResetNoticedFirst_data();
    void closeCarriesResetNoticedFirst();
    void handleTypeIsChecked();
    void datagramsTakenAheadKeepOrderSenderAndSize();
    void streamReceiveIsShortOnlyWhenTheKernelHadNoMore();
    void streamFailureComesAfterTheBytesTakenAhead();

    void stalledPeerGetsWholeFramesOrNone();
    void slowReaderGetsEverySentFrameInOrder();
    void closeLetsTheRestGoOut_data();
    void closeLetsTheRestGoOut();
    // Quits the application's event loop: last.
    void quitLetsTheRestGoOut_data();
    void quitLetsTheRestGoOut();
};

void TestSocketLayer::init() {
    window.messages.clear();
    window.react = nullptr;
    openBefore = wsock::Stats().openSockets;
}

void TestSocketLayer::cleanup() {
    QCOMPARE(wsock::Stats().openSockets, openBefore);
}

void TestSocketLayer::inetAddr_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected"); // dotted, or "none"
    QTest::newRow("four decimal parts") << QByteArray("127.0.0.1") << QByteArray("127.0.0.1");
    QTest::newRow("highest bytes") << QByteArray("10.255.254.255") << QByteArray("10.255.254.255");
    QTest::newRow("all ones is none too") << QByteArray("255.255.255.255") << QByteArray("none");
    QTest::newRow("octal parts") << QByteArray("0177.00.0.01") << QByteArray("127.0.0.1");
    QTest::newRow("hex parts") << QByteArray("0x7f.0X0.0xA.0xff") << QByteArray("127.0.10.255");
    QTest::newRow("zero alone") << QByteArray("0") << QByteArray("0.0.0.0");
    QTest::newRow("one part is 32 bits") << QByteArray("2130706433") << QByteArray("127.0.0.1");
    QTest::newRow("one hex part") << QByteArray("0x7f000001") << QByteArray("127.0.0.1");
    QTest::newRow("one part too big") << QByteArray("4294967296") << QByteArray("none");
    QTest::newRow("two parts 8.24") << QByteArray("10.65539") << QByteArray("10.1.0.3");
    QTest::newRow("two parts, last too big") << QByteArray("10.16777216") << QByteArray("none");
    QTest::newRow("three parts 8.8.16") << QByteArray("10.1.258") << QByteArray("10.1.1.2");
    QTest::newRow("three parts, last too big") << QByteArray("10.1.65536") << QByteArray("none");
    QTest::newRow("byte part too big") << QByteArray("256.0.0.1") << QByteArray("none");
    QTest::newRow("last of four too big") << QByteArray("1.2.3.256") << QByteArray("none");
    QTest::newRow("huge part") << QByteArray("1.2.3.99999999999999999999") << QByteArray("none");
    QTest::newRow("five parts") << QByteArray("1.2.3.4.5") << QByteArray("none");
    QTest::newRow("empty") << QByteArray("") << QByteArray("none");
    QTest::newRow("empty part") << QByteArray("1..2.3") << QByteArray("none");
    QTest::newRow("trailing dot") << QByteArray("1.2.3.4.") << QByteArray("none");
    QTest::newRow("leading dot") << QByteArray(".1.2.3") << QByteArray("none");
    QTest::newRow("8 in octal") << QByteArray("08.0.0.1") << QByteArray("none");
    QTest::newRow("hex prefix alone") << QByteArray("0x.1.2.3") << QByteArray("none");
    QTest::newRow("hex digit in decimal") << QByteArray("1a.2.3.4") << QByteArray("none");
    QTest::newRow("trailing blank") << QByteArray("127.0.0.1 ") << QByteArray("none");
    QTest::newRow("trailing blank and text") << QByteArray("127.0.0.1 x") << QByteArray("none");
    QTest::newRow("leading blank") << QByteArray(" 127.0.0.1") << QByteArray("none");
    QTest::newRow("sign") << QByteArray("+1.2.3.4") << QByteArray("none");
    QTest::newRow("name") << QByteArray("localhost") << QByteArray("none");
}

void TestSocketLayer::inetAddr() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    const std::uint32_t address = wsock::inet_addr(text.constData());
    if (expected == "none") {
        QCOMPARE(address, std::uint32_t(INADDR_NONE));
    } else {
        in_addr want{};
        QVERIFY(::inet_pton(AF_INET, expected.constData(), &want) == 1);
        QCOMPARE(address, want.s_addr);
    }
}

void TestSocketLayer::inetNtoa_data() {
    QTest::addColumn<QByteArray>("dotted");
    QTest::newRow("zero") << QByteArray("0.0.0.0");
    QTest::newRow("loopback") << QByteArray("127.0.0.1");
    QTest::newRow("mixed widths") << QByteArray("10.200.3.45");
    QTest::newRow("all ones") << QByteArray("255.255.255.255");
}

void TestSocketLayer::inetNtoa() {
    QFETCH(QByteArray, dotted);
    in_addr address{};
    QVERIFY(::inet_pton(AF_INET, dotted.constData(), &address) == 1);
    QCOMPARE(QByteArray::fromStdString(wsock::inet_ntoa(address)), dotted);
}

void TestSocketLayer::badArgumentsFail() {
    // No version below 1.0 (the major version is the low byte); a refused
    // start is not one to be matched by a cleanup.
    const long startups = wsock::Stats().startups;
    QCOMPARE(wsock::WSAStartup(0x0000), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::WSAStartup(0x0100), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::Stats().startups, startups);
    QCOMPARE(wsock::WSAStartup(wsock::RequestedVersion), 0);
    QCOMPARE(wsock::WSACleanup(), 0);

    QCOMPARE(wsock::socket(wsock::AddressFamilyInet, 3, 0), wsock::INVALID_SOCKET);
    QCOMPARE(wsock::socket(23, wsock::TypeStream, 0), wsock::INVALID_SOCKET);
    // 0 is what an unused slot of the link holds: never a socket.
    char buffer[4];
    QCOMPARE(wsock::closesocket(0), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::recvfrom(0, buffer, 4, 0, nullptr, nullptr), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::closesocket(wsock::INVALID_SOCKET), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::WSAAsyncSelect(0, &window, Code, wsock::EventRead), wsock::SOCKET_ERROR);

    Handle udp(wsock::TypeDatagram);
    const sockaddr_in a = loopback(0);
    QCOMPARE(wsock::bind(udp.get(), &a, 8), wsock::SOCKET_ERROR);
    sockaddr_in from{};
    int shortLength = 8;
    QCOMPARE(wsock::recvfrom(udp.get(), buffer, 4, 0, &from, &shortLength), wsock::SOCKET_ERROR);
}

void TestSocketLayer::datagramSizes_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("expected");
    QTest::newRow("empty gives 0") << 0 << 0;
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("a frame") << 124 << 124;
    QTest::newRow("one byte too long fails") << 125 << wsock::SOCKET_ERROR;
    QTest::newRow("much too long fails") << 1000 << wsock::SOCKET_ERROR;
}

void TestSocketLayer::datagramSizes() {
    QFETCH(int, size);
    QFETCH(int, expected);
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead), 0);
    Fd peer = boundSocket(SOCK_DGRAM);
    const QByteArray data(size, 'd');
    sendDatagram(peer.get(), portOf(s.get()), data.constData(), data.size());
    sendDatagram(peer.get(), portOf(s.get()), "next", 4);
    QVERIFY(pumpUntil([&] { return !window.messages.empty(); }));

    char buffer[124];
    sockaddr_in from{};
    QCOMPARE(receive(s.get(), buffer, sizeof buffer, &from), expected);
    if (expected >= 0) {
        QCOMPARE(ntohs(from.sin_port), portOf(peer.get()));
        QCOMPARE(QByteArray(buffer, expected), data);
    } else {
        QCOMPARE(from.sin_port, in_port_t(0)); // a failure writes no sender
    }
    // A datagram too long is lost: the next receive gets the one after it.
    QVERIFY(pumpUntil([&] { return window.messages.size() == 2; }));
    QCOMPARE(receive(s.get(), buffer, sizeof buffer), 4);
    QCOMPARE(QByteArray(buffer, 4), QByteArray("next"));
}

void TestSocketLayer::readRepeatsOnlyAfterReceive() {
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead), 0);
    Fd peer = boundSocket(SOCK_DGRAM);
    for (int i = 0; i < 3; ++i)
        sendDatagram(peer.get(), portOf(s.get()), "abc", 3);

    pumpFor(300);
    QCOMPARE(window.messages.size(), std::size_t(1));
    QCOMPARE(window.messages[0].code, Code);
    QCOMPARE(window.messages[0].lParam, std::uint32_t(wsock::EventRead));
    char buffer[124];
    for (int received = 1; received <= 3; ++received) {
        QCOMPARE(receive(s.get(), buffer, sizeof buffer), 3);
        pumpFor(100);
        // The next read comes while data remains, and none after the last.
        const std::size_t expected = received < 3 ? received + 1 : 3;
        QCOMPARE(window.messages.size(), expected);
    }
}

void TestSocketLayer::handlerReceivingTakesEveryDatagram() {
    constexpr int Count = 200;
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    int received = 0;
    window.react = [&](const wsock::Message&) {
        char buffer[124];
        received += receive(s.get(), buffer, sizeof buffer) == 4;
    };
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead), 0);
    Fd peer = boundSocket(SOCK_DGRAM);
    for (int i = 0; i < Count; ++i)
        sendDatagram(peer.get(), portOf(s.get()), "ping", 4);
    QVERIFY(pumpUntil([&] { return received == Count; }));
    pumpFor(50);
    QCOMPARE(window.messages.size(), std::size_t(Count));
}

void TestSocketLayer::nestedLoopInDeliveryGetsNoRepeat() {
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    std::size_t seenInNestedLoop = 0;
    window.react = [&](const wsock::Message&) {
        if (window.messages.size() == 1) {
            // As a message box would: the loop runs before the receive.
            pumpFor(200);
            seenInNestedLoop = window.messages.size();
        }
        char buffer[124];
        receive(s.get(), buffer, sizeof buffer);
    };
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead), 0);
    Fd peer = boundSocket(SOCK_DGRAM);
    sendDatagram(peer.get(), portOf(s.get()), "1", 1);
    sendDatagram(peer.get(), portOf(s.get()), "2", 1);
    QVERIFY(pumpUntil([&] { return window.messages.size() == 2; }));
    QCOMPARE(seenInNestedLoop, std::size_t(1));
    pumpFor(100);
    QCOMPARE(window.messages.size(), std::size_t(2));
}

void TestSocketLayer::streamCloseComesOnceAfterData_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("orderly end") << false;
    QTest::newRow("reset") << true;
}

void TestSocketLayer::streamCloseComesOnceAfterData() {
    QFETCH(bool, reset);
    StreamPair pair;
    QVERIFY(pair.connect());
    Handle& s = pair.s;
    Fd& peer = pair.peer;
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead | wsock::EventClose),
             0);

    QCOMPARE(::send(peer.get(), "0123456789", 10, 0), ssize_t(10));
    if (reset) {
        pumpUntil([&] { return !window.messages.empty(); });
        const linger abortive{1, 0};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    peer.reset();
    // Nothing received yet: the read only, no close before its data.
    pumpFor(200);
    QCOMPARE(window.messages.size(), std::size_t(1));
    QCOMPARE(eventOf(window.messages[0]), std::uint32_t(wsock::EventRead));

    char buffer[124];
    // Linux keeps the data that came before a reset.
    QCOMPARE(receive(s.get(), buffer, sizeof buffer), 10);
    pumpFor(300);
    QCOMPARE(window.messages.size(), std::size_t(2));
    QCOMPARE(eventOf(window.messages[1]), std::uint32_t(wsock::EventClose));
    QCOMPARE(window.messages[1].code, Code);
    QCOMPARE(window.messages[1].lParam >> 16, std::uint32_t(reset ? ECONNRESET : 0));
    // Receiving at the end does not bring the close back.
    receive(s.get(), buffer, sizeof buffer);
    pumpFor(200);
    QCOMPARE(window.messages.size(), std::size_t(2));
}

void TestSocketLayer::streamReceiveLeavesFromAlone() {
    StreamPair pair;
    QVERIFY(pair.connect());
    Handle& s = pair.s;
    Fd& peer = pair.peer;
    QCOMPARE(::send(peer.get(), "abcd", 4, 0), ssize_t(4));
    sockaddr_in from{};
    from.sin_port = htons(4242);
    char buffer[124];
    QCOMPARE(receive(s.get(), buffer, sizeof buffer, &from), 4);
    QCOMPARE(ntohs(from.sin_port), std::uint16_t(4242));
    QCOMPARE(from.sin_addr.s_addr, in_addr_t(0));
}

void TestSocketLayer::acceptDoesNotSpin_data() {
    QTest::addColumn<long>("mask");
    QTest::addColumn<int>("accepts");
    QTest::newRow("read, accept, close")
        << (wsock::EventRead | wsock::EventAccept | wsock::EventClose) << 1;
    QTest::newRow("read only") << wsock::EventRead << 0;
}

void TestSocketLayer::acceptDoesNotSpin() {
    QFETCH(long, mask);
    QFETCH(int, accepts);
    Handle s(wsock::TypeStream);
    QVERIFY(listenLoopback(s.get()));
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, mask), 0);
    Fd client = connectedTo(portOf(s.get()));
    QVERIFY2(client.valid(), client.why());
    // A handler that does not accept, for a second: one accept at most, never
    // a read (a pending connection is no data).
    const long before = wsock::Stats().notifications;
    const double cpuBefore = processCpuSeconds();
    pumpFor(1000);
    const double cpu = processCpuSeconds() - cpuBefore;
    // A spin in the dispatcher would use the whole second.
    QVERIFY2(cpu < 0.3, QByteArray::number(cpu));
    QCOMPARE(window.messages.size(), std::size_t(accepts));
    QCOMPARE(window.count(Code, wsock::EventAccept), accepts);
    QCOMPARE(wsock::Stats().notifications - before, long(accepts));
}

void TestSocketLayer::acceptRepeatsOnlyAfterAccept() {
    Handle s(wsock::TypeStream);
    QVERIFY(listenLoopback(s.get(), 4));
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventAccept), 0);
    const std::uint16_t port = portOf(s.get());
    Fd first = connectedTo(port);
    Fd second = connectedTo(port);
    QVERIFY(pumpUntil([&] { return !window.messages.empty(); }));
    pumpFor(100);
    QCOMPARE(window.messages.size(), std::size_t(1));

    sockaddr_in peer{};
    int length = wsock::AddressLength;
    Handle a(wsock::accept(s.get(), &peer, &length));
    QVERIFY2(a.valid(), std::strerror(errno));
    QCOMPARE(length, wsock::AddressLength);
    QCOMPARE(ntohs(peer.sin_port), portOf(first.get()));
    // One more pending: reported again after the accept call.
    QVERIFY(pumpUntil([&] { return window.messages.size() == 2; }));
    Handle b(wsock::accept(s.get(), nullptr, nullptr));
    QVERIFY2(b.valid(), std::strerror(errno));
    // None pending: no further accept.
    pumpFor(200);
    QCOMPARE(window.messages.size(), std::size_t(2));
    QCOMPARE(window.count(Code, wsock::EventAccept), 2);
}

void TestSocketLayer::newRequestReportsWhatIsStillTrue() {
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead), 0);
    Fd peer = boundSocket(SOCK_DGRAM);
    sendDatagram(peer.get(), portOf(s.get()), "x", 1);
    QVERIFY(pumpUntil([&] { return window.messages.size() == 1; }));
    // Still waiting: a new request under another code reports it under that code.
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code + 1, wsock::EventRead), 0);
    QVERIFY(pumpUntil([&] { return window.messages.size() == 2; }));
    QCOMPARE(window.messages[1].code, Code + 1);
    pumpFor(100);
    QCOMPARE(window.messages.size(), std::size_t(2));
}

void TestSocketLayer::stopRequestSilences() {
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead), 0);
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, 0, 0), 0);
    Fd peer = boundSocket(SOCK_DGRAM);
    sendDatagram(peer.get(), portOf(s.get()), "x", 1);
    pumpFor(200);
    QVERIFY(window.messages.empty());
    // Still non-blocking after the stop: a receive with nothing waiting returns.
    char buffer[124];
    QCOMPARE(receive(s.get(), buffer, sizeof buffer), 1);
    QCOMPARE(receive(s.get(), buffer, sizeof buffer), wsock::SOCKET_ERROR);
}

void TestSocketLayer::acceptResumesAfterDescriptorsRunOut() {
    Handle s(wsock::TypeStream);
    QVERIFY(listenLoopback(s.get(), 4));
    const std::uint16_t port = portOf(s.get());
    std::vector<wsock::SOCKET> accepted;
    int failures = 0;
    window.react = [&](const wsock::Message&) {
        const wsock::SOCKET a = wsock::accept(s.get(), nullptr, nullptr);
        if (a == wsock::INVALID_SOCKET)
            ++failures;
        else
            accepted.push_back(a);
    };
    Fd clients[2] = {connectedTo(port), connectedTo(port)};
    QVERIFY(clients[0].valid() && clients[1].valid());

    // Use up every descriptor under a lowered limit.
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<Fd> filler;
    {
        Fd probe(::dup(0));
        QVERIFY2(probe.valid(), probe.why());
        rlimit lowered = saved;
        lowered.rlim_cur =
            static_cast<rlim_t>(probe.get()) + 2 * static_cast<rlim_t>(wsock::DescriptorReserve);
        QVERIFY(lowered.rlim_cur <= saved.rlim_cur);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    for (;;) {
        Fd fd(::dup(0));
        if (!fd.valid())
            break;
        filler.push_back(std::move(fd));
    }
    QCOMPARE(errno, EMFILE);

    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventAccept), 0);
    const double cpuBefore = processCpuSeconds();
    pumpFor(1000);
    const double cpu = processCpuSeconds() - cpuBefore;
    // Failing accepts are retried at a slow pace, not in a spin.
    QVERIFY2(cpu < 0.3, QByteArray::number(cpu));
    QVERIFY(accepted.empty());
    QVERIFY2(failures >= 2 && failures <= 20, QByteArray::number(failures));

    filler.clear();
    QVERIFY(pumpUntil([&] { return accepted.size() == 2; }));
    for (wsock::SOCKET a : accepted)
        QCOMPARE(wsock::closesocket(a), 0);
}

// Accepting leaves DescriptorReserve descriptors for the rest of the program
// (a message box needs some to open): it stops while fewer would be left, at
// the slow pace of a failed accept, and resumes once descriptors are back.
void TestSocketLayer::acceptKeepsDescriptorsInReserve() {
    Handle s(wsock::TypeStream);
    QVERIFY(listenLoopback(s.get(), 64));
    const std::uint16_t port = portOf(s.get());
    std::vector<wsock::SOCKET> accepted;
    struct CloseAccepted {
        std::vector<wsock::SOCKET>& sockets;
        ~CloseAccepted() {
            for (const wsock::SOCKET a : sockets)
                wsock::closesocket(a);
        }
    } closeAccepted{accepted};
    int refused = 0;
    window.react = [&](const wsock::Message&) {
        const wsock::SOCKET a = wsock::accept(s.get(), nullptr, nullptr);
        if (a == wsock::INVALID_SOCKET)
            ++refused;
        else
            accepted.push_back(a);
    };
    constexpr int Clients = 8;
    std::vector<Fd> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(connectedTo(port));
        QVERIFY2(clients.back().valid(), clients.back().why());
    }

    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    // Room for three accepts beyond the reserve.
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(openDescriptors()) + wsock::DescriptorReserve + 3;
    QVERIFY(lowered.rlim_cur <= saved.rlim_cur);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventAccept), 0);
    pumpFor(600);
    const auto free = static_cast<int>(lowered.rlim_cur) - openDescriptors();
    QVERIFY2(free >= wsock::DescriptorReserve, QByteArray::number(free));
    QVERIFY2(!accepted.empty() && accepted.size() < Clients,
             QByteArray::number(qsizetype(accepted.size())));
    // Held back at the pace of a failed accept, never in a spin.
    QVERIFY2(refused >= 2 && refused <= 12, QByteArray::number(refused));

    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY(pumpUntil([&] { return accepted.size() == Clients; }));
}

// Data nobody read is discarded at the close: the peer sees an orderly end of
// the stream, not the reset Linux sends for a socket closed with data queued.
void TestSocketLayer::closeWithUnreadDataEndsInOrder() {
    Handle s(wsock::TypeStream);
    QVERIFY(listenLoopback(s.get()));
    Fd client = connectedTo(portOf(s.get()));
    QVERIFY2(client.valid(), client.why());
    Handle accepted(wsock::accept(s.get(), nullptr, nullptr));
    QVERIFY(accepted.valid());
    const QByteArray unread(5000, 'u');
    QCOMPARE(::send(client.get(), unread.constData(), 5000, 0), ssize_t{5000});
    pumpFor(50); // loopback: the bytes are in the accepted socket's queue by now
    QCOMPARE(accepted.close(), 0);
    char byte = 0;
    pollfd p{client.get(), POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 2000), 1);
    errno = 0;
    const ssize_t n = ::recv(client.get(), &byte, 1, MSG_DONTWAIT);
    QVERIFY2(n == 0, std::strerror(errno));
}

// A blocking connect to a destination that drops SYNs (a listener whose
// accept queue is full) fails with ETIMEDOUT once the limit set has passed;
// the limit is the default until set, and setting gives back the one before.
void TestSocketLayer::connectGivesUpAtTheLimitSet() {
    constexpr std::chrono::milliseconds Limit{200};
    QCOMPARE(wsock::SetConnectTimeLimit(Limit), wsock::ConnectTimeLimit);
    const auto restore = qScopeGuard([] { wsock::SetConnectTimeLimit(wsock::ConnectTimeLimit); });
    Fd full = boundSocket(SOCK_STREAM);
    QVERIFY(full.valid());
    QCOMPARE(::listen(full.get(), 0), 0);
    const Fd neverAccepted = connectedTo(portOf(full.get())); // fills the queue
    QVERIFY(neverAccepted.valid());
    Handle s(wsock::TypeStream);
    const sockaddr_in to = loopback(portOf(full.get()));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(wsock::connect(s.get(), &to, wsock::AddressLength), wsock::SOCKET_ERROR);
    QCOMPARE(errno, ETIMEDOUT);
    const qint64 ms = clock.elapsed();
    QVERIFY2(ms >= Limit.count() && ms < Limit.count() + 2000, QByteArray::number(ms) + " ms");
    QCOMPARE(wsock::SetConnectTimeLimit(wsock::ConnectTimeLimit), Limit);
}

void TestSocketLayer::noNotificationAfterCloseWithReusedNumber() {
    Fd peer = boundSocket(SOCK_DGRAM);
    const int number = nextDescriptorNumber();
    Handle old(wsock::TypeDatagram);
    QVERIFY(bindLoopback(old.get()));
    QVERIFY(descriptorOpen(number));
    QCOMPARE(wsock::WSAAsyncSelect(old.get(), &window, Code, wsock::EventRead), 0);
    sendDatagram(peer.get(), portOf(old.get()), "old", 3); // would be reported
    QCOMPARE(old.close(), 0);

    // The number goes at once to a new socket of the layer with data waiting,
    // asking under another code.
    QCOMPARE(nextDescriptorNumber(), number);
    Handle reused(wsock::TypeDatagram);
    QVERIFY(bindLoopback(reused.get()));
    QVERIFY(descriptorOpen(number));
    QCOMPARE(wsock::WSAAsyncSelect(reused.get(), &window, Code + 1, wsock::EventRead), 0);
    sendDatagram(peer.get(), portOf(reused.get()), "new", 3);
    pumpFor(300);
    QCOMPARE(window.messages.size(), std::size_t(1));
    QCOMPARE(window.messages[0].code, Code + 1);
}

// Three sockets ready in the same round; the first one reported stops one of
// the others, closes the third and gives its descriptor number to a new socket
// of the layer with data waiting: neither of the two is reported again, the
// new one is, under its own code, and the stopped one once asked again.
void TestSocketLayer::socketsAddedAndRemovedInARound() {
    const Fd peer = boundSocket(SOCK_DGRAM);
    std::vector<std::unique_ptr<Handle>> ready;
    std::vector<int> numbers;
    for (unsigned i = 0; i < 3; ++i) {
        numbers.push_back(nextDescriptorNumber());
        ready.push_back(std::make_unique<Handle>(wsock::TypeDatagram));
        QVERIFY(descriptorOpen(numbers.back()));
        QVERIFY(bindLoopback(ready.back()->get()));
        QCOMPARE(wsock::WSAAsyncSelect(ready.back()->get(), &window, Code + i, wsock::EventRead),
                 0);
    }
    std::unique_ptr<Handle> added;
    std::vector<Fd> holesFilled; // so that the closed number is the lowest free one
    int addedNumber = -1;
    unsigned first = 0, stopped = 0, closed = 0;
    window.react = [&](const wsock::Message& m) {
        if (window.messages.size() != 1)
            return;
        first = m.code - Code;
        stopped = (first + 1) % 3;
        closed = (first + 2) % 3;
        char buffer[124];
        receive(ready[first]->get(), buffer, sizeof buffer);
        wsock::WSAAsyncSelect(ready[stopped]->get(), &window, 0, 0);
        ready[closed]->close();
        for (int i = 0; i < 64 && nextDescriptorNumber() < numbers[closed]; ++i)
            holesFilled.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        addedNumber = nextDescriptorNumber();
        added = std::make_unique<Handle>(wsock::TypeDatagram);
        bindLoopback(added->get());
        sendDatagram(peer.get(), portOf(added->get()), "new", 3);
        wsock::WSAAsyncSelect(added->get(), &window, Code + 3, wsock::EventRead);
    };
    for (const auto& h : ready)
        sendDatagram(peer.get(), portOf(h->get()), "old", 3);
    QVERIFY(pumpUntil([&] { return window.messages.size() >= 2; }));
    pumpFor(100);
    QCOMPARE(addedNumber, numbers[closed]); // the number was given again at once
    QCOMPARE(window.messages.size(), std::size_t(2));
    QCOMPARE(window.messages[1].code, Code + 3);
    QCOMPARE(window.count(Code + stopped, wsock::EventRead), 0);
    QCOMPARE(window.count(Code + closed, wsock::EventRead), 0);

    QCOMPARE(
        wsock::WSAAsyncSelect(ready[stopped]->get(), &window, Code + stopped, wsock::EventRead), 0);
    QVERIFY(pumpUntil([&] { return window.count(Code + stopped, wsock::EventRead) == 1; }));
}

// A stream closed by its own handler with a rest waiting keeps its descriptor
// open for the rest, while its peer sends more: nothing of it is reported
// after the close, and the event loop does not spin on its readiness.
void TestSocketLayer::closedMidRoundWithARestLeavesNoReadiness() {
    StalledPair pair;
    QVERIFY(pair.open(window, 16384));
    int next = 0;
    std::vector<char> readByPeer;
    QVERIFY(pair.sendUntilARestWaits(next, readByPeer));
    std::size_t reportsAtClose = 0;
    window.react = [&](const wsock::Message&) {
        if (reportsAtClose == 0) {
            pair.s.close();
            reportsAtClose = window.messages.size();
        }
    };
    QCOMPARE(::send(pair.peer.get(), "more", 4, 0), ssize_t(4));
    QVERIFY(pumpUntil([&] { return reportsAtClose > 0; }));
    QCOMPARE(wsock::Stats().closingSockets, 1L);
    QCOMPARE(::send(pair.peer.get(), "again", 5, 0), ssize_t(5));
    const double cpuBefore = processCpuSeconds();
    pumpFor(300);
    QVERIFY2(processCpuSeconds() - cpuBefore < 0.1,
             QByteArray::number(processCpuSeconds() - cpuBefore));
    QCOMPARE(window.messages.size(), reportsAtClose);
    // The rest still goes out once the peer reads.
    std::vector<char> received = readByPeer;
    QVERIFY(readToEnd(pair.peer.get(), received));
    QCOMPARE(wsock::Stats().closingSockets, 0L);
}

// The link's one socket is ready and, in the same round of the event loop but
// before the layer looks, something else closes it and opens another with
// nothing to read: the new one is never reported a read.
void TestSocketLayer::socketReplacedBeforeItsTurnIsNotReported() {
    // Which of two ready notifiers Qt's own loop serves first depends on
    // their descriptors' numbers: tried with new numbers a few times (the
    // pipes of the tries before stay open), the replacement comes first in
    // some of them. (GLib's loop serves them in the order they were made.)
    constexpr int Tries = 8;
    const Fd peer = boundSocket(SOCK_DGRAM);
    std::vector<Fd> pipes;
    for (int attempt = 0; attempt < Tries; ++attempt) {
        window.messages.clear();
        auto first = std::make_unique<Handle>(wsock::TypeDatagram);
        QVERIFY(bindLoopback(first->get()));
        window.react = [&](const wsock::Message& m) {
            char buffer[124];
            if (m.code == Code && first)
                receive(first->get(), buffer, sizeof buffer);
        };
        QCOMPARE(wsock::WSAAsyncSelect(first->get(), &window, Code, wsock::EventRead), 0);
        // A read reported and received: the layer has looked at its set once.
        sendDatagram(peer.get(), portOf(first->get()), "a", 1);
        QVERIFY(pumpUntil([&] { return window.messages.size() == 1; }));

        int pipeEnds[2];
        QCOMPARE(::pipe2(pipeEnds, O_CLOEXEC), 0);
        pipes.emplace_back(pipeEnds[0]);
        pipes.emplace_back(pipeEnds[1]);
        const int readEnd = pipeEnds[0], writeEnd = pipeEnds[1];
        std::unique_ptr<Handle> second;
        QSocketNotifier replacer(readEnd, QSocketNotifier::Read);
        QObject::connect(&replacer, &QSocketNotifier::activated, [&] {
            replacer.setEnabled(false);
            first.reset();
            second = std::make_unique<Handle>(wsock::TypeDatagram);
            bindLoopback(second->get());
            wsock::WSAAsyncSelect(second->get(), &window, Code + 1, wsock::EventRead);
        });
        // Both ready before the event loop looks again.
        sendDatagram(peer.get(), portOf(first->get()), "b", 1);
        QCOMPARE(::write(writeEnd, "x", 1), ssize_t(1));
        QVERIFY(pumpUntil([&] { return second != nullptr; }));
        pumpFor(20);
        QCOMPARE(window.count(Code + 1, wsock::EventRead), 0);
        window.react = nullptr;
    }
}

void TestSocketLayer::handlerMayCloseSocketsDuringDelivery() {
    Fd peer = boundSocket(SOCK_DGRAM);
    Handle first(wsock::TypeDatagram);
    Handle second(wsock::TypeDatagram);
    QVERIFY(bindLoopback(first.get()) && bindLoopback(second.get()));
    // Whichever is reported first closes both: the other is never reported,
    // even when its readiness was seen in the same round.
    std::vector<int> reopened;
    window.react = [&](const wsock::Message&) {
        first.close();
        second.close();
        Fd taken = boundSocket(SOCK_DGRAM); // takes a freed number at once
        sendDatagram(peer.get(), portOf(taken.get()), "z", 1);
        reopened.push_back(taken.get());
    };
    QCOMPARE(wsock::WSAAsyncSelect(first.get(), &window, Code, wsock::EventRead), 0);
    QCOMPARE(wsock::WSAAsyncSelect(second.get(), &window, Code + 1, wsock::EventRead), 0);
    sendDatagram(peer.get(), portOf(first.get()), "a", 1);
    sendDatagram(peer.get(), portOf(second.get()), "b", 1);
    pumpFor(300);
    QCOMPARE(window.messages.size(), std::size_t(1));
}

void TestSocketLayer::staleHandleTouchesNoDescriptor() {
    const int number = nextDescriptorNumber();
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    const wsock::SOCKET stale = s.get();
    QCOMPARE(s.close(), 0);
    Fd reused = boundSocket(SOCK_DGRAM);
    QCOMPARE(reused.get(), number); // the closed socket's number
    Fd peer = boundSocket(SOCK_DGRAM);
    sendDatagram(peer.get(), portOf(reused.get()), "mine", 4);

    char buffer[124];
    QCOMPARE(wsock::recvfrom(stale, buffer, sizeof buffer, 0, nullptr, nullptr),
             wsock::SOCKET_ERROR);
    QCOMPARE(wsock::sendto(stale, "x", 1, 0, nullptr, 0), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::WSAAsyncSelect(stale, &window, Code, wsock::EventRead), wsock::SOCKET_ERROR);
    QCOMPARE(wsock::closesocket(stale), wsock::SOCKET_ERROR);
    // The new owner of the number still has its descriptor and its data.
    QVERIFY(descriptorOpen(reused.get()));
    QCOMPARE(::recv(reused.get(), buffer, sizeof buffer, MSG_DONTWAIT), ssize_t(4));
    // A new socket of the layer never gets the stale handle back.
    Handle next(wsock::TypeDatagram);
    QVERIFY(next.get() != stale);
}

void TestSocketLayer::sendToGonePeerDoesNotKill() {
    // Default SIGPIPE: a send without MSG_NOSIGNAL would end the test process.
    struct sigaction previous {};
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    QCOMPARE(::sigaction(SIGPIPE, &deflt, &previous), 0);

    StreamPair pair;
    QVERIFY(pair.connect());
    pair.peer.reset(); // the peer goes at once
    Handle& s = pair.s;
    const sockaddr_in& to = pair.to;
    const char frame[124] = {};
    int last = 0;
    for (int i = 0; i < 50 && last != wsock::SOCKET_ERROR; ++i) {
        last = wsock::sendto(s.get(), frame, sizeof frame, 0, &to, wsock::AddressLength);
        QTest::qWait(5);
    }
    QCOMPARE(last, wsock::SOCKET_ERROR);

    // A listening socket sent on (a server switched to UDP) fails the same way.
    Handle l(wsock::TypeStream);
    QVERIFY(listenLoopback(l.get()));
    QCOMPARE(wsock::sendto(l.get(), frame, sizeof frame, 0, &to, wsock::AddressLength),
             wsock::SOCKET_ERROR);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

void TestSocketLayer::streamSendIgnoresAddress() {
    StreamPair pair;
    QVERIFY(pair.connect());
    Handle& s = pair.s;
    Fd& peer = pair.peer;
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_addr.s_addr = INADDR_NONE;
    QCOMPARE(wsock::sendto(s.get(), "frame", 5, 0, &elsewhere, wsock::AddressLength), 5);
    char buffer[8];
    QCOMPARE(::recv(peer.get(), buffer, sizeof buffer, 0), ssize_t(5));
}

// 0.0.0.0 names this machine to Linux; as a destination it names nothing.
void TestSocketLayer::anyAddressIsNoDestination_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("viaConnect");
    QTest::newRow("stream connect") << int(wsock::TypeStream) << true;
    QTest::newRow("datagram connect") << int(wsock::TypeDatagram) << true;
    QTest::newRow("datagram sendto") << int(wsock::TypeDatagram) << false;
}

void TestSocketLayer::anyAddressIsNoDestination() {
    QFETCH(int, type);
    QFETCH(bool, viaConnect);
    const bool stream = type == wsock::TypeStream;
    // Something on 127.0.0.1 that a send or connect to 0.0.0.0 would reach.
    Fd here = stream ? listener() : boundSocket(SOCK_DGRAM);
    QVERIFY(here.valid());
    sockaddr_in any = loopback(portOf(here.get()));
    any.sin_addr.s_addr = htonl(INADDR_ANY);

    // Binding to the any-address keeps working.
    Handle s(type);
    sockaddr_in local = loopback(0);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    QCOMPARE(wsock::bind(s.get(), &local, wsock::AddressLength), 0);
    errno = 0;
    if (viaConnect) {
        QCOMPARE(wsock::connect(s.get(), &any, wsock::AddressLength), wsock::SOCKET_ERROR);
    } else {
        const char frame[FrameSize] = {};
        QCOMPARE(wsock::sendto(s.get(), frame, FrameSize, 0, &any, wsock::AddressLength),
                 wsock::SOCKET_ERROR);
    }
    QCOMPARE(errno, EADDRNOTAVAIL);
    pollfd p{here.get(), POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 100), 0); // no connection, no datagram
}

// Every call that a repeat rule names re-arms, also when it is refused, so
// that the event it left true comes again.
void TestSocketLayer::failedCallsReArm_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("length");        // buffer length given to recvfrom
    QTest::addColumn<int>("addressLength"); // address length given to the call
    QTest::newRow("accept, address length too short") << int(wsock::TypeStream) << 0 << 8;
    QTest::newRow("recvfrom, sender length too short") << int(wsock::TypeDatagram) << 124 << 8;
    QTest::newRow("recvfrom, negative length") << int(wsock::TypeDatagram) << -1 << 16;
}

void TestSocketLayer::failedCallsReArm() {
    QFETCH(int, type);
    QFETCH(int, length);
    QFETCH(int, addressLength);
    const bool accepting = type == wsock::TypeStream;
    Handle s(type);
    QVERIFY(accepting ? listenLoopback(s.get()) : bindLoopback(s.get()));
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code,
                                   accepting ? wsock::EventAccept : wsock::EventRead),
             0);
    int failed = 0;
    window.react = [&](const wsock::Message&) {
        sockaddr_in from{};
        int fromLength = addressLength;
        char buffer[124];
        const bool refused =
            accepting ? wsock::accept(s.get(), &from, &fromLength) == wsock::INVALID_SOCKET
                      : wsock::recvfrom(s.get(), buffer, length, 0, &from, &fromLength) ==
                            wsock::SOCKET_ERROR;
        failed += refused;
    };
    Fd client;
    Fd peer = boundSocket(SOCK_DGRAM);
    if (accepting)
        client = connectedTo(portOf(s.get()));
    else
        sendDatagram(peer.get(), portOf(s.get()), "data", 4);
    // The event comes again after each refused call, while its cause is still there.
    QVERIFY2(pumpUntil([&] { return window.messages.size() >= 3; }, 2000),
             QByteArray::number(qulonglong(window.messages.size())));
    QCOMPARE(failed, int(window.messages.size()));
    window.react = nullptr;
    // A well-formed call still takes what was left.
    if (accepting) {
        Handle taken(wsock::accept(s.get(), nullptr, nullptr));
        QVERIFY(taken.valid());
    } else {
        char buffer[124];
        QCOMPARE(receive(s.get(), buffer, sizeof buffer), 4);
    }
}

// A socket that asked for close events only: the end of the stream is
// reported, once, whatever data came before it and is never received.
void TestSocketLayer::closeOnlyRequestSeesEndBehindData_data() {
    QTest::addColumn<bool>("reset");
    QTest::addColumn<bool>("endBeforeRequest"); // the end is there before WSAAsyncSelect
    QTest::newRow("orderly end after the request") << false << false;
    QTest::newRow("reset after the request") << true << false;
    QTest::newRow("orderly end before the request") << false << true;
    QTest::newRow("reset before the request") << true << true;
}

void TestSocketLayer::closeOnlyRequestSeesEndBehindData() {
    QFETCH(bool, reset);
    QFETCH(bool, endBeforeRequest);
    StreamPair pair;
    QVERIFY(pair.connect());
    QCOMPARE(::send(pair.peer.get(), "unread data", 11, 0), ssize_t(11));
    const auto end = [&] {
        if (reset) {
            const linger abortive{1, 0};
            ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        pair.peer.reset();
    };
    if (endBeforeRequest)
        end();
    QCOMPARE(wsock::WSAAsyncSelect(pair.s.get(), &window, Code, wsock::EventClose), 0);
    if (!endBeforeRequest) {
        pumpFor(100);
        QVERIFY(window.messages.empty()); // data alone is nothing to report
        end();
    }
    QVERIFY(pumpUntil([&] { return !window.messages.empty(); }, 2000));
    pumpFor(200);
    QCOMPARE(window.messages.size(), std::size_t(1));
    QCOMPARE(eventOf(window.messages[0]), std::uint32_t(wsock::EventClose));
    QCOMPARE(window.messages[0].lParam >> 16, std::uint32_t(reset ? ECONNRESET : 0));
}

// The kernel tells a connection's failure to one call only; the close event
// must carry it whichever call that was.
void TestSocketLayer::closeCarriesResetNoticedFirst_data() {
    QTest::addColumn<bool>("bySend");
    QTest::newRow("noticed by a send") << true;
    QTest::newRow("noticed by a receive") << false;
}

void TestSocketLayer::closeCarriesResetNoticedFirst() {
    QFETCH(bool, bySend);
    StreamPair pair;
    QVERIFY(pair.connect());
    if (bySend) // a send needs a non-blocking socket to return at once
        QCOMPARE(wsock::WSAAsyncSelect(pair.s.get(), &window, Code, 0), 0);
    const linger abortive{1, 0};
    ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    pair.peer.reset();
    // The reset arrives at once on loopback; the first call after it fails with it.
    int error = 0;
    for (int i = 0; i < 100 && error == 0; ++i) {
        char buffer[FrameSize] = {};
        const int result = bySend ? wsock::sendto(pair.s.get(), buffer, FrameSize, 0, nullptr, 0)
                                  : receive(pair.s.get(), buffer, FrameSize);
        if (result == wsock::SOCKET_ERROR)
            error = errno;
        else
            QTest::qSleep(10);
    }
    QCOMPARE(error, ECONNRESET);
    QCOMPARE(
        wsock::WSAAsyncSelect(pair.s.get(), &window, Code, wsock::EventRead | wsock::EventClose),
        0);
    QVERIFY(pumpUntil([&] { return !window.messages.empty(); }, 2000));
    QCOMPARE(eventOf(window.messages[0]), std::uint32_t(wsock::EventClose));
    QCOMPARE(window.messages[0].lParam >> 16, std::uint32_t(ECONNRESET));
}

// The handle type is checked when the layer is compiled: a type that breaks
// the layer's assumptions (a 32-bit build's uintptr_t) fails the build.
void TestSocketLayer::handleTypeIsChecked() {
    static_assert(!wsock::HandleTypeFits<std::uint32_t>(), "a 32-bit handle must not pass");
    static_assert(!wsock::HandleTypeFits<std::int64_t>(), "a signed handle must not pass");
    static_assert(!wsock::HandleTypeFits<unsigned __int128>(), "a wider handle must not pass");
    static_assert(wsock::HandleTypeFits<std::uint64_t>(), "the 64-bit handle passes");
    QVERIFY(wsock::HandleTypeFits<wsock::SOCKET>());
    QCOMPARE(sizeof(wsock::SOCKET), std::size_t(8));
}

// A peer that stops reading: sends never wait for it and never cut a frame;
// what the kernel cannot take is refused whole.
void TestSocketLayer::stalledPeerGetsWholeFramesOrNone() {
    StalledPair pair;
    QVERIFY(pair.open(window));
    constexpr int FrameCount = 40000; // several MiB: more than the buffers hold
    int refused = 0;
    qint64 longestNs = 0;
    QElapsedTimer call;
    for (int i = 0; i < FrameCount; ++i) {
        call.start();
        const int result = pair.send(i);
        longestNs = std::max(longestNs, call.nsecsElapsed());
        if (result != FrameSize) {
            QCOMPARE(result, wsock::SOCKET_ERROR);
            QCOMPARE(errno, EWOULDBLOCK);
            ++refused;
        }
        if (i % 1000 == 0)
            pumpFor(0);
    }
    // A blocking send would wait for room as long as the peer does not read.
    QVERIFY2(longestNs < 100'000'000, QByteArray::number(longestNs / 1000) + " us");
    QVERIFY(refused > 0);
    // While a rest waits and the peer reads nothing, waiting for it costs nothing.
    const double cpuBefore = processCpuSeconds();
    pumpFor(300);
    QVERIFY2(processCpuSeconds() - cpuBefore < 0.1,
             QByteArray::number(processCpuSeconds() - cpuBefore));

    QCOMPARE(pair.s.close(), 0);
    std::vector<char> received;
    QVERIFY(readToEnd(pair.peer.get(), received));
    QByteArray why;
    const std::vector<int> numbers = framesIn(received, why);
    QVERIFY2(!numbers.empty(), why);
    QCOMPARE(int(numbers.size()), FrameCount - refused);
    QVERIFY(std::is_sorted(numbers.begin(), numbers.end()));
    QCOMPARE(wsock::Stats().closingSockets, 0L);
}

// A peer that reads slowly gets every frame whose send succeeded, in order,
// none twice, the rests of partly taken ones included. The reader starts only
// once a send has been refused, so that some are, however the two threads are
// scheduled; then it reads slowly while more frames are sent.
void TestSocketLayer::slowReaderGetsEverySentFrameInOrder() {
    StalledPair pair;
    QVERIFY(pair.open(window));
    std::atomic<bool> refusalSeen{false};
    std::atomic<bool> sendingDone{false};
    std::vector<char> received;
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!refusalSeen && !sendingDone && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char buffer[2048];
        while (std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(pair.peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received.insert(received.end(), buffer, buffer + n);
            else if (n == 0 || sendingDone)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto joinReader = qScopeGuard([&] { // also when a check below returns early
        sendingDone = true;
        if (reader.joinable())
            reader.join();
    });
    // Far more than the kernel's buffers hold (the sender's grows to a few
    // MiB): with nobody reading, a send is refused well before the cap.
    constexpr int FrameCap = 400000;
    constexpr int AfterRefusal = 20000;
    std::vector<int> sent;
    int last = FrameCap;
    for (int i = 0; i < last; ++i) {
        if (pair.send(i) == FrameSize) {
            sent.push_back(i);
        } else if (!refusalSeen) {
            refusalSeen = true;
            last = i + 1 + AfterRefusal;
        }
        if (i % 500 == 0)
            pumpFor(1); // the layer sends waiting rests from the event loop
    }
    QVERIFY2(refusalSeen, "no send was refused");
    QCOMPARE(pair.s.close(), 0); // what waits still goes out
    QVERIFY(pumpUntil([] { return wsock::Stats().closingSockets == 0; }, 10000));
    sendingDone = true;
    reader.join();
    readAvailable(pair.peer.get(), received); // whatever came after the reader stopped
    QByteArray why;
    const std::vector<int> numbers = framesIn(received, why);
    QVERIFY2(!numbers.empty(), why);
    QCOMPARE(numbers, sent);
}

// A frame whose send succeeded is not cut at the close either: the rest still
// waiting gets a bounded time to go out, the handle being gone at once.
void TestSocketLayer::closeLetsTheRestGoOut_data() {
    QTest::addColumn<QByteArray>("peerThen");
    QTest::newRow("peer reads the rest") << QByteArray("reads");
    QTest::newRow("peer resets") << QByteArray("resets");
    QTest::newRow("peer never reads") << QByteArray("stalls");
}

void TestSocketLayer::closeLetsTheRestGoOut() {
    QFETCH(QByteArray, peerThen);
    StalledPair pair;
    QVERIFY(pair.open(window, FixedSendBuffer));
    int next = 0;
    std::vector<char> received;
    QVERIFY2(pair.sendUntilStuck(next, received), "no rest stayed waiting");
    QCOMPARE(pair.s.close(), 0);
    QCOMPARE(wsock::Stats().openSockets, openBefore);
    QCOMPARE(wsock::Stats().closingSockets, 1L);

    if (peerThen == "reads") {
        QCOMPARE(readToItsEnd(pair.peer.get(), received), 0); // an orderly end
        QByteArray why;
        const std::vector<int> numbers = framesIn(received, why);
        QVERIFY2(!numbers.empty(), why);
        QCOMPARE(int(numbers.size()), next); // every frame, the last one whole
        QCOMPARE(numbers.back(), next - 1);
        QCOMPARE(wsock::Stats().closingSockets, 0L);
    } else if (peerThen == "resets") {
        const linger abortive{1, 0};
        ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        pair.peer.reset();
        QVERIFY(pumpUntil([] { return wsock::Stats().closingSockets == 0; }, 1000));
    } else {
        // The descriptor is closed by itself once the time is up, with a
        // reset: the peer, reading only now, gets whole frames and at most the
        // head of one more, never an orderly end after a cut frame.
        QVERIFY(pumpUntil([] { return wsock::Stats().closingSockets == 0; },
                          int(wsock::TailLinger.count()) + 2000));
        QCOMPARE(readToItsEnd(pair.peer.get(), received), ECONNRESET);
        const QByteArray why = notFramesAndOneHead(received);
        QVERIFY2(why.isEmpty(), why);
        QVERIFY(int(received.size()) / FrameSize < next);
    }
    QCOMPARE(wsock::Stats().waitingBytes, 0L);
}

// The window closes and the application quits with a rest still waiting: no
// event loop will run again, so the rest gets its time on the way out. A peer
// that reads meanwhile gets every frame; one that reads only after that time
// gets whole frames, at most the head of one more, then a reset.
void TestSocketLayer::quitLetsTheRestGoOut_data() {
    QTest::addColumn<bool>("readsMeanwhile");
    QTest::newRow("peer reads meanwhile") << true;
    QTest::newRow("peer reads only after the grace") << false;
}

void TestSocketLayer::quitLetsTheRestGoOut() {
    QFETCH(bool, readsMeanwhile);
    StalledPair pair;
    QVERIFY(pair.open(window, FixedSendBuffer));
    int next = 0;
    std::vector<char> received;
    QVERIFY2(pair.sendUntilStuck(next, received), "no rest stayed waiting");
    QCOMPARE(pair.s.close(), 0);
    bool ended = false;
    std::thread reader([&] {
        if (!readsMeanwhile)
            return;
        // Starts after the event loop has quit, while the rest waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pollfd p{pair.peer.get(), POLLIN, 0};
        while (!ended && std::chrono::steady_clock::now() < deadline)
            if (::poll(&p, 1, 50) == 1)
                ended = !readAvailable(pair.peer.get(), received);
    });
    QElapsedTimer quitting;
    quitting.start();
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    const qint64 quitMs = quitting.elapsed();
    const long closingAfterQuit = wsock::Stats().closingSockets;
    reader.join();
    QCOMPARE(closingAfterQuit, 0L);
    QVERIFY2(quitMs < wsock::TailLinger.count() + 2000, QByteArray::number(quitMs) + " ms");
    if (readsMeanwhile) {
        QVERIFY(ended);
        QByteArray why;
        const std::vector<int> numbers = framesIn(received, why);
        QVERIFY2(!numbers.empty(), why);
        QCOMPARE(int(numbers.size()), next);
    } else {
        QCOMPARE(readToItsEnd(pair.peer.get(), received), ECONNRESET);
        const QByteArray why = notFramesAndOneHead(received);
        QVERIFY2(why.isEmpty(), why);
        QVERIFY(int(received.size()) / FrameSize < next);
    }
}

// The layer takes datagrams from the kernel many at a time; each recvfrom
// must still give the next one whole, with its own sender, an oversized one
// failing in its place, across more datagrams than one system call takes.
void TestSocketLayer::datagramsTakenAheadKeepOrderSenderAndSize() {
    Handle s(wsock::TypeDatagram);
    QVERIFY(bindLoopback(s.get()));
    const Fd first = boundSocket(SOCK_DGRAM);
    const Fd second = boundSocket(SOCK_DGRAM);
    struct Sent {
        int size; // bytes sent; above 124 it must fail
        const Fd* from;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 150; ++i) {
        // Oversized ones at both sides of the batch boundaries, an empty one,
        // the two senders interleaved.
        const bool oversized = i == 3 || i == 63 || i == 64 || i == 127 || i == 149;
        const int size = oversized ? 125 + i : i == 10 ? 0 : 5 + i % 100;
        sent.push_back({size, i % 3 == 0 ? &second : &first});
    }
    int received = 0;
    QByteArray failures;
    window.react = [&](const wsock::Message&) {
        char buffer[FrameSize];
        std::memset(buffer, 0, sizeof buffer);
        sockaddr_in from{};
        const int n = receive(s.get(), buffer, FrameSize, &from);
        const Sent& expected = sent[std::size_t(received)];
        const bool fits = expected.size <= FrameSize;
        if (n != (fits ? expected.size : wsock::SOCKET_ERROR) || (!fits && errno != EMSGSIZE) ||
            (fits && ntohs(from.sin_port) != portOf(expected.from->get())) ||
            (fits && expected.size > 0 && buffer[0] != char('A' + received % 26)))
            failures += "datagram " + QByteArray::number(received) + " gave " +
                        QByteArray::number(n) + "; ";
        ++received;
    };
    QCOMPARE(wsock::WSAAsyncSelect(s.get(), &window, Code, wsock::EventRead), 0);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::vector<char> data(std::size_t(sent[i].size), char('A' + int(i) % 26));
        sendDatagram(sent[i].from->get(), portOf(s.get()), data.data(), data.size());
    }
    QVERIFY(pumpUntil([&] { return received == int(sent.size()); }));
    pumpFor(50);
    QCOMPARE(received, int(sent.size())); // no read reported without a datagram
    QVERIFY2(failures.isEmpty(), failures.constData());
}

// A stream is read ahead in large pieces; each call must still return what a
// recv of its size would have returned then: the bytes held topped up from
// the kernel, short only when the kernel had no more.
void TestSocketLayer::streamReceiveIsShortOnlyWhenTheKernelHadNoMore() {
    StreamPair pair;
    QVERIFY(pair.connect());
    QCOMPARE(wsock::WSAAsyncSelect(pair.s.get(), &window, Code, 0), 0);
    QCOMPARE(::send(pair.peer.get(), std::string(200, 'a').data(), 200, 0), ssize_t(200));
    QVERIFY(pumpUntil([&] {
        char peeked;
        return wsock::recvfrom(pair.s.get(), &peeked, 1, MSG_PEEK, nullptr, nullptr) == 1;
    }));
    char buffer[FrameSize];
    QCOMPARE(receive(pair.s.get(), buffer, FrameSize), FrameSize); // 76 bytes held now
    QCOMPARE(::send(pair.peer.get(), std::string(100, 'b').data(), 100, 0), ssize_t(100));
    pumpFor(20);
    // 76 held and 48 from the kernel: a whole frame, not the 76 alone.
    QCOMPARE(receive(pair.s.get(), buffer, FrameSize), FrameSize);
    QCOMPARE(QByteArray(buffer, FrameSize), QByteArray(76, 'a') + QByteArray(48, 'b'));
    QCOMPARE(receive(pair.s.get(), buffer, FrameSize), 52); // all the kernel had
    QCOMPARE(receive(pair.s.get(), buffer, FrameSize), wsock::SOCKET_ERROR);
    QVERIFY(errno == EWOULDBLOCK || errno == EAGAIN);
}

// A reset that the layer meets while it still holds bytes read ahead: those
// bytes come first (a short count, as the kernel had no more), then the close
// once, carrying the reset; no read is reported without data.
void TestSocketLayer::streamFailureComesAfterTheBytesTakenAhead() {
    StreamPair pair;
    QVERIFY(pair.connect());
    QCOMPARE(::send(pair.peer.get(), std::string(1000, 'r').data(), 1000, 0), ssize_t(1000));
    std::vector<int> results;
    window.react = [&](const wsock::Message& message) {
        if (eventOf(message) != wsock::EventRead)
            return;
        char buffer[1000];
        const int n = receive(pair.s.get(), buffer, 100);
        results.push_back(n);
        if (results.size() == 1) { // the layer has taken all 1000 bytes by now
            const linger abortive{1, 0};
            ::setsockopt(pair.peer.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            pair.peer.reset();
            QTest::qSleep(20);
            // More than is held: the top-up meets the reset.
            results.push_back(receive(pair.s.get(), buffer, 950));
        }
    };
    QCOMPARE(
        wsock::WSAAsyncSelect(pair.s.get(), &window, Code, wsock::EventRead | wsock::EventClose),
        0);
    QVERIFY(pumpUntil([&] {
        return !window.messages.empty() && eventOf(window.messages.back()) == wsock::EventClose;
    }));
    pumpFor(100);
    QCOMPARE(results, std::vector<int>({100, 900}));
    QCOMPARE(window.messages.size(), std::size_t(2)); // one read, then the close
    QCOMPARE(eventOf(window.messages.back()), std::uint32_t(wsock::EventClose));
    QCOMPARE(window.messages.back().lParam >> 16, std::uint32_t(ECONNRESET));
}

QTEST_GUILESS_MAIN(TestSocketLayer)
#include "tst_socketlayer.moc"
