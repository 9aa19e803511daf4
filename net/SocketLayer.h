#pragma once
// The socket layer: the handful of socket operations the link relies on, over
// POSIX sockets with the results the link expects, and socket events delivered
// to a window. Its parts are net/Socket*.cpp, one job each, over SocketLayerPrivate.h.
//
// Contracts the callers rely on:
//  - WSAStartup returns 0 when started; every start is matched by one WSACleanup.
//  - socket() returns INVALID_SOCKET on failure; bind/listen/connect return 0
//    on success.
//  - connect on a socket without notifications blocks until the connection is
//    made or has failed, for at most the connect time limit (ConnectTimeLimit,
//    21 s, unless SetConnectTimeLimit gave another; then it fails with
//    ETIMEDOUT): a destination that drops SYNs costs no more than that.
//  - 0.0.0.0 is never a destination: connect and a datagram sendto to it fail
//    with EADDRNOTAVAIL (binding to it is binding to every address, as ever).
//  - recvfrom returns the count (> 0 when data came), 0 for an empty datagram or
//    a stream at its end, SOCKET_ERROR on failure; a datagram longer than the
//    buffer is a failure and is lost. A datagram's sender is written to `from`;
//    a stream socket leaves `from` alone.
//  - Every send is made with MSG_NOSIGNAL: a peer that has gone never kills us.
//  - A send on a stream never cuts a block on the wire and, once the socket is
//    non-blocking (WSAAsyncSelect), never waits: a block the kernel takes none
//    of is refused whole (SOCKET_ERROR, EWOULDBLOCK); a block it takes only
//    part of counts as sent, and its rest waits in the layer's own queue until
//    the socket is writable again; while a rest waits, every further send on
//    that socket is refused whole. A socket without notifications sends as a
//    blocking socket does: the whole block, waiting for room.
//  - closesocket ends the handle at once. Received data that nobody read is
//    discarded first, so that a connection ends with an orderly close (FIN)
//    rather than the reset Linux sends for a socket closed with unread data.
//    A rest that still waits keeps the descriptor open for at most TailLinger
//    (3 s), going out as the peer reads, without blocking the caller; the
//    descriptor is closed, in order, as soon as the rest is out or the
//    connection fails. When the application quits first, the same bounded
//    time is spent then, blocking, on the way out. A rest still waiting when
//    that time is up ends the connection with a reset, never with an orderly
//    close after a cut frame: the peer reads whole frames, at most the head of
//    one more (what its kernel had already taken), then ECONNRESET.
//  - Handles are never reused: an operation on a closed handle fails and touches
//    no descriptor, even when the kernel has given the old number to a new socket.
//
// Notification (WSAAsyncSelect): from the call on, the socket is non-blocking
// and each event of the mask is delivered to the window's WndProc on the thread
// that made the call, one at a time, in order, as Message{code, lParam} with
// the event in the low 16 bits of lParam and an error code in the high 16 (the
// errno of a connection's failure with its close event, whichever call of the
// layer noticed the failure first; 0 otherwise). Delivery is from the event
// loop's readiness check (the layer's one epoll set, which the event loop
// watches as one descriptor); that thread needs an event loop (a
// QCoreApplication), or the call fails, as it does when the kernel refuses to
// watch the socket. Sockets that are ready are served in turn, round-robin:
// each gets one report before any gets another, and a round of the event loop
// that ends with sockets still waiting their turn leaves them first in line
// for the next one. Repeat rules:
//  - a read event comes again only after a recvfrom call, and then only while
//    data remains;
//  - an accept event comes again only after an accept call, and then only while
//    a connection is pending. A listening socket reports accept, never read.
//    When accepting fails for want of descriptors or memory, or would leave
//    fewer than DescriptorReserve descriptors free (it fails with EMFILE
//    then), the connection stays pending and the accept event comes again
//    after a short pause (100 ms), so that accepting resumes once descriptors
//    are free;
//  - every recvfrom or accept call re-arms, the failed ones too (a buffer or
//    address length that is refused);
//  - on a stream, a close event (end of stream, or a reset) comes once, after
//    the data that came before it has been received; a socket that asked for
//    close events without read events gets its close once the stream has
//    ended, whether or not that data is ever received.
// Calling WSAAsyncSelect again replaces the socket's request and looks at the
// socket afresh: a condition still true (waiting data, a pending connection,
// the end of the stream) is reported again. Code 0 with an empty mask stops
// the notifications.
// A handler may close the socket being reported, or any other, during the
// delivery, and may run a nested event loop (a message box): other sockets'
// events are delivered inside it, this socket's only once it is re-armed by
// the call its rule names. No notification is ever delivered for a socket after it was closed.
// The layer is used from one thread only.
//
// Under notifications the layer reads ahead of its caller and hands out one
// recvfrom at a time: a datagram socket takes up to 64 datagrams per recvmmsg
// into a ring of its own (each with its sender and real length, so one longer
// than the caller's buffer still fails with EMSGSIZE in its place; room for
// 2,048 bytes each, a longer one fails for every buffer); a stream reads at
// least 8 KiB per recv into a buffer of its own, topped up whenever it holds
// less than the caller asks for, so a short count still means the kernel had
// no more. What the layer holds is reported in one pass of a round of the
// event loop, up to a ring's worth (64 reads) for a socket and the ready
// sockets still in turn; once a ring that took fewer than 64 is served, the
// next read waits for the kernel's readiness, so that at moderate rates the
// event loop sleeps in the kernel between batches rather than looking again
// for the datagram or two that came meanwhile, and a quiet socket wakes
// nothing. A read event means "the layer or the kernel holds data"; the repeat
// rules, the order, the senders and the close after the data are as without
// the read-ahead, and a reset met while bytes are held comes after them, as
// the close carrying ECONNRESET.
//
// An accepted socket starts blocking and without notifications, whatever the
// listening socket asked for; datagram sockets ask for a 4 MiB receive buffer
// (the kernel caps it at net.core.rmem_max).
// WSAStartup/WSACleanup are counted (Stats) and start or stop nothing else:
// sockets can be made without them, and WSACleanup closes none.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace wsock {

using SOCKET = std::uintptr_t;

// What the layer assumes of its handle type: unsigned, so that INVALID_SOCKET
// (every bit set) is the largest value and a handle's low bits are its table
// index; and exactly 64 bits, so that the serial above the index never wraps
// within a run (a wrapped serial would give a closed handle back) and a handle
// travels whole in the 64-bit word of a kernel event. A build with a handle
// type that breaks this (a 32-bit uintptr_t) must not compile.
template <typename Handle> constexpr bool HandleTypeFits() {
    return std::is_unsigned_v<Handle> && std::numeric_limits<Handle>::digits == 64;
}
static_assert(HandleTypeFits<SOCKET>(),
              "socket handles must be an unsigned 64-bit type: the handle serial and the "
              "kernel event word rely on it");

// How long a blocking connect may take by default: about when the sockets
// library the link was designed against gives up its SYN retries (3 + 6 +
// 12 s), where Linux's own retries would go on for over two minutes.
inline constexpr std::chrono::milliseconds ConnectTimeLimit{21'000};
// Sets the time limit of the blocking connects that start from now on (until
// then ConnectTimeLimit) and returns the one it replaces; a limit of 0 or less
// fails every connect not made at once. For tests, which cannot wait 21 s.
std::chrono::milliseconds SetConnectTimeLimit(std::chrono::milliseconds limit);
// How long a closed stream's descriptor stays open for a rest still waiting:
// enough for a peer that reads at all, short enough that closing the window
// never hangs on one that does not.
inline constexpr std::chrono::milliseconds TailLinger{3'000};

// Descriptors accept leaves free for the rest of the program: a message box,
// say, needs a few to open (its X connection's replies, fonts), and without
// them it would wait for ever. Below the reserve accepting pauses as when the
// system has none (the pending connection stays, the accept event comes again
// after a short pause).
inline constexpr int DescriptorReserve = 16;

inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr std::uint16_t RequestedVersion = 0x0002; // version 2.0

inline constexpr int AddressFamilyInet = 2;
inline constexpr int TypeStream = 1;
inline constexpr int TypeDatagram = 2;
inline constexpr int AddressLength = 16; // sizeof an IPv4 socket address

// Event bits (low 16 bits of a notification's lParam, and the request mask).
inline constexpr long EventRead = 1;
inline constexpr long EventAccept = 8;
inline constexpr long EventClose = 32;

struct Message {
    unsigned code = 0;
    std::uint32_t lParam = 0;
};

// What a notification is delivered to: the window's message procedure.
class MessageTarget {
public:
    virtual void WndProc(Message& message) noexcept = 0;

protected:
    ~MessageTarget() = default;
};
using HWND = MessageTarget*;

int WSAStartup(std::uint16_t version);
int WSACleanup();

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr_in* address, int length);
int listen(SOCKET s, int backlog);
int connect(SOCKET s, const sockaddr_in* address, int length);
SOCKET accept(SOCKET s, sockaddr_in* address, int* length);
int sendto(SOCKET s, const void* data, int length, int flags, const sockaddr_in* to, int toLength);
int recvfrom(SOCKET s, void* buffer, int length, int flags, sockaddr_in* from, int* fromLength);
int closesocket(SOCKET s);
int WSAAsyncSelect(SOCKET s, HWND window, unsigned code, long mask);
// The socket's own address (for a socket that the system gave a port); 0 on success.
int getsockname(SOCKET s, sockaddr_in* address, int* length);

// The classic dot notation: one to four parts, each decimal, octal (leading 0)
// or hexadecimal (leading 0x/0X, at least one digit); with fewer than four
// parts the last one fills the remaining bits (a.b: 8.24, a.b.c: 8.8.16,
// a: 32). Any other text (blanks, trailing text, a part out of range, the empty
// text) gives INADDR_NONE (255.255.255.255). No name lookup. Network order.
std::uint32_t inet_addr(const char* text);
// Dotted-decimal text of an address in network order.
std::string inet_ntoa(in_addr address);

// Counters for tests and diagnostics.
struct LayerStats {
    long startups = 0;       // successful WSAStartup calls
    long cleanups = 0;       // WSACleanup calls
    long openSockets = 0;    // handles created and not yet closed
    long notifications = 0;  // messages delivered to windows
    long sendsRefused = 0;   // stream sends refused whole (no room, or a rest still waiting)
    long waitingBytes = 0;   // rests of partly taken blocks in the layer's queues
    long closingSockets = 0; // closed handles whose descriptor waits for its rest to go out
};
LayerStats Stats();

} // namespace wsock
