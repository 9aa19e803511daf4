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
// the event in the low 16 bits of lParam (an error code in the high 16).
// Repeat rules: a read event comes again only after a recvfrom call while data
// remains; an accept event comes again only after an accept call; a close event
// comes once, after the data that came before it. Code 0 with an empty mask
// stops the notifications. No notification is ever delivered for a socket after
// it was closed.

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

// The classic dot notation: one to four parts, each decimal, octal (leading 0)
// or hexadecimal (leading 0x/0X). Any other text, the empty one included, gives
// INADDR_NONE (255.255.255.255). No name lookup. Result in network order.
std::uint32_t inet_addr(const char* text);
// Dotted-decimal text of an address in network order.
std::string inet_ntoa(in_addr address);

// Counters for tests and diagnostics.
struct LayerStats {
    long startups = 0;     // successful WSAStartup calls
    long cleanups = 0;     // WSACleanup calls
    long openSockets = 0;  // handles created and not yet closed
    long notifications = 0; // messages delivered to windows
};
LayerStats Stats();

} // namespace wsock
