#include "Link.h"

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

bool OpenLink(wsock::HWND window) {
    if (wsock::WSAStartup(wsock::RequestedVersion) != 0)
        return false;
    Sockets[0] =
        wsock::socket(wsock::AddressFamilyInet, IsTcp ? wsock::TypeStream : wsock::TypeDatagram, 0);
    if (Sockets[0] == wsock::INVALID_SOCKET) {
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
    const long events = !IsTcp ? UdpEvents : IsServer ? ServerEvents : ClientEvents;
    wsock::WSAAsyncSelect(Sockets[0], window, BaseNotifyCode, events);
    return true;
}

void CloseLink() {
    for (int slot = 1; slot < SlotCount; ++slot) {
        if (SlotUsed[slot]) {
            wsock::closesocket(Sockets[slot]);
            SlotUsed[slot] = false;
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
}

} // namespace wirelet
