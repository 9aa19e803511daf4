#pragma once
// The POSIX side of wirelet-peer: sockets, name resolution, and what a UDP
// socket hears back about its datagrams.

#include "core/UniqueFd.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace peer {

using Clock = std::chrono::steady_clock;
using Fd = wirelet::UniqueFd;

// Seconds as a clock duration, held to [0, 1e9 s] so that no conversion can
// overflow the clock's 64-bit count.
Clock::duration Seconds(double seconds);

[[noreturn]] void FailErrno(const std::string& what); // ExitNetwork, with strerror(errno)

Fd OpenSocket(int type); // AF_INET, close-on-exec, non-blocking
void BindTo(const Fd& fd, const sockaddr_in& address);
sockaddr_in LocalName(const Fd& fd);
sockaddr_in AnyAddress(std::uint16_t port);
// A dotted address as it is, a host name through the resolver (IPv4, the first
// address); a name that does not resolve fails with ExitNetwork.
sockaddr_in Resolve(const std::string& host, std::uint16_t port);

// A UDP socket that sends to one target: the kernel queues what comes back of
// its datagrams (an ICMP port unreachable, above all), connected or not, and
// reports it as POLLERR.
void ReportDatagramErrors(const Fd& fd);
struct DatagramError {
    int error; // errno: ECONNREFUSED for a port unreachable
    bool portUnreachable;
};
// The next error queued, without waiting; none when the queue is empty.
std::optional<DatagramError> TakeDatagramError(const Fd& fd);

} // namespace peer
