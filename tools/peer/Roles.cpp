// The roles' own parts of a run: the sockets each opens, and accepting.

#include "tools/peer/Run.h"

#include <sys/socket.h>

#include <cerrno>

namespace peer {

namespace {

constexpr int ListenBacklog = 128;

} // namespace

int Run::Execute() {
    // Reading the files (in the constructor) and resolving may block; until
    // the run's own handling starts, an interrupt ends them the default way.
    const sockaddr_in address = Resolve(options_.host, options_.port);
    InstallSignalHandlers(rules_ != nullptr);
    switch (options_.role) {
    case Role::UdpSend:
        OpenUdp(address, false);
        break;
    case Role::UdpListen:
        OpenUdp(address, true);
        break;
    case Role::TcpConnect:
        ConnectAll(address);
        break;
    case Role::TcpListen:
        OpenListener(address);
        break;
    case Role::Replay:
        if (options_.replayTcp)
            ConnectAll(address);
        else
            OpenUdp(address, false);
        break;
    case Role::Relay: // a run of its own (RunRelay), never this one
        Fail(ExitUsage, "relay is not run here");
    }
    supply_.Start(Clock::now());
    if (rules_ && options_.role != Role::UdpListen) {
        // A device that talks first greets as it starts.
        for (std::size_t i = 0; i < outlets_.size(); ++i)
            OpenDevice(i, true);
    }
    const int status = Loop();
    Report(false);
    return status;
}

void Run::OpenUdp(const sockaddr_in& address, bool listen) {
    udp_ = OpenSocket(SOCK_DGRAM);
    if (listen) {
        BindTo(udp_, address);
        // Even with -q: a script that asked for port 0 learns the port here.
        Note("listening on " + EndpointText(LocalName(udp_)));
        return; // the target is the first sender
    }
    if (options_.localPort)
        BindTo(udp_, AnyAddress(*options_.localPort));
    ReportDatagramErrors(udp_);
    Outlet target;
    target.datagram = true;
    target.peer = address;
    target.owner = ++nextOwner_;
    outlets_.push_back(std::move(target));
}

// Opens every client connection at once and waits, within --timeout, until
// each is made; the first failure ends the run.
void Run::ConnectAll(const sockaddr_in& address) {
    const int clients = options_.role == Role::Replay ? 1 : options_.clients;
    const std::string target = EndpointText(address);
    for (int i = 0; i < clients; ++i) {
        Outlet c;
        c.fd = OpenSocket(SOCK_STREAM);
        if (options_.localPort)
            BindTo(c.fd, AnyAddress(*options_.localPort));
        c.peer = address;
        c.number = i + 1;
        c.owner = ++nextOwner_;
        if (::connect(c.fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 &&
            errno != EINPROGRESS)
            FailErrno("cannot connect to " + target);
        outlets_.push_back(std::move(c));
    }
    std::optional<Clock::time_point> deadline;
    if (options_.timeout)
        deadline = Clock::now() + Seconds(*options_.timeout);
    std::vector<bool> done(outlets_.size(), false);
    std::size_t remaining = outlets_.size();
    while (remaining > 0) {
        PollSet<std::size_t> set;
        for (std::size_t i = 0; i < outlets_.size(); ++i) {
            if (!done[i])
                set.Add(outlets_[i].fd.Get(), POLLOUT, i);
        }
        set.Wait(WaitBound(deadline, Clock::now()));
        if (StopRequested())
            Fail(ExitInterrupted, "");
        if (TakeReportRequest())
            Report(true);
        if (deadline && Clock::now() >= *deadline)
            Fail(ExitTimeout, "timed out after " + TimeoutText() + " connecting to " + target);
        set.Serve([&](std::size_t i, short) {
            if (const int error = PendingError(outlets_[i].fd); error != 0) {
                errno = error;
                FailErrno("cannot connect to " + target);
            }
            done[i] = true;
            --remaining;
        });
    }
    lastActivity_ = Clock::now();
}

void Run::OpenListener(const sockaddr_in& address) {
    listener_ = Listen(address, ListenBacklog);
    Note("listening on " + EndpointText(LocalName(listener_))); // even with -q, as for UDP
}

void Run::AcceptAll() {
    acceptor_.AcceptAll(listener_, [this](Fd fd, const sockaddr_in& from) {
        Outlet c;
        c.fd = std::move(fd);
        c.peer = from;
        c.number = ++acceptedCount_;
        c.owner = ++nextOwner_;
        lastActivity_ = Clock::now();
        if (!options_.quiet)
            Note("connection " + Name(c) + " opened");
        outlets_.push_back(std::move(c));
        if (rules_)
            OpenDevice(outlets_.size() - 1, true);
        return true;
    });
}

} // namespace peer
