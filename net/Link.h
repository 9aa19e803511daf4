#pragma once
// The link: one set of state for the whole program, the main socket in slot 0
// and accepted TCP connections in slots 1 to MaxConnections.

#include "SocketLayer.h"

#include <array>
#include <cstdint>

namespace wirelet {

inline constexpr int MaxConnections = 100;
inline constexpr int SlotCount = MaxConnections + 1;
inline constexpr unsigned BaseNotifyCode = 1106; // notification code of slot n is this + n
inline constexpr int ListenBacklog = 1;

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

// Opens the main socket for the mode the flags name and asks for its
// notifications to `window` under BaseNotifyCode. False on any failure, after
// closing what was opened and stopping the library again.
bool OpenLink(wsock::HWND window);
// Closes every socket of the link and stops the library.
void CloseLink();

// Back to the values the program starts with (for tests).
void ResetLinkState();

} // namespace wirelet
