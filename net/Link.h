#pragma once
// The link: one set of state for the whole program, the main socket in slot 0
// and accepted TCP connections in slots 1 to MaxConnections.

#include "net/SocketLayer.h"

#include <QString>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace wirelet {

inline constexpr int MaxConnections = 100;
inline constexpr int SlotCount = MaxConnections + 1;
inline constexpr unsigned BaseNotifyCode = 1106; // notification code of slot n is this + n
// The system's full backlog: Linux drops the SYNs a full backlog cannot queue
// (the clients retry after 1, 3, 7, 15 s), where a refusal would come at once,
// so a short backlog would make a burst of clients wait for seconds.
inline constexpr int ListenBacklog = SOMAXCONN;

inline constexpr long UdpEvents = wsock::EventRead;
inline constexpr long ServerEvents = wsock::EventRead | wsock::EventAccept | wsock::EventClose;
inline constexpr long ClientEvents = wsock::EventRead | wsock::EventClose;

extern bool IsTcp;    // TCP (true) or UDP
extern bool IsServer; // with TCP: listen and accept (true) or connect
extern bool IsBind;   // with UDP: bind the main socket to LocalAddr; starts true
extern std::array<wsock::SOCKET, SlotCount> Sockets;
extern std::array<sockaddr_in, SlotCount> PeerAddrs;
// Index 0 is never used: the main socket has no mark.
extern std::array<bool, SlotCount> SlotUsed;
extern sockaddr_in LocalAddr;
extern std::int32_t ConnectionCount;
extern std::int32_t PacketIndex;
// A connection is pending on the listening socket that no free slot could
// take; the next freed slot asks for the listener's notifications again, and
// the layer then reports the still-pending connection afresh.
extern bool AcceptWaiting;

// A notification code of the link's slots (BaseNotifyCode + 0 .. MaxConnections).
constexpr bool IsSlotCode(unsigned code) {
    return code >= BaseNotifyCode && code <= BaseNotifyCode + MaxConnections;
}
constexpr bool IsAcceptedSlot(int slot) {
    return slot >= 1 && slot <= MaxConnections;
}
// The lowest free slot for an accepted connection, or 0 when all are taken.
int FirstFreeSlot();
// An accepted connection takes a free slot: its socket is stored, the slot
// marked and counted.
void HoldSlot(int slot, wsock::SOCKET accepted);
// The connection in a held slot ends: its socket is closed, the slot freed and
// no longer counted.
void ReleaseSlot(int slot);
// The received-from text of the slot's last sender, built again only when the
// sender changes: per frame, building it costs as much as the receive itself.
const QString& ReceivedFromTextOf(int slot, const sockaddr_in& sender);

// Opens the main socket for the mode the flags name and asks for its
// notifications to `window` under BaseNotifyCode. False on any failure, after
// closing what was opened and stopping the library again.
bool OpenLink(wsock::HWND window);
// Closes every socket of the link and stops the library.
void CloseLink();

// Back to the values the program starts with, every piece of link state above
// included (for tests).
void ResetLinkState();

} // namespace wirelet
