// A run from start to end: what ends it, the loop, and what one wait watches.

#include "tools/peer/Run.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace peer {

namespace {

// A client whose sending is done stays this long after the other side has
// acknowledged every byte, at most LingerMost in all: a server that turns a
// connection away closes or resets it at once, often only after its frames
// were written, and that must not pass for success.
constexpr std::chrono::milliseconds LingerQuiet{100};
constexpr std::chrono::milliseconds LingerPoll{10};
constexpr std::chrono::seconds LingerMost{2};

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
      start_(Clock::now()), lastActivity_(start_) {
    LoadRulesFile();
}

bool Run::UsesStreams() const {
    return options_.role == Role::TcpConnect || options_.role == Role::TcpListen ||
           (options_.role == Role::Replay && options_.replayTcp);
}

bool Run::IsListener() const {
    return options_.role == Role::UdpListen || options_.role == Role::TcpListen;
}

// Also false when no --expect was given, so a caller that reports unmet expectations has to test
// the option as well.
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
    return (o.supplied && (o.produced < supply_.Known() || !supply_.Complete())) ||
           !o.queue.empty();
}

// Meeting --expect is not enough while frames are still queued: if 10 of 10 have arrived but one
// block waits for its socket, the run goes on until that block is written.
bool Run::Finished() const {
    const bool sent = !SendingLeft();
    if (ExpectMet())
        return sent && !options_.stay;
    // These runs do not end by having sent everything; the timeout, a signal or the loss of the
    // server connections ends them in Loop.
    if (options_.expect || options_.stay || IsListener())
        return false;
    return sent;
}

long long Run::Slowest() const {
    long long slowest = supply_.Known();
    for (const Outlet& o : outlets_) {
        if (o.open && o.supplied)
            slowest = std::min(slowest, o.produced);
    }
    return slowest;
}

// The number tells apart client connections that share one server address; Show builds sender
// names in the same form for the tally.
std::string Run::Name(const Outlet& outlet) const {
    std::string name = EndpointText(outlet.peer);
    if (outlet.number > 0)
        name += "#" + std::to_string(outlet.number);
    return name;
}

// %g drops trailing zeros, so 2.5 gives "2.5 s" and 3.0 gives "3 s".
std::string Run::TimeoutText() const {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", options_.timeout.value_or(0));
    return text;
}

// Goes to stderr, which keeps stdout for the receptions that Show writes.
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
        if (rules_) {
            const std::string counts = rules::FormatCounts(*rules_, *ruleCounts_);
            for (std::size_t at = 0; at < counts.size();) {
                const std::size_t end = counts.find('\n', at);
                Note(counts.substr(at, end - at));
                at = end + 1;
            }
        }
    }
}

int Run::Loop() {
    for (;;) {
        if (StopRequested())
            return ExitInterrupted;
        if (TakeReportRequest())
            Report(true);
        if (TakeReloadRequest() && rules_)
            Reload();
        Produce();
        const auto now = Clock::now();
        timers_.Fire(now);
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
    if (const auto timer = timers_.Next())
        Sooner(wake, *timer);
    if (finishedAt_)
        Sooner(wake, now + LingerPoll);
    return WaitBound(wake, now);
}

void Run::Poll(std::optional<Clock::duration> bound) {
    enum class Kind { Udp, Listener, Stream, Input };
    struct Source {
        Kind kind;
        std::size_t outlet; // an index: accepting may grow outlets_
    };
    PollSet<Source> set;
    const bool reading = Reading();
    if (udp_) {
        const bool writing = DatagramsWaiting();
        const short events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
        if (events != 0)
            set.Add(udp_.Get(), events, {Kind::Udp, 0});
    }
    if (listener_ && acceptor_.Listening(Clock::now()))
        set.Add(listener_.Get(), POLLIN, {Kind::Listener, 0});
    for (std::size_t i = 0; i < outlets_.size(); ++i) {
        const Outlet& o = outlets_[i];
        if (o.datagram || !o.open)
            continue;
        const short events = static_cast<short>((reading && !o.peerClosed ? POLLIN : 0) |
                                                (o.queue.empty() ? 0 : POLLOUT));
        // A client's connection stays polled for nothing, too: a reset still
        // shows (POLLERR, POLLHUP).
        if (events != 0 || IsClient())
            set.Add(o.fd.Get(), events, {Kind::Stream, i});
    }
    if (supply_.WantsInput(Slowest()))
        set.Add(STDIN_FILENO, POLLIN, {Kind::Input, 0});

    if (!set.Wait(bound))
        return;
    set.Serve([&](const Source& source, short revents) {
        const bool in = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        switch (source.kind) {
        case Kind::Udp:
            if (revents & POLLERR)
                CheckDatagramError();
            if (revents & (POLLOUT | POLLERR))
                FlushDatagrams();
            if (in && reading)
                ReadUdp();
            break;
        case Kind::Listener:
            AcceptAll();
            break;
        case Kind::Stream: {
            Outlet& o = outlets_[source.outlet];
            if (revents & (POLLOUT | POLLERR | POLLHUP))
                Flush(o); // a connection that failed shows it here, if nowhere else
            if (in && o.open && reading && !o.peerClosed)
                ReadStream(o);
            else if (o.open && (revents & (POLLHUP | POLLERR)))
                EndStream(o, StreamEnd::Closed);
            break;
        }
        case Kind::Input:
            supply_.ReadInput();
            break;
        }
    });
}

} // namespace peer
