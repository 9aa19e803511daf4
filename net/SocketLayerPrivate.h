#pragma once
// The socket layer's own types, shared by its files in net/ and by nothing
// else (the edge test refuses an include of this header outside net/): a
// socket's entry, the layer's one state, and the calls one part of the layer
// makes into another. Callers use net/SocketLayer.h.

#include "net/SocketLayer.h"

#include "core/UniqueFd.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace wsock::detail {

// Reports made without a round of the event loop in between, while handlers
// receive and data remains: at most a socket's share in a round (ReadBurst
// for a datagram socket, StreamReadBurst for a stream), each socket's in one
// go, and RoundBurst in all beyond one per readiness the event loop reported. A round
// of the event loop (its poll, the timers, the dispatch)
// costs some microseconds, many frames' handling: a socket may have a whole
// ring's worth reported in one pass, while a round of some 600 frames at a few
// microseconds each keeps the wait of timers and input to a few milliseconds
// (1024 was no faster, with longer worst waits). With 100 busy connections a
// round serves about one of them, the next round the next.
constexpr int RoundBurst = 512;

// Datagrams taken from the kernel per system call (recvmmsg) into a socket's
// ring, and the room kept for each. A frame is 124 bytes; the room is larger
// so that the datagrams a caller may still take whole (a buffer of up to
// RingSlotBytes) are kept whole. A longer datagram is kept only as its length:
// every buffer that could take it whole is larger than any the ring serves.
constexpr unsigned RingSlots = 64;
constexpr std::size_t RingSlotBytes = 2048;
constexpr int ReadBurst = static_cast<int>(RingSlots);
// A stream's share of a round: its buffer holds a piece of some 528 frames
// read at once, and the round's budget still bounds the round as a whole.
constexpr int StreamReadBurst = RoundBurst;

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
    // The last fill took a whole ring: the kernel very likely holds more, so
    // the next one is taken at once rather than after another wait for readiness.
    bool LastFillFull() const { return count == RingSlots; }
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
    // Notifications asked for (a WSAAsyncSelect with a window and a mask);
    // stays set when a later request stops them.
    bool notifying = false;
    unsigned code = 0;
    // What the layer's epoll set watches the descriptor for: EPOLLIN while
    // the socket is armed, EPOLLRDHUP while it waits for its end behind
    // unread data (watchingHangup), 0 when it is not in the set.
    std::uint32_t polled = 0;
    HWND window = nullptr;
    long mask = 0;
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
    bool watchingHangup = false;   // in the epoll set for its end only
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
    // The round a serving pass runs in, 0 when none does.
    std::uint64_t servingRound = 0;
    // The socket whose read the innermost serving pass is delivering, 0 when
    // none: the pass puts it back in line itself once its handler received,
    // so that its receive need not (a frame's way through the layer).
    SOCKET readDelivered = 0;
    std::uint64_t round = 1;
    QPointer<QAbstractEventDispatcher> roundWatched;
    // Serves the line again at the next round of the event loop when it still
    // holds sockets: data the layer took ahead of its callers (a ring, a
    // stream buffer) makes no descriptor readable, so no notifier would.
    QPointer<QTimer> serveLater;
    // Every socket with notifications is watched through one epoll set, and
    // the event loop watches only its descriptor: a round of the event loop
    // then looks at one descriptor however many sockets are open, and one
    // epoll_wait tells which of them are ready. The set also watches the
    // streams waiting for their end behind unread data (readiness cannot tell
    // an end that comes after queued bytes). Owned by the thread's event
    // dispatcher, as serveLater is.
    wirelet::UniqueFd epoll;
    QPointer<QSocketNotifier> epollNotifier;
    // The set's size, its only descriptor's socket while it holds one whose
    // handle is known (0 otherwise), and a count of its changes: the set
    // holding one descriptor, unchanged since the last pass, is ready with
    // that one when the event loop says it is, and no epoll_wait need say so
    // (the link's one socket, a system call a wake-up).
    int polledCount = 0;
    SOCKET onlyPolled = 0;
    std::uint64_t setChanges = 0;
    std::uint64_t changesSeen = 0;
    std::vector<std::unique_ptr<Closing>> closing;
    QPointer<QCoreApplication> quitWatched;
    // Accepts that may go on without counting the open descriptors again,
    // under the limit they were counted for (see descriptorsToSpare).
    int acceptsUncounted = 0;
    rlim_t countedLimit = 0;
    LayerStats stats;
};

// The handle table (SocketTable.cpp). These two are here, inline, because
// every call of the layer makes them, several times a frame.
inline Layer& layer() {
    static Layer instance;
    return instance;
}

// A handle is (serial << IndexBits) | table index. The serial only grows, so a
// handle is never given out twice; the index makes the lookup a plain array
// access. Every valid handle is at least 1 << IndexBits, so 0 (an unused slot
// of the link) and INVALID_SOCKET never name a socket.
constexpr int IndexBits = 20;
constexpr SOCKET IndexMask = (SOCKET{1} << IndexBits) - 1;

// The live entry of a handle; nullptr for a closed, unused or foreign one.
inline Entry* find(SOCKET s) {
    Layer& l = layer();
    if (s <= IndexMask || s == INVALID_SOCKET)
        return nullptr;
    const SOCKET index = s & IndexMask;
    if (index >= l.entries.size())
        return nullptr;
    Entry* e = l.entries[index].get();
    return e->handle == s ? e : nullptr;
}
void setErrno(int code);
bool wouldBlock(int error);
// Keeps the first error that ends the connection, for its close event.
void noteFailure(Entry& e, int error);
// Stops and frees a (writer's) notifier, safely also from within a delivery.
void dropNotifier(QSocketNotifier*& notifier);
// Throws away what the kernel holds received for a stream about to be closed.
void discardReceived(int fd);
bool validAddress(const sockaddr_in* address, int length);
bool isAnyAddress(const sockaddr_in* address);

// Readiness and its rounds (SocketRounds.cpp).
// Data, or a failure to tell, that the layer holds for the socket's caller.
bool layerHolds(const Entry& e);
// Re-arms the socket when it waited for exactly that call.
void rearmAfter(Entry& e, Wait satisfied);
// Takes the descriptor out of the epoll set (before it is closed: the set
// must never report a number the kernel may give to a new socket) and stops
// watching its end.
void stopWatching(Entry& e);
// The object timers of the layer's notifications live by (their context):
// the epoll set's notifier; nullptr before the first WSAAsyncSelect.
QObject* eventContext();

// The datagram ring (SocketDatagramRing.cpp).
// Fills the (empty) ring from the kernel without waiting; what recvmmsg returned.
int fillRing(Entry& e);
ssize_t receiveFromRing(Entry& e, void* buffer, std::size_t size, int flags, sockaddr_in& sender);

// The stream read-ahead (SocketStreamBuffer.cpp).
// The kernel's count of queued bytes (for a datagram socket: the size of the
// next datagram), 0 when none or unknown.
std::size_t queuedBytes(const Entry& e);
// A stream's known count taken afresh from the kernel; true when data is queued.
bool refreshKnownBytes(Entry& e);
ssize_t receiveFromStream(Entry& e, char* buffer, std::size_t size, int flags);

// The send queue and the closing grace (SocketSendQueue.cpp).
int sendStream(Entry& e, const char* data, std::size_t length, int flags);
// Keeps a closed stream's descriptor open while its rest goes out.
void startClosing(wirelet::UniqueFd fd, std::vector<char> rest, QSocketNotifier* writer);

} // namespace wsock::detail
