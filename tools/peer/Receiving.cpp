// A run's receiving: datagrams, and connections cut into frames, each shown
// and counted as it arrives; how a connection ended.

#include "tools/peer/Run.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace peer {

namespace {

constexpr std::size_t DatagramBufferSize = 65536;
// Reads per turn of the loop before it polls again, as many as the sending
// side's blocks: receiving keeps pace with sending at full speed.
constexpr int ReceiveBudget = 256;

} // namespace

void Run::Show(const sockaddr_in& from, int connection, std::string_view bytes, std::size_t size,
               std::optional<std::size_t> answering) {
    const auto now = Clock::now();
    Reception reception{
        from,
        connection,
        bytes,
        size,
        std::chrono::system_clock::now(),
        std::chrono::duration_cast<std::chrono::microseconds>(now - start_),
        false,
        std::nullopt,
    };
    std::optional<rules::Decision> decision;
    if (answering && outlets_[*answering].device) {
        decision = outlets_[*answering].device->OnFrame(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), reception.time);
        ruleCounts_->Count(*decision);
        reception.rule = RuleNote{
            decision->rule, decision->line, decision->stateBefore, decision->stateAfter, {}};
    }
    const std::string out = FormatReception(form_, reception);
    if (!out.empty()) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    std::string sender = EndpointText(from);
    if (connection > 0)
        sender += "#" + std::to_string(connection);
    tally_.Received(sender, bytes, size);
    lastActivity_ = now;
    if (decision)
        Answer(*answering, std::move(*decision));
}

void Run::ReadUdp() {
    std::vector<char> buffer(DatagramBufferSize);
    for (int budget = ReceiveBudget; budget > 0 && Reading(); --budget) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(udp_.Get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                return;
            CheckDatagramError();      // a send role: the target's answer ends the run
            if (error == ECONNREFUSED) // a listener's reply met a closed port
                continue;
            errno = error;
            FailErrno("receive");
        }
        const auto size = static_cast<std::size_t>(n);
        Show(from, 0, std::string_view(buffer.data(), std::min(size, buffer.size())), size,
             UdpDevice(from));
        if (options_.role == Role::UdpListen && outlets_.empty()) {
            Outlet target; // --count frames go to the first sender
            target.datagram = true;
            target.peer = from;
            outlets_.push_back(std::move(target));
        }
    }
}

// The outlet whose device answers a datagram from `from`: udp-send's one
// target, or a listener's outlet for that sender, made when it is first heard
// (the first sender's is the one --count frames go to). None without --rules.
std::optional<std::size_t> Run::UdpDevice(const sockaddr_in& from) {
    if (!rules_)
        return std::nullopt;
    if (options_.role != Role::UdpListen)
        return outlets_.empty() ? std::nullopt : std::optional<std::size_t>(0);
    auto [at, added] = udpSenders_.try_emplace(EndpointText(from), outlets_.size());
    if (added) {
        Outlet sender;
        sender.datagram = true;
        sender.peer = from;
        sender.owner = ++nextOwner_;
        sender.supplied = outlets_.empty();
        outlets_.push_back(std::move(sender));
        OpenDevice(at->second, false);
    }
    outlets_[at->second].lastHeard = Clock::now();
    return at->second;
}

bool Run::DatagramsWaiting() const {
    return std::any_of(outlets_.begin(), outlets_.end(),
                       [](const Outlet& o) { return o.datagram && !o.queue.empty(); });
}

void Run::FlushDatagrams() {
    for (Outlet& o : outlets_) {
        if (o.datagram && !o.queue.empty())
            Flush(o);
    }
}

// Reads what a connection has; at its end shows the short rest, if any, and
// closes it.
void Run::ReadStream(Outlet& o) {
    char buffer[4096];
    for (int budget = ReceiveBudget; budget > 0; --budget) {
        const ssize_t n = ::recv(o.fd.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            const auto size = static_cast<std::size_t>(n);
            const auto now = Clock::now();
            for (std::size_t at = 0; at < size;) {
                at += o.assembler.Append(buffer + at, size - at, now);
                if (o.assembler.Whole())
                    ShowHeld(o);
                if (!o.open)
                    return; // a rule closed or reset it, or its answer could not go
            }
            if (!Reading())
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n == 0) {
            if (const int error = PendingError(o.fd); error != 0) {
                errno = error; // a reset that came after the other side's close
                EndStream(o, StreamEnd::Reset);
                return;
            }
            if (IsClient() && !SendingLeft(o)) {
                // Orderly, all written: kept until the end in case a reset follows.
                ShowHeld(o, false);
                o.peerClosed = true;
                return;
            }
        }
        EndStream(o, n < 0 ? StreamEnd::Reset : StreamEnd::Closed);
        return;
    }
}

// Shows the frame a connection's assembler holds: a whole one, or at the
// connection's end the short rest as it came (nothing when none is held).
// A short rest at a connection's end is not answered: nothing could go back.
void Run::ShowHeld(Outlet& o, bool answering) {
    if (!o.assembler.Holding())
        return;
    const std::size_t held = o.assembler.Held();
    const wirelet::FrameBytes& bytes = o.assembler.TakeBytes();
    std::optional<std::size_t> device;
    if (answering)
        device = static_cast<std::size_t>(&o - outlets_.data());
    Show(o.peer, o.number, std::string_view(reinterpret_cast<const char*>(bytes.data()), held),
         held, device);
}

// Closes a connection and tells its end: a client's that ended early fails
// the run and leaves the counts sent. A close followed by a reset (the other
// side's answer to frames that came after its close, above all) is a reset.
// errno holds the error of a StreamEnd::Reset.
void Run::EndStream(Outlet& o, StreamEnd how) {
    int error = how == StreamEnd::Reset ? errno : 0;
    if (how == StreamEnd::Closed) {
        error = PendingError(o.fd);
        if (error != 0)
            how = StreamEnd::Reset;
    }
    ShowHeld(o, false);
    std::string what = "connection " + Name(o);
    if (how == StreamEnd::Closed)
        what += " closed by the other side";
    else if (error == ECONNRESET || error == EPIPE)
        what += " reset by the other side";
    else
        what += std::string(" failed: ") + std::strerror(error);
    if (IsClient() && (how != StreamEnd::Closed || SendingLeft(o))) {
        Note(what + " after " + Progress(o));
        tally_.EndedEarly(o.framesWritten, o.bytesWritten);
    } else if (options_.role == Role::TcpListen && how != StreamEnd::SendFailed &&
               !options_.quiet) {
        Note(what);
    }
    Forget(o);
}

// A reply still waiting for its time is dropped and counted.
void Run::Forget(Outlet& o) {
    if (ruleCounts_)
        ruleCounts_->dropped += o.repliesPending;
    o.repliesPending = 0;
    timers_.CancelOwner(o.owner);
    o.everyTimers.clear();
    o.fd.Reset();
    o.open = false;
    o.closing = false;
    o.queue.clear();
    o.queuedBytes = 0;
    o.frontWritten = 0;
}

} // namespace peer
