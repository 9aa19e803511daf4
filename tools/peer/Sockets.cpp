#include "tools/peer/Sockets.h"

#include "tools/peer/PeerCore.h"

#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace peer {

Clock::duration Seconds(double seconds) {
    const double held = std::clamp(seconds, 0.0, MaxTimeoutSeconds);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(held));
}

void FailErrno(const std::string& what) {
    Fail(ExitNetwork, what + ": " + std::strerror(errno));
}

Fd OpenSocket(int type) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        FailErrno("socket");
    return fd;
}

void BindTo(const Fd& fd, const sockaddr_in& address) {
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        FailErrno("cannot bind " + EndpointText(address));
}

sockaddr_in LocalName(const Fd& fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

sockaddr_in AnyAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return address;
}

sockaddr_in Resolve(const std::string& host, std::uint16_t port) {
    sockaddr_in address = AnyAddress(port);
    if (const auto dotted = ParseAddress(host)) {
        address.sin_addr = *dotted;
        return address;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM; // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // getaddrinfo returns its own codes; errno means something only with EAI_SYSTEM.
    if (error != 0 || found == nullptr)
        Fail(ExitNetwork, "cannot resolve '" + host + "': " +
                              (error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error)));
    // Only the address is copied: no service was asked for, so the port stays the one AnyAddress
    // set.
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

void ReportDatagramErrors(const Fd& fd) {
    const int on = 1;
    if (::setsockopt(fd.Get(), SOL_IP, IP_RECVERR, &on, sizeof on) != 0)
        FailErrno("IP_RECVERR");
}

std::optional<DatagramError> TakeDatagramError(const Fd& fd) {
    // The queue hands back the datagram that failed as payload. One byte is room enough, since the
    // rest is cut off and the error itself travels in the control data.
    char data[1];
    iovec vector{data, sizeof data};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(fd.Get(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
        return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR)
            continue;
        sock_extended_err error{};
        std::memcpy(&error, CMSG_DATA(c), sizeof error);
        // Type and code are ICMP's own numbers, so the origin is tested first: an error raised
        // locally is never taken for an unreachable port.
        return DatagramError{static_cast<int>(error.ee_errno),
                             error.ee_origin == SO_EE_ORIGIN_ICMP &&
                                 error.ee_type == ICMP_DEST_UNREACH &&
                                 error.ee_code == ICMP_PORT_UNREACH};
    }
    return std::nullopt;
}

} // namespace peer
