#include "tools/peer/Sockets.h"

#include "tools/peer/PeerCore.h"

#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

namespace peer {

namespace {
volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t reportSignal = 0;
sigset_t waitMask; // the mask during waits: the handled signals let through

extern "C" void OnStopSignal(int signal) {
    stopSignal = signal;
}
extern "C" void OnReportSignal(int) {
    reportSignal = 1;
}

// ppoll lets the signals through only when it has to wait: with a descriptor
// ready on entry (standard input that never ends, a flood of datagrams) it
// returns at once, the old mask back, and the signal stays pending for good.
// Such a pending signal is taken here, as its handler would have.
void TakePendingSignals() {
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return;
    for (int signal : {SIGINT, SIGTERM, SIGUSR1}) {
        if (sigismember(&pending, signal) != 1)
            continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        int taken = 0;
        if (::sigwait(&one, &taken) != 0)
            continue;
        if (taken == SIGUSR1)
            OnReportSignal(taken);
        else
            OnStopSignal(taken);
    }
}
} // namespace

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
    if (error != 0 || found == nullptr)
        Fail(ExitNetwork, "cannot resolve '" + host + "': " +
                              (error == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(error)));
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address;
}

void InstallSignalHandlers() {
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    struct sigaction report {};
    report.sa_handler = OnReportSignal;
    sigemptyset(&report.sa_mask);
    ::sigaction(SIGUSR1, &report, nullptr);

    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1})
        sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &waitMask);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1})
        sigdelset(&waitMask, signal);
}

bool StopRequested() {
    return stopSignal != 0;
}

bool TakeReportRequest() {
    if (!reportSignal)
        return false;
    reportSignal = 0;
    return true;
}

int Wait(std::vector<pollfd>& fds, int millis) {
    if (millis < 0)
        return Wait(fds, std::nullopt);
    return Wait(fds, std::chrono::milliseconds(millis));
}

int Wait(std::vector<pollfd>& fds, std::optional<Clock::duration> bound) {
    timespec limit{};
    if (bound) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::max(*bound, Clock::duration::zero()))
                            .count();
        limit = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    const int ready = ::ppoll(fds.data(), fds.size(), bound ? &limit : nullptr, &waitMask);
    if (ready > 0)
        TakePendingSignals();
    return ready < 0 ? 0 : ready;
}

void ReportDatagramErrors(const Fd& fd) {
    const int on = 1;
    if (::setsockopt(fd.Get(), SOL_IP, IP_RECVERR, &on, sizeof on) != 0)
        FailErrno("IP_RECVERR");
}

std::optional<DatagramError> TakeDatagramError(const Fd& fd) {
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
        return DatagramError{static_cast<int>(error.ee_errno),
                             error.ee_origin == SO_EE_ORIGIN_ICMP &&
                                 error.ee_type == ICMP_DEST_UNREACH &&
                                 error.ee_code == ICMP_PORT_UNREACH};
    }
    return std::nullopt;
}

} // namespace peer
