#include "net/SocketLayer.h"

#include "core/UniqueFd.h"

#include <QAbstractEventDispatcher>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace wsock {
namespace {

// A handle is (serial << IndexBits) | table index. The serial only grows, so a
// handle is never given out twice; the index makes the lookup a plain array
// access. Every valid handle is at least 1 << IndexBits, so 0 (an unused slot
// of the link) and INVALID_SOCKET never name a socket.
constexpr int IndexBits = 20;
constexpr SOCKET IndexMask = (SOCKET{1} << IndexBits) - 1;

// How long accepting pauses after the system ran out of descriptors or
// memory: the connection stays pending and the listener stays readable, so an
// immediate re-arm would spin. Ten tries a second cost nothing and resume
// accepting soon enough once descriptors are free.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

// How long a send on a stream waits for room in the send buffer.
constexpr std::chrono::milliseconds StreamSendWait{1000};

// Datagram sockets ask for a larger receive buffer than the default (about
// 256 frames) so that a burst survives a busy window; the kernel caps it at
// net.core.rmem_max.
constexpr int DatagramReceiveBuffer = 4 * 1024 * 1024;

// Reads reported at once, without a round of the event loop in between, while
// the handler receives and data remains: at most ReadBurst in a row on one
// socket, and RoundBurst beyond the first read of each socket in one round of
// the event loop. Each activation costs a poll of every socket and a dispatch,
// about as much as a frame's whole handling: with 100 busy connections the
// round budget spreads that over about six reads per activation, while a round
// of some 600 frames at a few microseconds each keeps the wait of timers and
// input to a few milliseconds (1024 was no faster, with longer worst waits).
constexpr int ReadBurst = 16;
constexpr int RoundBurst = 512;

// What has to happen before the socket's readiness is looked at again.
enum class Wait {
    Nothing, // armed: the next readiness is reported
    Receive, // a read was reported: re-armed by recvfrom
    Accept,  // an accept was reported: re-armed by accept
    Request, // nothing more to report (a close was reported, or readiness
             // that the request does not cover): re-armed by WSAAsyncSelect
};

struct Entry {
    SOCKET handle = 0; // 0 while the table slot is free
    wirelet::UniqueFd fd;
    int type = 0; // SOCK_STREAM or SOCK_DGRAM
    bool listening = false;
    HWND window = nullptr;
    unsigned code = 0;
    long mask = 0;
    QSocketNotifier* notifier = nullptr;
    Wait wait = Wait::Nothing;
    bool retryScheduled = false;
    // Stream bytes known to be queued: the last FIONREAD count less what has
    // been received since. Only our own receives take data from the queue, so
    // while this is above 0 a read can be reported without asking the kernel.
    std::size_t knownBytes = 0;
};

struct Layer {
    std::vector<std::unique_ptr<Entry>> entries;
    std::vector<SOCKET> freeIndices;
    SOCKET nextSerial = 1;
    int deliveries = 0;              // notifications being delivered right now (nesting depth)
    int roundBurstLeft = RoundBurst; // refilled when the event loop wakes up
    QPointer<QAbstractEventDispatcher> roundWatched;
    LayerStats stats;
};

Layer& layer() {
    static Layer instance;
    return instance;
}

Entry* find(SOCKET s) {
    Layer& l = layer();
    if (s <= IndexMask || s == INVALID_SOCKET)
        return nullptr;
    const SOCKET index = s & IndexMask;
    if (index >= l.entries.size())
        return nullptr;
    Entry* e = l.entries[index].get();
    return e->handle == s ? e : nullptr;
}

void setErrno(int code) {
    errno = code;
}

bool tableHasRoom() {
    const Layer& l = layer();
    return !l.freeIndices.empty() || l.entries.size() <= IndexMask;
}

// Gives the descriptor a new handle; the table must have room. May reallocate
// the table's index, never the entries themselves.
SOCKET addEntry(wirelet::UniqueFd fd, int type) {
    Layer& l = layer();
    SOCKET index;
    if (l.freeIndices.empty()) {
        index = l.entries.size();
        l.entries.push_back(std::make_unique<Entry>());
    } else {
        index = l.freeIndices.back();
        l.freeIndices.pop_back();
    }
    Entry& e = *l.entries[index];
    e = Entry{};
    e.handle = (l.nextSerial++ << IndexBits) | index;
    e.fd = std::move(fd);
    e.type = type;
    ++l.stats.openSockets;
    return e.handle;
}

void arm(Entry& e) {
    e.wait = Wait::Nothing;
    if (e.notifier)
        e.notifier->setEnabled(true);
}

void rearmAfter(Entry& e, Wait satisfied) {
    if (e.wait == satisfied)
        arm(e);
}

// Stops and frees the notifier. It is disabled first so that the dispatcher
// drops it before the descriptor number can belong to another socket. While a
// notification is being delivered the notifier (or one whose activation is
// queued in the same dispatch round) may still be on the call stack: then it
// goes with deleteLater, which runs once control is back in the event loop.
void dropNotifier(Entry& e) {
    if (!e.notifier)
        return;
    e.notifier->setEnabled(false);
    QObject::disconnect(e.notifier, nullptr, nullptr, nullptr);
    if (layer().deliveries > 0)
        e.notifier->deleteLater();
    else
        delete e.notifier;
    e.notifier = nullptr;
}

bool validAddress(const sockaddr_in* address, int length) {
    return address && length >= AddressLength;
}

// The kernel's count of queued bytes (for a datagram socket: the size of the
// next datagram), 0 when none or unknown.
std::size_t queuedBytes(const Entry& e) {
    int bytes = 0;
    return ::ioctl(e.fd.Get(), FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes)
                                                                   : 0;
}

// A stream's known count taken afresh from the kernel; true when data is queued.
bool refreshKnownBytes(Entry& e) {
    e.knownBytes = queuedBytes(e);
    return e.knownBytes > 0;
}

// True when data is queued for the socket (for a datagram socket: a
// non-empty datagram; an empty one is left to the event loop). A stream asks
// the kernel only once the bytes it last counted have all been received.
bool dataWaiting(Entry& e) {
    if (e.type == SOCK_STREAM)
        return e.knownBytes > 0 || refreshKnownBytes(e);
    return queuedBytes(e) > 0;
}

// Decides what the readiness of a socket means. Returns the event to report,
// or 0 to report nothing; sets what re-arms the socket.
std::uint32_t classify(Entry& e) {
    if (e.listening) {
        // Readable exactly when a connection is pending: never a read.
        e.wait = (e.mask & EventAccept) ? Wait::Accept : Wait::Request;
        return (e.mask & EventAccept) ? EventAccept : 0;
    }
    if (e.type == SOCK_DGRAM) {
        // Every queued datagram is data, the empty one included.
        e.wait = (e.mask & EventRead) ? Wait::Receive : Wait::Request;
        return (e.mask & EventRead) ? EventRead : 0;
    }
    // Queued bytes mean data, whatever follows them: the close comes after the
    // data has been received. FIONREAD never counts the end of the stream, so
    // only when it says 0 does a 1-byte peek have to tell a close (0, or a
    // failure) from a spurious wake-up.
    if (refreshKnownBytes(e)) {
        e.wait = Wait::Receive;
        return (e.mask & EventRead) ? EventRead : 0;
    }
    char byte;
    const ssize_t n = ::recv(e.fd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        // Data came between the two calls.
        e.wait = Wait::Receive;
        return (e.mask & EventRead) ? EventRead : 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        e.wait = Wait::Nothing; // spurious wake-up: keep watching
        return 0;
    }
    e.wait = Wait::Request;
    if (n < 0 && errno == ENOTCONN)
        return 0; // not connected yet: neither data nor a close
    // End of stream, or a reset or other failure of the connection: a close,
    // reported once, with the failure's errno in the high 16 bits.
    if (!(e.mask & EventClose))
        return 0;
    const std::uint32_t error = n < 0 ? static_cast<std::uint32_t>(errno) & 0xFFFFu : 0;
    return EventClose | (error << 16);
}

void onReadable(SOCKET s) {
    Entry* e = find(s);
    if (!e || !e->notifier)
        return;
    if (e->wait != Wait::Nothing) {
        // Not armed (e.g. a nested event loop while a delivery waits for its
        // receive): stop watching until the call that re-arms it.
        e->notifier->setEnabled(false);
        return;
    }
    std::uint32_t event = classify(*e);
    if (event == 0) {
        if (e->wait != Wait::Nothing)
            e->notifier->setEnabled(false);
        return;
    }
    Layer& l = layer();
    for (int reads = 1;; ++reads) {
        Message message{e->code, event};
        HWND window = e->window;
        ++l.stats.notifications;
        ++l.deliveries;
        // The handler may close this socket or others: e is not touched after this.
        window->WndProc(message);
        --l.deliveries;
        // The usual handler receives (or accepts) during the delivery, which
        // re-arms the socket with its notifier left on: nothing to do per frame.
        // Otherwise the notifier goes off until the call that re-arms it.
        e = find(s);
        if (!e || !e->notifier)
            return;
        if (e->wait != Wait::Nothing) {
            e->notifier->setEnabled(false);
            return;
        }
        // Re-armed by a receive, with more data queued: that read is reported
        // now rather than after a round of the event loop (a poll and a
        // dispatch, as much again as the receive itself), up to ReadBurst
        // reads; then the event loop runs, so that timers, input and the
        // other sockets keep their turn.
        if (event != EventRead || reads == ReadBurst || l.roundBurstLeft <= 0 ||
            !(e->mask & EventRead) || e->listening || !dataWaiting(*e))
            return;
        --l.roundBurstLeft;
        e->wait = Wait::Receive;
    }
}

// Refills the round's budget of immediate reads each time this thread's event
// loop wakes up (once per round).
void watchRounds() {
    Layer& l = layer();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (l.roundWatched == dispatcher)
        return;
    l.roundWatched = dispatcher;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake,
                     [] { layer().roundBurstLeft = RoundBurst; });
}

void scheduleAcceptRetry(Entry& e) {
    if (e.retryScheduled || !e.notifier)
        return;
    e.retryScheduled = true;
    const SOCKET s = e.handle;
    // The notifier is the timer's context: closing the socket cancels the retry.
    QTimer::singleShot(AcceptRetryDelay, e.notifier, [s] {
        if (Entry* again = find(s)) {
            again->retryScheduled = false;
            rearmAfter(*again, Wait::Accept);
        }
    });
}

// A stream has no frame boundaries: a frame sent in part would shift every
// later frame for the peer. So a send on a stream (non-blocking once
// notifications were asked for) waits for room until the whole block is out,
// for at most StreamSendWait; only a peer that stops reading that long gets a
// block cut short.
int sendWhole(int fd, const char* data, size_t length, int flags) {
    const auto deadline = std::chrono::steady_clock::now() + StreamSendWait;
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, data + sent, length - sent, flags);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return sent > 0 ? static_cast<int>(sent) : SOCKET_ERROR;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            if (sent > 0)
                return static_cast<int>(sent);
            errno = EWOULDBLOCK;
            return SOCKET_ERROR;
        }
    }
    return static_cast<int>(sent);
}

// Parses one part of the dot notation from text up to end. False when the part
// is empty, has a character outside its base, or exceeds limit.
bool parsePart(const char* text, const char* end, std::uint32_t limit, std::uint32_t& value) {
    unsigned base = 10;
    if (end - text >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (end - text >= 2 && text[0] == '0') {
        base = 8;
        ++text;
    }
    if (text == end)
        return false;
    std::uint64_t v = 0;
    for (; text != end; ++text) {
        const char c = *text;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (digit >= base)
            return false;
        v = v * base + digit;
        if (v > limit)
            return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

int WSAStartup(std::uint16_t version) {
    if ((version & 0xFFu) == 0)
        return SOCKET_ERROR; // no version below 1.0
    ++layer().stats.startups;
    return 0;
}

int WSACleanup() {
    LayerStats& stats = layer().stats;
    ++stats.cleanups;
    return stats.cleanups <= stats.startups ? 0 : SOCKET_ERROR;
}

SOCKET socket(int family, int type, int protocol) {
    if (family != AddressFamilyInet || (type != TypeStream && type != TypeDatagram)) {
        setErrno(EINVAL);
        return INVALID_SOCKET;
    }
    if (!tableHasRoom()) {
        setErrno(EMFILE);
        return INVALID_SOCKET;
    }
    const int posixType = type == TypeStream ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(AF_INET, posixType | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return INVALID_SOCKET;
    if (posixType == SOCK_DGRAM) {
        int size = DatagramReceiveBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); // best effort
    }
    return addEntry(wirelet::UniqueFd(fd), posixType);
}

int bind(SOCKET s, const sockaddr_in* address, int length) {
    Entry* e = find(s);
    if (!e || !validAddress(address, length)) {
        setErrno(e ? EFAULT : EBADF);
        return SOCKET_ERROR;
    }
    if (e->type == SOCK_STREAM) {
        // Only a listening socket binds a stream here. Without this a server
        // could not be opened again on its port for a minute after a link
        // closed (TIME_WAIT); an active listener still makes the port in use.
        // Never on datagrams: a port already bound would stop failing.
        int on = 1;
        ::setsockopt(e->fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return ::bind(e->fd.Get(), reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) == 0
               ? 0
               : SOCKET_ERROR;
}

int listen(SOCKET s, int backlog) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    if (::listen(e->fd.Get(), backlog) != 0)
        return SOCKET_ERROR;
    e->listening = true;
    return 0;
}

int connect(SOCKET s, const sockaddr_in* address, int length) {
    Entry* e = find(s);
    if (!e || !validAddress(address, length)) {
        setErrno(e ? EFAULT : EBADF);
        return SOCKET_ERROR;
    }
    if (::connect(e->fd.Get(), reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) ==
        0)
        return 0;
    if (errno != EINTR)
        return SOCKET_ERROR;
    // Interrupted: the attempt goes on in the background; wait for its end.
    pollfd p{e->fd.Get(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return SOCKET_ERROR;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(e->fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return SOCKET_ERROR;
    if (error != 0) {
        setErrno(error);
        return SOCKET_ERROR;
    }
    return 0;
}

SOCKET accept(SOCKET s, sockaddr_in* address, int* length) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return INVALID_SOCKET;
    }
    if (address && (!length || *length < AddressLength)) {
        setErrno(EFAULT);
        return INVALID_SOCKET;
    }
    const bool roomInTable = tableHasRoom();
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = roomInTable ? ::accept4(e->fd.Get(), reinterpret_cast<sockaddr*>(&peer), &size,
                                           SOCK_CLOEXEC)
                               : -1;
    if (!roomInTable)
        setErrno(EMFILE);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            scheduleAcceptRetry(*e); // the connection is still pending
        else
            rearmAfter(*e, Wait::Accept);
        setErrno(error);
        return INVALID_SOCKET;
    }
    rearmAfter(*e, Wait::Accept);
    if (address) {
        *address = peer;
        *length = AddressLength;
    }
    // The accepted socket starts blocking and without notifications.
    return addEntry(wirelet::UniqueFd(fd), SOCK_STREAM);
}

int sendto(SOCKET s, const void* data, int length, int flags, const sockaddr_in* to, int toLength) {
    Entry* e = find(s);
    if (!e || length < 0) {
        setErrno(e ? EINVAL : EBADF);
        return SOCKET_ERROR;
    }
    // A connected stream ignores the address; so does a datagram socket given none.
    const bool withAddress = e->type == SOCK_DGRAM && to;
    if (withAddress && toLength < AddressLength) {
        setErrno(EFAULT);
        return SOCKET_ERROR;
    }
    if (e->type == SOCK_STREAM)
        return sendWhole(e->fd.Get(), static_cast<const char*>(data), static_cast<size_t>(length),
                         flags | MSG_NOSIGNAL);
    ssize_t n;
    do {
        n = withAddress
                ? ::sendto(e->fd.Get(), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in))
                : ::send(e->fd.Get(), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

int recvfrom(SOCKET s, void* buffer, int length, int flags, sockaddr_in* from, int* fromLength) {
    Entry* e = find(s);
    if (!e || length < 0) {
        setErrno(e ? EINVAL : EBADF);
        return SOCKET_ERROR;
    }
    const bool wantsSender = e->type == SOCK_DGRAM && from;
    if (wantsSender && (!fromLength || *fromLength < AddressLength)) {
        setErrno(EFAULT);
        return SOCKET_ERROR;
    }
    ssize_t n;
    sockaddr_in sender{};
    const size_t size = static_cast<size_t>(length);
    if (e->type == SOCK_DGRAM) {
        // MSG_TRUNC gives the datagram's real length: a longer one than the
        // buffer is a failure (and gone), as the link relies on.
        socklen_t senderSize = sizeof sender;
        do {
            n = ::recvfrom(e->fd.Get(), buffer, size, flags | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sender), &senderSize);
        } while (n < 0 && errno == EINTR);
        if (n > length) { // never a count beyond the buffer, also when peeking
            setErrno(EMSGSIZE);
            n = -1;
        }
    } else {
        do {
            n = ::recv(e->fd.Get(), buffer, size, flags);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            e->knownBytes = 0; // the end, or a failure: the count means nothing now
        else if (!(flags & MSG_PEEK))
            e->knownBytes -= std::min(e->knownBytes, static_cast<std::size_t>(n));
    }
    const int error = errno;
    rearmAfter(*e, Wait::Receive);
    if (n < 0) {
        setErrno(error);
        return SOCKET_ERROR;
    }
    if (wantsSender) {
        *from = sender;
        *fromLength = AddressLength;
    }
    return static_cast<int>(n);
}

int closesocket(SOCKET s) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    dropNotifier(*e);
    wirelet::UniqueFd fd = std::move(e->fd);
    Layer& l = layer();
    l.freeIndices.push_back(s & IndexMask);
    *e = Entry{};
    --l.stats.openSockets;
    return fd.Close() ? 0 : SOCKET_ERROR;
}

int WSAAsyncSelect(SOCKET s, HWND window, unsigned code, long mask) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    const int flags = ::fcntl(e->fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(e->fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return SOCKET_ERROR;
    e->window = window;
    e->code = code;
    e->mask = window ? mask : 0;
    if (e->mask == 0) {
        if (e->notifier)
            e->notifier->setEnabled(false);
        e->wait = Wait::Request;
        return 0;
    }
    if (!e->notifier) {
        if (!QAbstractEventDispatcher::instance()) {
            setErrno(ENOTSUP); // notifications need an event loop on this thread
            return SOCKET_ERROR;
        }
        watchRounds();
        e->notifier = new QSocketNotifier(e->fd.Get(), QSocketNotifier::Read);
        QObject::connect(e->notifier, &QSocketNotifier::activated, [s] { onReadable(s); });
    }
    // A new request looks at the socket afresh: what is still true (a pending
    // connection, waiting data, the end of the stream) is reported again.
    arm(*e);
    return 0;
}

int getsockname(SOCKET s, sockaddr_in* address, int* length) {
    Entry* e = find(s);
    if (!e || !address || !length || *length < AddressLength) {
        setErrno(e ? EFAULT : EBADF);
        return SOCKET_ERROR;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(e->fd.Get(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return SOCKET_ERROR;
    *address = local;
    *length = AddressLength;
    return 0;
}

std::uint32_t inet_addr(const char* text) {
    if (!text || !*text)
        return INADDR_NONE;
    std::uint32_t parts[4];
    int count = 0;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p != '.' && *p != '\0')
            continue;
        if (count == 4)
            return INADDR_NONE;
        // Every part but the last is one byte; the last fills the bits left.
        const bool last = *p == '\0';
        const std::uint32_t limit = last ? 0xFFFFFFFFu : 0xFFu;
        if (!parsePart(start, p, limit, parts[count]))
            return INADDR_NONE;
        ++count;
        if (last)
            break;
        start = p + 1;
    }
    const int lastBits = 32 - 8 * (count - 1);
    if (count > 1 && parts[count - 1] >> lastBits != 0)
        return INADDR_NONE;
    std::uint32_t host = parts[count - 1];
    for (int i = 0; i < count - 1; ++i)
        host |= parts[i] << (24 - 8 * i);
    return htonl(host);
}

std::string inet_ntoa(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFFu,
                  (host >> 8) & 0xFFu, host & 0xFFu);
    return text;
}

LayerStats Stats() {
    return layer().stats;
}

} // namespace wsock
