#include "tools/peer/Sockets.h"

#include "tools/peer/PeerCore.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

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
    const timespec bound{millis / 1000, (millis % 1000) * 1000000L};
    const int ready = ::ppoll(fds.data(), fds.size(), millis < 0 ? nullptr : &bound, &waitMask);
    return ready < 0 ? 0 : ready;
}

} // namespace peer
