/*
 * Keeps the link's sockets and their bookkeeping in global arrays that share one slot number.
 * OpenLink reads the mode flags and addresses, which must be set before it runs, and brings up the
 * main socket in slot 0. Accepted connections then pass through FirstFreeSlot, HoldSlot and
 * ReleaseSlot, and CloseLink ends whatever is still marked.
 */
#include "net/Link.h"

#include "net/LinkTexts.h"

namespace wirelet {

bool IsTcp = false;
bool IsServer = false;
bool IsBind = true;
std::array<wsock::SOCKET, SlotCount> Sockets{};
std::array<sockaddr_in, SlotCount> PeerAddrs{};
std::array<bool, SlotCount> SlotUsed{};
sockaddr_in LocalAddr{};
std::int32_t ConnectionCount = 0;
std::int32_t PacketIndex = 0;

namespace {

struct ReceivedFromEntry {
    bool built = false;
    in_addr_t address = 0;
    in_port_t port = 0;
    QString text;
};
std::array<ReceivedFromEntry, SlotCount> ReceivedFromCache;

std::size_t Index(int slot) {
    return static_cast<std::size_t>(slot);
}

} // namespace

int FirstFreeSlot() {
    for (int slot = 1; slot <= MaxConnections; ++slot)
        if (!SlotUsed[Index(slot)])
            return slot;
    return 0;
}

// The slot must be a free one from FirstFreeSlot; its 0 means full, and storing there would
// overwrite the main socket.
void HoldSlot(int slot, wsock::SOCKET accepted) {
    Sockets[Index(slot)] = accepted;
    SlotUsed[Index(slot)] = true;
    ++ConnectionCount;
}

void ReleaseSlot(int slot) {
    wsock::closesocket(Sockets[Index(slot)]);
    SlotUsed[Index(slot)] = false;
    --ConnectionCount;
}

const QString& ReceivedFromTextOf(int slot, const sockaddr_in& sender) {
    ReceivedFromEntry& e = ReceivedFromCache[Index(slot)];
    if (!e.built || e.address != sender.sin_addr.s_addr || e.port != sender.sin_port)
        e = {true, sender.sin_addr.s_addr, sender.sin_port, ReceivedFromText(sender)};
    return e.text;
}

bool OpenLink(wsock::HWND window) {
    if (wsock::WSAStartup(wsock::RequestedVersion) != 0)
        return false;
    Sockets[0] =
        wsock::socket(wsock::AddressFamilyInet, IsTcp ? wsock::TypeStream : wsock::TypeDatagram, 0);
    if (Sockets[0] == wsock::INVALID_SOCKET) {
        // No socket exists yet, so the library alone is stopped; the later failures go through
        // CloseLink, which also closes slot 0.
        wsock::WSACleanup();
        return false;
    }
    // A server always binds, whatever the Bind box says; a TCP client never does.
    const bool bindLocal = IsTcp ? IsServer : IsBind;
    if (bindLocal && wsock::bind(Sockets[0], &LocalAddr, wsock::AddressLength) != 0) {
        CloseLink();
        return false;
    }
    if (IsTcp) {
        const int result = IsServer
                               ? wsock::listen(Sockets[0], ListenBacklog)
                               : wsock::connect(Sockets[0], &PeerAddrs[0], wsock::AddressLength);
        if (result != 0) {
            CloseLink();
            return false;
        }
    }
    // Asked for last, so a link that fails to bind, listen or connect has never requested
    // notifications.
    const long events = !IsTcp ? UdpEvents : IsServer ? ServerEvents : ClientEvents;
    wsock::WSAAsyncSelect(Sockets[0], window, BaseNotifyCode, events);
    return true;
}

// Needs a started library and an open main socket, since slot 0 has no mark to test and is closed
// unconditionally.
void CloseLink() {
    for (int slot = 1; slot < SlotCount; ++slot) {
        if (SlotUsed[Index(slot)]) {
            wsock::closesocket(Sockets[Index(slot)]);
            SlotUsed[Index(slot)] = false;
        }
    }
    wsock::closesocket(Sockets[0]);
    wsock::WSACleanup();
}

void ResetLinkState() {
    IsTcp = false;
    IsServer = false;
    IsBind = true;
    Sockets = {};
    PeerAddrs = {};
    SlotUsed = {};
    LocalAddr = {};
    ConnectionCount = 0;
    PacketIndex = 0;
    ReceivedFromCache = {};
}

} // namespace wirelet
