// A run's sending: blocks of the supply into each outlet's queue, in turn, and
// out to the sockets without ever waiting on one.

#include "tools/peer/Run.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace peer {

namespace {

// A connection's queue takes blocks while it holds less than this: enough to
// keep a socket busy, little enough for a thousand peers that do not read.
constexpr std::size_t StreamQueueBytes = std::size_t{64} * 1024;
// Work per turn of the loop before it polls again, so that receiving keeps
// pace with sending at full speed.
constexpr int ProduceBudget = 256;

} // namespace

std::optional<std::size_t> Run::NextOutlet(long long known) const {
    for (std::size_t k = 0; k < outlets_.size(); ++k) {
        const std::size_t i = (cursor_ + k) % outlets_.size();
        const Outlet& o = outlets_[i];
        // A datagram waits for its socket alone; a stream keeps some queued.
        const bool room = o.datagram ? o.queue.empty() : o.queuedBytes < StreamQueueBytes;
        if (o.open && o.supplied && o.produced < known && room)
            return i;
    }
    return std::nullopt;
}

void Run::Produce() {
    nextDue_.reset();
    const long long known = supply_.Known();
    const auto now = Clock::now();
    for (int budget = ProduceBudget; budget > 0; --budget) {
        const auto next = NextOutlet(known);
        if (!next)
            break;
        Outlet& o = outlets_[*next];
        const auto due = supply_.DueAt(o.produced, producedTotal_);
        if (due > now) {
            nextDue_ = due;
            break;
        }
        Queued block{supply_.Block(o.produced), supply_.EndsBlock(o.produced)};
        ++o.produced;
        ++producedTotal_;
        cursor_ = (*next + 1) % outlets_.size();
        if (o.queue.empty())
            o.lastProgress = now;
        o.queuedBytes += block.bytes.size();
        o.queue.push_back(std::move(block));
        Flush(o);
        if (budget == 1)
            nextDue_ = now; // more may be due: come back after one poll
    }
    supply_.Release(Slowest());
}

void Run::Flush(Outlet& o) {
    const int fd = o.datagram ? udp_.Get() : o.fd.Get();
    while (o.open && !o.queue.empty()) {
        const std::string& block = o.queue.front().bytes;
        const ssize_t n = o.datagram
                              ? ::sendto(fd, block.data(), block.size(), MSG_NOSIGNAL,
                                         reinterpret_cast<const sockaddr*>(&o.peer), sizeof o.peer)
                              : ::send(fd, block.data() + o.frontWritten,
                                       block.size() - o.frontWritten, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                return; // the socket's buffer is full: POLLOUT tells when to go on
            SendFailed(o);
            return;
        }
        const auto now = Clock::now();
        o.lastProgress = now;
        lastActivity_ = now;
        const auto written = static_cast<std::size_t>(n);
        tally_.Sent(written);
        o.bytesWritten += static_cast<long long>(written);
        o.frontWritten += written;
        if (o.datagram || o.frontWritten >= block.size()) {
            o.queuedBytes -= block.size();
            if (o.queue.front().endsFrame) {
                tally_.SentFrame();
                ++o.framesWritten;
            }
            o.queue.pop_front();
            o.frontWritten = 0;
        }
    }
    if (o.closing && o.open && o.queue.empty())
        CloseByRule(o, false);
}

// A listener loses one client and serves on; a client's connection that
// fails ends early (the run goes on with the others, and then fails); a
// datagram that cannot go ends the run.
void Run::SendFailed(Outlet& o) {
    if (IsClient()) {
        EndStream(o, StreamEnd::Reset);
        return;
    }
    const std::string what = "cannot send to " + Name(o) + ": " + std::strerror(errno);
    if (options_.role != Role::TcpListen)
        Fail(ExitNetwork, what);
    Note(what + "; connection closed");
    EndStream(o, StreamEnd::SendFailed);
}

// A send role's UDP socket: what the kernel heard back about the target ends
// the run (a port where nothing listens, above all), instead of a wait for
// replies that cannot come.
void Run::CheckDatagramError() {
    if (!udp_ || IsListener() || outlets_.empty())
        return;
    if (const auto error = TakeDatagramError(udp_))
        Fail(ExitNetwork, "cannot send to " + Name(outlets_[0]) + ": " +
                              std::strerror(error->error) +
                              (error->portUnreachable ? " (nothing listens on that port)" : ""));
}

} // namespace peer
