#include "SocketLayer.h"

// Placeholder until the layer is written: every operation fails.
namespace wsock {
int WSAStartup(std::uint16_t) { return SOCKET_ERROR; }
int WSACleanup() { return 0; }
SOCKET socket(int, int, int) { return INVALID_SOCKET; }
int bind(SOCKET, const sockaddr_in*, int) { return SOCKET_ERROR; }
int listen(SOCKET, int) { return SOCKET_ERROR; }
int connect(SOCKET, const sockaddr_in*, int) { return SOCKET_ERROR; }
SOCKET accept(SOCKET, sockaddr_in*, int*) { return INVALID_SOCKET; }
int sendto(SOCKET, const void*, int, int, const sockaddr_in*, int) { return SOCKET_ERROR; }
int recvfrom(SOCKET, void*, int, int, sockaddr_in*, int*) { return SOCKET_ERROR; }
int closesocket(SOCKET) { return SOCKET_ERROR; }
int WSAAsyncSelect(SOCKET, HWND, unsigned, long) { return SOCKET_ERROR; }
std::uint32_t inet_addr(const char*) { return INADDR_NONE; }
std::string inet_ntoa(in_addr) { return {}; }
LayerStats Stats() { return {}; }
} // namespace wsock
