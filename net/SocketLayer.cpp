#include "net/SocketLayer.h"

#include "core/UniqueFd.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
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
// 2^44 handles: a run never makes that many sockets, so the serial never wraps.
static_assert(std::numeric_limits<SOCKET>::digits - IndexBits >= 40,
              "the handle serial must not wrap within a run");
static_assert(sizeof(SOCKET) == sizeof(epoll_data_t::u64),
              "a handle rides whole in the data word of an epoll event");

// How long accepting pauses after the system ran out of descriptors or
// memory: the connection stays pending and the listener stays readable, so an
// immediate re-arm would spin. Ten tries a second cost nothing and resume
// accepting soon enough once descriptors are free.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

// Datagram sockets ask for a larger receive buffer than the default (about
// 256 frames) so that a burst survives a busy window; the kernel caps it at
// net.core.rmem_max.
constexpr int DatagramReceiveBuffer = 4 * 1024 * 1024;

// Reports made without a round of the event loop in between, while handlers
// receive and data remains: at most ReadBurst for one socket in a round, and
// RoundBurst in all beyond one per readiness the event loop reported. Each
// activation costs a poll of every socket and a dispatch, about as much as a
// frame's whole handling: with 100 busy connections the round budget spreads
// that over about six reads per activation, while a round of some 600 frames
// at a few microseconds each keeps the wait of timers and input to a few
// milliseconds (1024 was no faster, with longer worst waits).
constexpr int ReadBurst = 16;
constexpr int RoundBurst = 512;

// Datagrams taken from the kernel per system call (recvmmsg) into a socket's
// ring, and the room kept for each. A frame is 124 bytes; the room is larger
// so that the datagrams a caller may still take whole (a buffer of up to
// RingSlotBytes) are kept whole. A longer datagram is kept only as its length:
// every buffer that could take it whole is larger than any the ring serves.
constexpr unsigned RingSlots = 64;
constexpr std::size_t RingSlotBytes = 2048;
// A stream is read from the kernel in pieces of at least this many bytes
// (about 66 frames) into the socket's own buffer.
constexpr std::size_t StreamPiece = 8192;

// What has to happen before the socket's readiness is looked at again.
enum class Wait {
    Nothing, // armed: the next readiness is reported
    Receive, // a read was reported: re-armed by recvfrom
    Accept,  // an accept was reported: re-armed by accept
    Hangup,  // close events only, data queued: re-armed when the stream ends
    Request, // nothing more to report (a close was reported, or readiness
             // that the request does not cover): re-armed by WSAAsyncSelect
};

// Datagrams taken from the kernel ahead of the caller, served one per recvfrom.
struct DatagramRing {
    std::vector<char> storage = std::vector<char>(RingSlots * RingSlotBytes);
    mmsghdr headers[RingSlots]{};
    iovec pieces[RingSlots]{};
    sockaddr_in senders[RingSlots]{};
    unsigned count = 0; // datagrams held
    unsigned next = 0;  // the first of them not yet served
    bool Empty() const { return next == count; }
};

// Stream bytes taken from the kernel ahead of the caller: [head, tail) of bytes.
struct StreamBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t head = 0;
    std::size_t tail = 0;
    std::size_t Held() const { return tail - head; }
};

struct Entry {
    SOCKET handle = 0; // 0 while the table slot is free
    wirelet::UniqueFd fd;
    int type = 0; // SOCK_STREAM or SOCK_DGRAM
    bool listening = false;
    bool nonBlocking = false; // since the first WSAAsyncSelect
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
    // In the ring of ready sockets, waiting for its turn; readKnown: put back
    // there right after a read whose handler received, so that its next read
    // needs only a look at the queued count.
    bool queued = false;
    bool readKnown = false;
    std::uint64_t servedRound = 0; // the round of the event loop of its last report
    int servedInRound = 0;         // reports in that round
    bool watchingHangup = false;   // registered with the layer's hangup watch
    // The errno of the connection's failure, as the first call that met it
    // saw it: the kernel tells a failure only once.
    int connectionError = 0;
    // The rest of a block the kernel took only part of, and the notifier that
    // sends it (enabled only while a rest waits).
    std::vector<char> rest;
    QSocketNotifier* writer = nullptr;
    // Datagrams already taken from the kernel, in order, with their senders
    // and real lengths; made at the socket's first batched receive.
    std::unique_ptr<DatagramRing> ring;
    // Stream bytes already taken from the kernel, not yet received.
    StreamBuffer stream;
    // A datagram socket's failure that the kernel told while the layer looked
    // ahead for its caller: told only once, so the next receive reports it.
    int pendingError = 0;
};

// A closed stream socket whose rest still waits: its descriptor stays open
// until the rest is out, the connection fails, or the deadline has passed.
struct Closing {
    Closing() = default;
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;
    ~Closing() { delete writer; } // still set only when the process ends first
    wirelet::UniqueFd fd;
    std::vector<char> rest;
    QSocketNotifier* writer = nullptr;
    std::chrono::steady_clock::time_point deadline;
};

struct Layer {
    std::vector<std::unique_ptr<Entry>> entries;
    std::vector<SOCKET> freeIndices;
    SOCKET nextSerial = 1;
    int deliveries = 0; // notifications being delivered right now (nesting depth)
    // Sockets whose readiness waits to be served, in turn; the budget and the
    // round number are renewed each time the event loop wakes up.
    std::deque<SOCKET> ready;
    int roundBudget = RoundBurst;
    std::uint64_t round = 1;
    QPointer<QAbstractEventDispatcher> roundWatched;
    // Serves the line again at the next round of the event loop when it still
    // holds sockets: data the layer took ahead of its callers (a ring, a
    // stream buffer) makes no descriptor readable, so no notifier would.
    QPointer<QTimer> serveLater;
    // One epoll set for the streams waiting for their end behind unread data
    // (readiness cannot tell an end that comes after queued bytes).
    wirelet::UniqueFd hangups;
    QSocketNotifier* hangupNotifier = nullptr;
    std::vector<std::unique_ptr<Closing>> closing;
    QPointer<QCoreApplication> quitWatched;
    // Accepts that may go on without counting the open descriptors again,
    // under the limit they were counted for (see descriptorsToSpare).
    int acceptsUncounted = 0;
    rlim_t countedLimit = 0;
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

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Errors that end a connection (as opposed to a full buffer, an interrupted
// call or a bad argument). EPIPE is not one: it says our side may no longer
// send, after an end or a failure that was already seen.
bool endsConnection(int error) {
    switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

void noteFailure(Entry& e, int error) {
    if (e.connectionError == 0 && endsConnection(error))
        e.connectionError = error;
}

// Whether an accept leaves at least DescriptorReserve descriptors free. The
// open ones are counted from /proc/self/fd: the lowest free number the kernel
// hands out says nothing about the holes above it. A count costs about half a
// microsecond per open descriptor, so after one, half of the accepts it found
// room for go on without another (the rest of the program would have to open
// as many descriptors in between to eat into the reserve); a new limit counts
// afresh. A count that cannot be made (no descriptor even for that) means no
// room.
bool descriptorsToSpare() {
    Layer& l = layer();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    if (l.acceptsUncounted > 0 && l.countedLimit == limit.rlim_cur) {
        --l.acceptsUncounted;
        return true;
    }
    l.acceptsUncounted = 0;
    l.countedLimit = limit.rlim_cur;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return false;
    rlim_t open = 0;
    while (const dirent* entry = ::readdir(dir))
        open += entry->d_name[0] != '.';
    ::closedir(dir);
    open -= std::min<rlim_t>(open, 1); // the directory's own
    const rlim_t needed = open + 1 + static_cast<rlim_t>(DescriptorReserve);
    if (needed > limit.rlim_cur)
        return false;
    l.acceptsUncounted = static_cast<int>(std::min<rlim_t>((limit.rlim_cur - needed) / 2, 1 << 20));
    return true;
}

// Throws away what the kernel holds received for a stream about to be closed:
// closing with unread data makes Linux reset the connection, where the peer
// should see an orderly end. Bounded: a peer still sending cannot keep us here.
void discardReceived(int fd) {
    static char sink[16 * 1024];
    for (int round = 0; round < 256; ++round) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        return;
    }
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

// Stops and frees a notifier. It is disabled first so that the dispatcher
// drops it before the descriptor number can belong to another socket. While a
// notification is being delivered the notifier (or one whose activation is
// queued in the same dispatch round) may still be on the call stack: then it
// goes with deleteLater, which runs once control is back in the event loop.
void dropNotifier(QSocketNotifier*& notifier) {
    if (!notifier)
        return;
    notifier->setEnabled(false);
    QObject::disconnect(notifier, nullptr, nullptr, nullptr);
    if (layer().deliveries > 0)
        notifier->deleteLater();
    else
        delete notifier;
    notifier = nullptr;
}

void onHangup();

// Watches the stream for its end (or a failure) with the layer's epoll set;
// false when that cannot be had.
bool watchHangup(Entry& e) {
    Layer& l = layer();
    if (!l.hangups) {
        if (!QAbstractEventDispatcher::instance())
            return false;
        l.hangups = wirelet::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!l.hangups)
            return false;
        l.hangupNotifier = new QSocketNotifier(l.hangups.Get(), QSocketNotifier::Read);
        QObject::connect(l.hangupNotifier, &QSocketNotifier::activated, [] { onHangup(); });
    }
    epoll_event event{};
    event.events = EPOLLRDHUP; // EPOLLHUP and EPOLLERR are always reported
    event.data.u64 = e.handle;
    if (::epoll_ctl(l.hangups.Get(), EPOLL_CTL_ADD, e.fd.Get(), &event) != 0)
        return false;
    e.watchingHangup = true;
    return true;
}

void unwatchHangup(Entry& e) {
    if (!e.watchingHangup)
        return;
    e.watchingHangup = false;
    ::epoll_ctl(layer().hangups.Get(), EPOLL_CTL_DEL, e.fd.Get(), nullptr);
}

// Data, or a failure to tell, that the layer holds for the socket's caller.
bool layerHolds(const Entry& e) {
    return e.pendingError != 0 || (e.ring && !e.ring->Empty()) || e.stream.Held() > 0;
}

void scheduleServing() {
    QTimer* timer = layer().serveLater;
    if (timer && !timer->isActive())
        timer->start();
}

void arm(Entry& e) {
    unwatchHangup(e);
    e.wait = Wait::Nothing;
    e.readKnown = false;
    if (e.notifier)
        e.notifier->setEnabled(true);
    // What the layer holds is reported as the kernel's data would be: the
    // socket joins the line with its data known to wait.
    if (e.notifier && (e.mask & EventRead) && !e.listening && layerHolds(e)) {
        if (!e.queued) {
            e.queued = true;
            layer().ready.push_back(e.handle);
        }
        e.readKnown = true;
        scheduleServing();
    }
}

void rearmAfter(Entry& e, Wait satisfied) {
    if (e.wait == satisfied)
        arm(e);
}

// A stream that has ended shows it to the event loop as readiness only once
// the data before the end has been received: the read notifier then reports
// the close.
void onHangup() {
    Layer& l = layer();
    epoll_event events[16];
    const int n = ::epoll_wait(l.hangups.Get(), events, 16, 0);
    for (int i = 0; i < n; ++i) {
        if (Entry* e = find(static_cast<SOCKET>(events[i].data.u64)); e && e->watchingHangup)
            arm(*e); // the end is seen afresh by the read notifier's next activation
    }
}

bool validAddress(const sockaddr_in* address, int length) {
    return address && length >= AddressLength;
}

bool isAnyAddress(const sockaddr_in* address) {
    return address->sin_addr.s_addr == htonl(INADDR_ANY);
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

// Takes what datagrams the kernel holds, up to a ring's worth, without
// waiting, into the socket's (empty) ring. Returns what recvmmsg returned.
int fillRing(Entry& e) {
    if (!e.ring) {
        e.ring = std::make_unique<DatagramRing>();
        DatagramRing& r = *e.ring;
        for (unsigned i = 0; i < RingSlots; ++i) {
            r.pieces[i] = {r.storage.data() + i * RingSlotBytes, RingSlotBytes};
            r.headers[i].msg_hdr.msg_name = &r.senders[i];
            r.headers[i].msg_hdr.msg_iov = &r.pieces[i];
            r.headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    DatagramRing& r = *e.ring;
    for (unsigned i = 0; i < RingSlots; ++i)
        r.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    int n;
    do {
        // MSG_TRUNC: each message's length is the datagram's real one.
        n = ::recvmmsg(e.fd.Get(), r.headers, RingSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (n < 0 && errno == EINTR);
    r.next = 0;
    r.count = n > 0 ? static_cast<unsigned>(n) : 0;
    return n;
}

// The next datagram of the ring, filled from the kernel when empty, as one
// recvfrom of `size` bytes would have given it: longer than the buffer is a
// failure (EMSGSIZE) and is lost, unless only peeked at.
ssize_t receiveFromRing(Entry& e, void* buffer, std::size_t size, int flags, sockaddr_in& sender) {
    if (!e.ring || e.ring->Empty()) {
        if (e.pendingError != 0) {
            setErrno(std::exchange(e.pendingError, 0));
            return -1;
        }
        if (fillRing(e) <= 0)
            return -1; // errno from recvmmsg: would block, or the failure
    }
    DatagramRing& r = *e.ring;
    const unsigned i = r.next;
    const std::size_t length = r.headers[i].msg_len;
    if (!(flags & MSG_PEEK))
        ++r.next;
    if (length > size || length > RingSlotBytes) {
        setErrno(EMSGSIZE);
        return -1;
    }
    std::memcpy(buffer, r.storage.data() + std::size_t{i} * RingSlotBytes, length);
    sender = r.senders[i];
    return static_cast<ssize_t>(length);
}

// Reads the kernel into the stream buffer: at least StreamPiece bytes, and at
// least what the caller still lacks. Waits only on a blocking socket holding
// nothing, as a recv would. Returns what recv returned.
ssize_t topUpStream(Entry& e, std::size_t lacking) {
    StreamBuffer& b = e.stream;
    const std::size_t held = b.Held();
    const std::size_t want = std::max(StreamPiece, lacking);
    // Only a buffer that holds bytes is copied (an empty one may have none yet).
    if (b.head > 0) {
        if (held > 0)
            std::memmove(b.bytes.get(), b.bytes.get() + b.head, held);
        b.head = 0;
        b.tail = held;
    }
    if (b.capacity < held + want) {
        auto larger = std::make_unique<char[]>(held + want);
        if (held > 0)
            std::memcpy(larger.get(), b.bytes.get(), held);
        b.bytes = std::move(larger);
        b.capacity = held + want;
    }
    const int flags = held > 0 || e.nonBlocking ? MSG_DONTWAIT : 0;
    ssize_t n;
    do {
        n = ::recv(e.fd.Get(), b.bytes.get() + b.tail, want, flags);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        b.tail += static_cast<std::size_t>(n);
        e.knownBytes -= std::min(e.knownBytes, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want)
            e.knownBytes = 0; // the kernel had no more
    } else {
        e.knownBytes = 0; // the end, nothing, or a failure: the count means nothing now
        if (n < 0)
            noteFailure(e, errno);
    }
    return n;
}

// Up to `size` bytes of the stream, as one recv of that size would have given
// them at this moment: the buffer is topped up whenever it holds less, so a
// short count means the kernel had no more. A failure met while bytes were
// still held is the connection's (noteFailure): its close carries it, after
// those bytes, as when the layer's own look meets it first.
ssize_t receiveFromStream(Entry& e, char* buffer, std::size_t size, int flags) {
    if (size == 0)
        return 0;
    StreamBuffer& b = e.stream;
    ssize_t got = 1;
    int error = 0;
    if (b.Held() < size) {
        got = topUpStream(e, size - b.Held());
        error = errno;
    }
    if (b.Held() == 0) {
        if (got < 0)
            setErrno(error);
        return got < 0 ? -1 : 0; // a failure, or the end of the stream
    }
    const std::size_t n = std::min(size, b.Held());
    std::memcpy(buffer, b.bytes.get() + b.head, n);
    if (!(flags & MSG_PEEK))
        b.head += n;
    if (b.head == b.tail)
        b.head = b.tail = 0;
    return static_cast<ssize_t>(n);
}

// True when data is waiting for the socket's caller: held by the layer, or
// queued in the kernel. A datagram socket takes the kernel's datagrams into
// its ring to tell (the receive that follows needs no system call); a stream
// asks the kernel only once the bytes it last counted have all been received.
bool dataWaiting(Entry& e) {
    if (layerHolds(e))
        return true;
    if (e.type == SOCK_STREAM)
        return e.knownBytes > 0 || refreshKnownBytes(e);
    if (!e.nonBlocking)
        return queuedBytes(e) > 0;
    const int n = fillRing(e);
    if (n < 0 && !wouldBlock(errno) && errno != EINTR) {
        e.pendingError = errno; // the receive that follows reports it
        return true;
    }
    return n > 0;
}

// The close event, with the connection's failure (if any) in the high bits.
std::uint32_t closeEvent(const Entry& e, int error) {
    const int failure = e.connectionError != 0 ? e.connectionError : error;
    return static_cast<std::uint32_t>(EventClose) |
           ((static_cast<std::uint32_t>(failure) & 0xFFFFu) << 16);
}

// Close events without read events, and data queued: the data is never
// reported, so the close must not wait behind it. Readiness stays on while
// data waits, so the end is watched for with the hangup set instead.
std::uint32_t closeBehindData(Entry& e) {
    pollfd p{e.fd.Get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(e.fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
        e.wait = Wait::Request;
        return closeEvent(e, error);
    }
    e.wait = watchHangup(e) ? Wait::Hangup : Wait::Request;
    return 0;
}

// Data is queued on a stream: a read, or for a socket that asked for close
// events only, whatever the end of the stream has to say.
std::uint32_t dataEvent(Entry& e) {
    if (e.mask & EventRead) {
        e.wait = Wait::Receive;
        return EventRead;
    }
    if (e.mask & EventClose)
        return closeBehindData(e);
    e.wait = Wait::Request;
    return 0;
}

// Decides what the readiness of a socket means. Returns the event to report,
// or 0 to report nothing; sets what re-arms the socket.
std::uint32_t classify(Entry& e) {
    if (e.listening) {
        // Readable exactly when a connection is pending: never a read.
        e.wait = (e.mask & EventAccept) ? Wait::Accept : Wait::Request;
        return (e.mask & EventAccept) ? EventAccept : 0;
    }
    if (e.type == SOCK_STREAM && layerHolds(e))
        return dataEvent(e); // taken ahead by the layer: still before any close
    if (e.type == SOCK_DGRAM) {
        // Every queued datagram is data, the empty one included.
        e.wait = (e.mask & EventRead) ? Wait::Receive : Wait::Request;
        return (e.mask & EventRead) ? EventRead : 0;
    }
    // Queued bytes mean data, whatever follows them: the close comes after the
    // data has been received. FIONREAD never counts the end of the stream, so
    // only when it says 0 does a 1-byte peek have to tell a close (0, or a
    // failure) from a spurious wake-up.
    if (refreshKnownBytes(e))
        return dataEvent(e);
    char byte;
    const ssize_t n = ::recv(e.fd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return dataEvent(e); // data came between the two calls
    if (n < 0 && (wouldBlock(errno) || errno == EINTR)) {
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
    return closeEvent(e, n < 0 ? errno : 0);
}

void deliver(Entry& e, std::uint32_t event) {
    Layer& l = layer();
    Message message{e.code, event};
    HWND window = e.window;
    ++l.stats.notifications;
    ++l.deliveries;
    window->WndProc(message);
    --l.deliveries;
}

// Serves the ring of ready sockets, one report each in turn, until the round's
// budget is spent or the socket first in line has had its share of the round
// (then so has every socket behind it that was there all round).
void serveReady() {
    Layer& l = layer();
    while (!l.ready.empty() && l.roundBudget > 0) {
        const SOCKET s = l.ready.front();
        Entry* e = find(s);
        if (e && e->servedRound == l.round && e->servedInRound >= ReadBurst)
            break;
        l.ready.pop_front();
        if (!e)
            continue; // closed while it waited
        e->queued = false;
        if (!e->notifier || e->wait != Wait::Nothing)
            continue;
        std::uint32_t event = 0;
        if (e->readKnown) {
            // Its handler received at its last turn: report the next read if
            // data still waits; otherwise the event loop tells what comes.
            e->readKnown = false;
            if (!(e->mask & EventRead) || !dataWaiting(*e))
                continue;
            event = EventRead;
            e->wait = Wait::Receive;
        } else {
            event = classify(*e);
        }
        if (event == 0) {
            if (e->wait != Wait::Nothing)
                e->notifier->setEnabled(false);
            continue;
        }
        if (e->servedRound != l.round) {
            e->servedRound = l.round;
            e->servedInRound = 0;
        }
        ++e->servedInRound;
        --l.roundBudget;
        // The handler may close this socket or others: e is not touched after this.
        deliver(*e, event);
        e = find(s);
        if (!e || !e->notifier)
            continue;
        // The usual handler receives (or accepts) during the delivery, which
        // re-arms the socket with its notifier left on: nothing to do per frame.
        // Otherwise the notifier goes off until the call that re-arms it.
        if (e->wait != Wait::Nothing) {
            e->notifier->setEnabled(false);
            continue;
        }
        // Re-armed by a receive: its next read goes to the back of the line,
        // to be reported in this round if the budget lasts (a poll and a
        // dispatch saved, as much again as the receive itself).
        if (event == EventRead && !e->queued) {
            e->queued = true;
            e->readKnown = true;
            l.ready.push_back(s);
        }
    }
    // Those left in line may hold nothing the kernel would report.
    if (!l.ready.empty())
        scheduleServing();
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
    Layer& l = layer();
    ++l.roundBudget; // each readiness the event loop reports earns one report
    if (!e->queued) {
        e->queued = true;
        e->readKnown = false;
        l.ready.push_back(s);
    }
    serveReady();
}

// Renews the round's budget and number each time this thread's event loop
// wakes up (once per round).
void watchRounds() {
    Layer& l = layer();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (l.roundWatched == dispatcher)
        return;
    l.roundWatched = dispatcher;
    // Owned by the dispatcher: it goes with the thread's event loop.
    delete l.serveLater;
    l.serveLater = new QTimer(dispatcher);
    l.serveLater->setSingleShot(true);
    l.serveLater->setInterval(0);
    QObject::connect(l.serveLater, &QTimer::timeout, [] { serveReady(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [] {
        Layer& awake = layer();
        awake.roundBudget = RoundBurst;
        ++awake.round;
    });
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

enum class Flush { Done, Waiting, Failed };

// Sends what the kernel takes of a waiting rest, without waiting. On a
// failure the rest is dropped and `error` tells why.
Flush flushRest(int fd, std::vector<char>& rest, int& error) {
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            rest.erase(rest.begin(), rest.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            return Flush::Waiting;
        error = n < 0 ? errno : EPIPE;
        rest.clear();
        return Flush::Failed;
    }
    return Flush::Done;
}

// Sends what it can of the socket's rest; the writer stays on only while some waits.
void flushEntry(Entry& e) {
    int error = 0;
    const Flush result = flushRest(e.fd.Get(), e.rest, error);
    if (result == Flush::Failed)
        noteFailure(e, error);
    if (result != Flush::Waiting && e.writer)
        e.writer->setEnabled(false);
}

// Without an event loop there is no writer: the rest goes with the socket's
// next send, or at its close.
void watchWritable(Entry& e) {
    if (!e.writer) {
        if (!QAbstractEventDispatcher::instance())
            return;
        const SOCKET s = e.handle;
        e.writer = new QSocketNotifier(e.fd.Get(), QSocketNotifier::Write);
        QObject::connect(e.writer, &QSocketNotifier::activated, [s] {
            if (Entry* again = find(s))
                flushEntry(*again);
        });
    }
    e.writer->setEnabled(true);
}

// A stream has no frame boundaries: a block sent in part, with the rest given
// up, would shift every later frame for the peer. And a send that waits for
// room freezes the thread (the window) for as long as the peer does not read.
// So a non-blocking stream send takes the block whole or not at all, and a
// rest the kernel did not take goes out later from the layer's own queue.
int sendStream(Entry& e, const char* data, std::size_t length, int flags) {
    Layer& l = layer();
    flags |= MSG_NOSIGNAL;
    if (!e.nonBlocking) {
        // A blocking socket waits until the kernel has taken the whole block.
        std::size_t sent = 0;
        while (sent < length) {
            const ssize_t n = ::send(e.fd.Get(), data + sent, length - sent, flags);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                noteFailure(e, errno);
            return sent > 0 ? static_cast<int>(sent) : SOCKET_ERROR;
        }
        return static_cast<int>(sent);
    }
    if (!e.rest.empty()) {
        flushEntry(e);
        if (!e.rest.empty()) {
            ++l.stats.sendsRefused;
            setErrno(EWOULDBLOCK);
            return SOCKET_ERROR;
        }
    }
    ssize_t n;
    do {
        n = ::send(e.fd.Get(), data, length, flags | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (n == 0 && length > 0)) {
        const int error = n < 0 ? errno : EWOULDBLOCK;
        if (wouldBlock(error))
            ++l.stats.sendsRefused;
        else
            noteFailure(e, error);
        setErrno(error);
        return SOCKET_ERROR;
    }
    const auto taken = static_cast<std::size_t>(n);
    if (taken < length) {
        e.rest.assign(data + taken, data + length);
        watchWritable(e);
    }
    return static_cast<int>(length);
}

void finishClosing(Closing* closing) {
    Layer& l = layer();
    const auto it = std::find_if(l.closing.begin(), l.closing.end(),
                                 [closing](const auto& c) { return c.get() == closing; });
    if (it == l.closing.end())
        return;
    std::unique_ptr<Closing> done = std::move(*it);
    l.closing.erase(it);
    discardReceived(done->fd.Get());
    if (done->writer) {
        // Usually called from the writer's own activation: never deleted there.
        done->writer->setEnabled(false);
        QObject::disconnect(done->writer, nullptr, nullptr, nullptr);
        done->writer->deleteLater();
        done->writer = nullptr;
    }
}

// The application quits (the window has closed): what still waits gets the
// rest of its time now, blocking, since no event loop will run again.
void finishClosingBeforeQuit() {
    Layer& l = layer();
    while (!l.closing.empty()) {
        Closing* c = l.closing.front().get();
        int error = 0;
        while (flushRest(c->fd.Get(), c->rest, error) == Flush::Waiting) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                c->deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{c->fd.Get(), POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        finishClosing(c);
    }
}

// Keeps a closed stream's descriptor open while its rest goes out, for at
// most TailLinger; without an event loop to send it, the rest is dropped.
void startClosing(wirelet::UniqueFd fd, std::vector<char> rest, QSocketNotifier* writer) {
    Layer& l = layer();
    if (!writer || !QCoreApplication::instance()) {
        dropNotifier(writer);
        return; // fd closes here
    }
    auto closing = std::make_unique<Closing>();
    Closing* c = closing.get();
    c->fd = std::move(fd);
    c->rest = std::move(rest);
    c->writer = writer;
    c->deadline = std::chrono::steady_clock::now() + TailLinger;
    l.closing.push_back(std::move(closing));
    QObject::disconnect(writer, nullptr, nullptr, nullptr);
    QObject::connect(writer, &QSocketNotifier::activated, [c] {
        int error = 0;
        Layer& now = layer();
        const bool known = std::any_of(now.closing.begin(), now.closing.end(),
                                       [c](const auto& other) { return other.get() == c; });
        if (known && flushRest(c->fd.Get(), c->rest, error) != Flush::Waiting)
            finishClosing(c);
    });
    writer->setEnabled(true);
    // The writer is the timer's context: finishing earlier cancels the deadline.
    QTimer::singleShot(TailLinger, writer, [c] { finishClosing(c); });
    if (l.quitWatched != QCoreApplication::instance()) {
        l.quitWatched = QCoreApplication::instance();
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         [] { finishClosingBeforeQuit(); });
    }
}

// Connects a blocking socket within the time limit: the attempt is made
// non-blocking and waited for, so that a destination that drops SYNs costs
// ConnectTimeLimit, not the system's whole series of retries.
int connectWithin(int fd, const sockaddr_in* address) {
    const auto* to = reinterpret_cast<const sockaddr*>(address);
    if (::connect(fd, to, sizeof(sockaddr_in)) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return SOCKET_ERROR;
    const auto deadline = std::chrono::steady_clock::now() + ConnectTimeLimit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            setErrno(ETIMEDOUT);
            return SOCKET_ERROR;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return SOCKET_ERROR;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return SOCKET_ERROR;
    if (error != 0) {
        setErrno(error);
        return SOCKET_ERROR;
    }
    return 0;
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
    // Linux takes 0.0.0.0 as this machine; as a destination it names nothing.
    if (isAnyAddress(address)) {
        setErrno(EADDRNOTAVAIL);
        return SOCKET_ERROR;
    }
    const int fd = e->fd.Get();
    if (e->nonBlocking) {
        // Under notifications the attempt only starts (EINPROGRESS).
        return ::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) == 0
                   ? 0
                   : SOCKET_ERROR;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return SOCKET_ERROR;
    const int result = connectWithin(fd, address);
    const int error = errno;
    ::fcntl(fd, F_SETFL, flags);
    setErrno(error);
    return result;
}

SOCKET accept(SOCKET s, sockaddr_in* address, int* length) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return INVALID_SOCKET;
    }
    if (address && (!length || *length < AddressLength)) {
        rearmAfter(*e, Wait::Accept); // a refused call re-arms too
        setErrno(EFAULT);
        return INVALID_SOCKET;
    }
    const bool roomInTable = tableHasRoom() && descriptorsToSpare();
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = roomInTable ? ::accept4(e->fd.Get(), reinterpret_cast<sockaddr*>(&peer), &size,
                                           SOCK_CLOEXEC)
                               : -1;
    if (!roomInTable)
        setErrno(EMFILE);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            layer().acceptsUncounted = 0; // count before the next accept
            scheduleAcceptRetry(*e);      // the connection is still pending
        } else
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
    if (withAddress && isAnyAddress(to)) {
        setErrno(EADDRNOTAVAIL);
        return SOCKET_ERROR;
    }
    if (e->type == SOCK_STREAM)
        return sendStream(*e, static_cast<const char*>(data), static_cast<std::size_t>(length),
                          flags);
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
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    // A refused call re-arms as a receive does: the data it left is reported again.
    const bool wantsSender = e->type == SOCK_DGRAM && from;
    if (length < 0 || (wantsSender && (!fromLength || *fromLength < AddressLength))) {
        rearmAfter(*e, Wait::Receive);
        setErrno(length < 0 ? EINVAL : EFAULT);
        return SOCKET_ERROR;
    }
    ssize_t n;
    sockaddr_in sender{};
    const size_t size = static_cast<size_t>(length);
    // Under notifications the layer reads ahead: many datagrams per system
    // call into the ring, a stream in large pieces into its buffer, and hands
    // them out one call at a time. Flags other than MSG_PEEK go to the kernel
    // as they are, once nothing read ahead is left.
    const bool plainFlags = (flags & ~MSG_PEEK) == 0;
    if (e->type == SOCK_DGRAM &&
        (layerHolds(*e) || (e->nonBlocking && plainFlags && size <= RingSlotBytes))) {
        n = receiveFromRing(*e, buffer, size, flags, sender);
    } else if (e->type == SOCK_STREAM && (layerHolds(*e) || plainFlags)) {
        n = receiveFromStream(*e, static_cast<char*>(buffer), size, flags);
    } else if (e->type == SOCK_DGRAM) {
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
        if (n < 0)
            noteFailure(*e, errno);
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
    dropNotifier(e->notifier);
    unwatchHangup(*e);
    wirelet::UniqueFd fd = std::move(e->fd);
    std::vector<char> rest = std::move(e->rest);
    QSocketNotifier* writer = std::exchange(e->writer, nullptr);
    if (e->type == SOCK_STREAM && !e->listening)
        discardReceived(fd.Get());
    Layer& l = layer();
    l.freeIndices.push_back(s & IndexMask);
    *e = Entry{};
    --l.stats.openSockets;
    if (!rest.empty()) {
        startClosing(std::move(fd), std::move(rest), writer);
        return 0;
    }
    dropNotifier(writer);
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
    e->nonBlocking = true;
    e->window = window;
    e->code = code;
    e->mask = window ? mask : 0;
    if (e->mask == 0) {
        unwatchHangup(*e);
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
    const Layer& l = layer();
    LayerStats stats = l.stats;
    for (const auto& e : l.entries)
        stats.waitingBytes += static_cast<long>(e->rest.size());
    for (const auto& c : l.closing)
        stats.waitingBytes += static_cast<long>(c->rest.size());
    stats.closingSockets = static_cast<long>(l.closing.size());
    return stats;
}

} // namespace wsock
