#include "tools/peer/Run.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace peer {

namespace {

constexpr std::size_t DatagramBufferSize = 65536;
// A connection's queue takes blocks while it holds less than this: enough to
// keep a socket busy, little enough for a thousand peers that do not read.
constexpr std::size_t StreamQueueBytes = std::size_t{64} * 1024;
// Work per turn of the loop before it polls again, so that receiving keeps
// pace with sending at full speed.
constexpr int ProduceBudget = 256;
constexpr int ReceiveBudget = 256;
// A client whose sending is done stays this long after the other side has
// acknowledged every byte, at most LingerMost in all: a server that turns a
// connection away closes or resets it at once, often only after its frames
// were written, and that must not pass for success.
constexpr std::chrono::milliseconds LingerQuiet{100};
constexpr std::chrono::milliseconds LingerPoll{10};
constexpr std::chrono::seconds LingerMost{2};

// The error a connection holds (reading it clears it), 0 if none.
int PendingError(const Fd& fd) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// Bytes written to a connection that the other side has not acknowledged yet.
bool Unacknowledged(const Fd& fd) {
    int bytes = 0;
    return ::ioctl(fd.Get(), SIOCOUTQ, &bytes) == 0 && bytes > 0;
}

} // namespace

Run::Run(const Options& options, std::string program)
    : options_(options), program_(std::move(program)), form_{options.json, options.hex,
                                                             options.quiet, !LocaleIsUtf8()},
      supply_(options), acceptor_([this](const std::string& line) { Note(line); }),
      start_(Clock::now()), lastActivity_(start_) {}

bool Run::UsesStreams() const {
    return options_.role == Role::TcpConnect || options_.role == Role::TcpListen ||
           (options_.role == Role::Replay && options_.replayTcp);
}

bool Run::IsListener() const {
    return options_.role == Role::UdpListen || options_.role == Role::TcpListen;
}

bool Run::ExpectMet() const {
    return options_.expect && tally_.ReceivedFrames() >= *options_.expect;
}

bool Run::SendingLeft() const {
    return std::any_of(outlets_.begin(), outlets_.end(),
                       [&](const Outlet& o) { return o.open && SendingLeft(o); });
}

bool Run::IsClient() const {
    return UsesStreams() && !IsListener();
}

bool Run::Lingering(Clock::time_point now) {
    if (!IsClient() ||
        std::none_of(outlets_.begin(), outlets_.end(), [](const Outlet& o) { return o.open; }))
        return false;
    if (!finishedAt_)
        finishedAt_ = now;
    auto most = Clock::duration(LingerMost);
    if (options_.timeout)
        most = std::min(most, Seconds(*options_.timeout));
    if (now - *finishedAt_ >= most)
        return false;
    const bool acknowledged = std::none_of(outlets_.begin(), outlets_.end(), [](const Outlet& o) {
        return o.open && Unacknowledged(o.fd);
    });
    return !acknowledged || now - *finishedAt_ < LingerQuiet;
}

// "3 of 20 frames written", or "3 frames written" while the total is unknown.
std::string Run::Progress(const Outlet& o) const {
    long long last = o.framesWritten;
    std::string text = std::to_string(last);
    if (supply_.Complete()) {
        // A --raw block is one frame of the count, however many pieces it went in.
        last = options_.rawFiles.empty()
                   ? supply_.Known()
                   : options_.count * static_cast<long long>(options_.rawFiles.size());
        text += " of " + std::to_string(last);
    }
    return text + (last == 1 ? " frame written" : " frames written");
}

bool Run::SendingLeft(const Outlet& o) const {
    return o.produced < supply_.Known() || !supply_.Complete() || !o.queue.empty();
}

bool Run::Finished() const {
    const bool sent = !SendingLeft();
    if (ExpectMet())
        return sent && !options_.stay;
    if (options_.expect || options_.stay || IsListener())
        return false;
    return sent;
}

long long Run::Slowest() const {
    long long slowest = supply_.Known();
    for (const Outlet& o : outlets_) {
        if (o.open)
            slowest = std::min(slowest, o.produced);
    }
    return slowest;
}

std::string Run::Name(const Outlet& outlet) const {
    std::string name = EndpointText(outlet.peer);
    if (outlet.number > 0)
        name += "#" + std::to_string(outlet.number);
    return name;
}

std::string Run::TimeoutText() const {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", options_.timeout.value_or(0));
    return text;
}

void Run::Note(const std::string& line) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str());
}

void Run::Report(bool asked) const {
    if (options_.quiet && !options_.stats && !asked)
        return;
    Note(tally_.Summary(std::chrono::duration<double>(Clock::now() - start_).count()));
    if (options_.stats || asked) {
        for (const auto& line : tally_.SenderLines())
            Note(line);
    }
}

int Run::Loop() {
    for (;;) {
        if (StopRequested())
            return ExitInterrupted;
        if (TakeReportRequest())
            Report(true);
        Produce();
        const auto now = Clock::now();
        // Every server connection has ended, or was closed by its side: nothing
        // more can arrive.
        const bool nothingComes =
            IsClient() && std::none_of(outlets_.begin(), outlets_.end(),
                                       [](const Outlet& o) { return o.open && !o.peerClosed; });
        if (nothingComes && options_.expect && !ExpectMet())
            Fail(ExitNetwork, "connection closed by " + EndpointText(outlets_[0].peer) +
                                  " before --expect was met (" +
                                  std::to_string(tally_.ReceivedFrames()) + " of " +
                                  std::to_string(*options_.expect) + " arrived)");
        if ((Finished() || nothingComes) && !Lingering(now)) {
            CheckDatagramError(); // one that came back already, on loopback at once
            return tally_.EndedEarly() > 0 ? ExitNetwork : ExitOk;
        }
        CheckStalls(now);
        if (options_.timeout && !SendingLeft() &&
            now - lastActivity_ >= Seconds(*options_.timeout)) {
            if (options_.expect && !ExpectMet())
                Fail(ExitTimeout, "timed out after " + TimeoutText() + " waiting for frames (" +
                                      std::to_string(tally_.ReceivedFrames()) + " of " +
                                      std::to_string(*options_.expect) + " arrived)");
            return ExitOk; // the idle end of a listener or --stay
        }
        Poll(WaitTime(now));
    }
}

// A queue that took nothing for --timeout: that peer does not read.
void Run::CheckStalls(Clock::time_point now) const {
    if (!options_.timeout)
        return;
    for (const Outlet& o : outlets_) {
        if (o.open && !o.queue.empty() && now - o.lastProgress >= Seconds(*options_.timeout))
            Fail(ExitTimeout, "timed out after " + TimeoutText() + " sending to " + Name(o));
    }
}

std::optional<Clock::duration> Run::WaitTime(Clock::time_point now) const {
    std::optional<Clock::time_point> wake = nextDue_;
    if (options_.timeout) {
        const auto timeout = Seconds(*options_.timeout);
        if (!SendingLeft())
            Sooner(wake, lastActivity_ + timeout);
        for (const Outlet& o : outlets_) {
            if (o.open && !o.queue.empty())
                Sooner(wake, o.lastProgress + timeout);
        }
    }
    if (const auto resume = acceptor_.ResumeAt())
        Sooner(wake, *resume);
    if (finishedAt_)
        Sooner(wake, now + LingerPoll);
    return WaitBound(wake, now);
}

void Run::Poll(std::optional<Clock::duration> bound) {
    enum class Source { Udp, Listener, Stream, Input };
    std::vector<pollfd> fds;
    std::vector<std::pair<Source, std::size_t>> sources; // indices: accepting may grow outlets_
    const bool reading = Reading();
    if (udp_) {
        const bool writing = !outlets_.empty() && !outlets_[0].queue.empty();
        const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
        if (events != 0) {
            fds.push_back({udp_.Get(), events, 0});
            sources.emplace_back(Source::Udp, 0);
        }
    }
    if (listener_ && acceptor_.Listening(Clock::now())) {
        fds.push_back({listener_.Get(), POLLIN, 0});
        sources.emplace_back(Source::Listener, 0);
    }
    for (std::size_t i = 0; i < outlets_.size(); ++i) {
        const Outlet& o = outlets_[i];
        if (o.datagram || !o.open)
            continue;
        const short events = static_cast<short>((reading && !o.peerClosed ? POLLIN : 0) |
                                                (o.queue.empty() ? 0 : POLLOUT));
        // A client's connection stays polled for nothing, too: a reset still
        // shows (POLLERR, POLLHUP).
        if (events != 0 || IsClient()) {
            fds.push_back({o.fd.Get(), events, 0});
            sources.emplace_back(Source::Stream, i);
        }
    }
    if (supply_.WantsInput(Slowest())) {
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        sources.emplace_back(Source::Input, 0);
    }

    if (Wait(fds, bound) <= 0)
        return;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        const short revents = fds[k].revents;
        if (revents == 0)
            continue;
        const bool in = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        switch (sources[k].first) {
        case Source::Udp:
            if (revents & POLLERR)
                CheckDatagramError();
            if (revents & (POLLOUT | POLLERR) && !outlets_.empty())
                Flush(outlets_[0]);
            if (in && reading)
                ReadUdp();
            break;
        case Source::Listener:
            AcceptAll();
            break;
        case Source::Stream: {
            Outlet& o = outlets_[sources[k].second];
            if (revents & (POLLOUT | POLLERR | POLLHUP))
                Flush(o); // a connection that failed shows it here, if nowhere else
            if (in && o.open && reading && !o.peerClosed)
                ReadStream(o);
            else if (o.open && (revents & (POLLHUP | POLLERR)))
                EndStream(o, StreamEnd::Closed);
            break;
        }
        case Source::Input:
            supply_.ReadInput();
            break;
        }
    }
}

std::optional<std::size_t> Run::NextOutlet(long long known) const {
    for (std::size_t k = 0; k < outlets_.size(); ++k) {
        const std::size_t i = (cursor_ + k) % outlets_.size();
        const Outlet& o = outlets_[i];
        // A datagram waits for its socket alone; a stream keeps some queued.
        const bool room = o.datagram ? o.queue.empty() : o.queuedBytes < StreamQueueBytes;
        if (o.open && o.produced < known && room)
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
        std::string block = supply_.Block(o.produced);
        ++o.produced;
        ++producedTotal_;
        cursor_ = (*next + 1) % outlets_.size();
        if (o.queue.empty())
            o.lastProgress = now;
        o.queuedBytes += block.size();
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
        const std::string& block = o.queue.front();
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
            // The front is block produced - size of this outlet (in order, from 0).
            if (supply_.EndsBlock(o.produced - static_cast<long long>(o.queue.size()))) {
                tally_.SentFrame();
                ++o.framesWritten;
            }
            o.queue.pop_front();
            o.frontWritten = 0;
        }
    }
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

void Run::Show(const sockaddr_in& from, int connection, std::string_view bytes, std::size_t size) {
    const auto now = Clock::now();
    const Reception reception{
        from,
        connection,
        bytes,
        size,
        std::chrono::system_clock::now(),
        std::chrono::duration_cast<std::chrono::microseconds>(now - start_),
    };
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
        Show(from, 0, std::string_view(buffer.data(), std::min(size, buffer.size())), size);
        if (options_.role == Role::UdpListen && outlets_.empty()) {
            Outlet target; // --count frames go to the first sender
            target.datagram = true;
            target.peer = from;
            outlets_.push_back(std::move(target));
        }
    }
}

// Reads what a connection has; at its end shows the short rest, if any, and
// closes it.
void Run::ReadStream(Outlet& o) {
    char buffer[4096];
    for (int budget = ReceiveBudget; budget > 0; --budget) {
        const ssize_t n = ::recv(o.fd.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            for (const auto& frame : o.assembler.Feed(buffer, static_cast<std::size_t>(n)))
                Show(o.peer, o.number, frame, frame.size());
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
                const std::string rest = o.assembler.Finish();
                if (!rest.empty())
                    Show(o.peer, o.number, rest, rest.size());
                o.peerClosed = true;
                return;
            }
        }
        EndStream(o, n < 0 ? StreamEnd::Reset : StreamEnd::Closed);
        return;
    }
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
    const std::string rest = o.assembler.Finish();
    if (!rest.empty())
        Show(o.peer, o.number, rest, rest.size());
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
    o.fd.Reset();
    o.open = false;
    o.queue.clear();
    o.queuedBytes = 0;
    o.frontWritten = 0;
}

} // namespace peer
