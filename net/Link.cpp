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

// Placeholder until the link is written: the link never opens.
bool OpenLink(wsock::HWND) { return false; }
void CloseLink() {}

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
