#pragma once
// Our stand-in for the sockets library the link was designed against: a handful
// of operations over POSIX sockets whose results keep the meaning the link
// relies on, and a notification of socket events to a window.
//
// Contracts the callers rely on:
//  - WSAStartup returns 0 when started; every start is matched by one WSACleanup.
//  - socket() returns INVALID_SOCKET on failure; bind/listen/connect return 0
//    on success (connect blocks until made or failed).
//  - recvfrom returns the count (> 0 when data came), 0 for an empty datagram or
//    a stream at its end, SOCKET_ERROR on failure; a datagram longer than the
//    buffer is a failure and is lost. A datagram's sender is written to `from`;
//    a stream socket leaves `from` alone.
//  - Every send is made with MSG_NOSIGNAL: a peer that has gone never kills us.
//  - Handles are never reused: an operation on a closed handle fails and touches
//    no descriptor, even when the kernel has given the old number to a new socket.
//
// Notification (WSAAsyncSelect): from the call on, the socket is non-blocking
// and each event of the mask is delivered to the window's WndProc on the thread
// that made the call, one at a time, in order, as Message{code, lParam} with
// the event in the low 16 bits of lParam and an error code in the high 16 (the
// errno of a connection's failure with its close event, 0 otherwise). Delivery is direct from the
// event loop's readiness check, without a queue of its own; that thread needs an event loop (a
// QCoreApplication), or the call fails. Repeat rules:
//  - a read event comes again only after a recvfrom call, and then only while
//    data remains;
//  - an accept event comes again only after an accept call, and then only while
//    a connection is pending. A listening socket reports accept, never read.
//    When accepting fails for want of descriptors or memory, the connection
//    stays pending and the accept event comes again after a short pause
//    (100 ms), so that accepting resumes once descriptors are free;
//  - on a stream, a close event (end of stream, or a reset) comes once, after
//    the data that came before it has been received.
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
// An accepted socket starts blocking and without notifications, whatever the
// listening socket asked for; datagram sockets get an enlarged receive buffer.
// WSAStartup/WSACleanup are counted (Stats) and start or stop nothing else:
// sockets can be made without them, and WSACleanup closes none.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace wsock {

using SOCKET = std::uintptr_t;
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
    long startups = 0;      // successful WSAStartup calls
    long cleanups = 0;      // WSACleanup calls
    long openSockets = 0;   // handles created and not yet closed
    long notifications = 0; // messages delivered to windows
};
LayerStats Stats();

} // namespace wsock
