// The loop's shared parts: wake times, the wait, timers, accepting, signals.

#include "tools/peer/EventLoop.h"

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
volatile std::sig_atomic_t reloadSignal = 0;
sigset_t waitMask; // the mask during waits: the handled signals let through

extern "C" void OnStopSignal(int signal) {
    stopSignal = signal;
}
extern "C" void OnReportSignal(int) {
    reportSignal = 1;
}
extern "C" void OnReloadSignal(int) {
    reloadSignal = 1;
}

// ppoll lets the signals through only when it has to wait: with a descriptor
// ready on entry (standard input that never ends, a flood of datagrams) it
// returns at once, the old mask back, and the signal stays pending for good.
// Such a pending signal is taken here, as its handler would have.
void TakePendingSignals() {
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return;
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) {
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
        else if (taken == SIGHUP)
            OnReloadSignal(taken);
        else
            OnStopSignal(taken);
    }
}
} // namespace

void Sooner(std::optional<Clock::time_point>& wake, Clock::time_point t) {
    wake = wake ? std::min(*wake, t) : t;
}

std::optional<Clock::duration> WaitBound(std::optional<Clock::time_point> wake,
                                         Clock::time_point now) {
    if (!wake)
        return std::nullopt;
    // Compared before subtracting: a wake time near the clock's end must not
    // overflow the difference.
    if (*wake <= now)
        return Clock::duration::zero();
    if (*wake - now >= MaxWait)
        return MaxWait;
    return *wake - now;
}

void InstallSignalHandlers(bool reloads) {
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
    if (reloads) {
        struct sigaction reload {};
        reload.sa_handler = OnReloadSignal;
        sigemptyset(&reload.sa_mask);
        ::sigaction(SIGHUP, &reload, nullptr);
        sigaddset(&handled, SIGHUP);
    }
    ::sigprocmask(SIG_BLOCK, &handled, &waitMask);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) {
        if (sigismember(&handled, signal) == 1)
            sigdelset(&waitMask, signal);
    }
}

bool StopRequested() {
    return stopSignal != 0;
}

bool TakeReloadRequest() {
    if (!reloadSignal)
        return false;
    reloadSignal = 0;
    return true;
}

bool TakeReportRequest() {
    if (!reportSignal)
        return false;
    reportSignal = 0;
    return true;
}

int Wait(std::vector<pollfd>& fds, std::optional<Clock::duration> bound) {
    timespec limit{};
    if (bound) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::clamp<Clock::duration>(*bound, Clock::duration::zero(), MaxWait))
                            .count();
        limit = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    const int ready = ::ppoll(fds.data(), fds.size(), bound ? &limit : nullptr, &waitMask);
    if (ready > 0)
        TakePendingSignals();
    return ready < 0 ? 0 : ready;
}

// ---- Timers ----------------------------------------------------------------

Timers::Id Timers::Add(Owner owner, Clock::time_point when, Action action,
                       std::optional<Clock::duration> period) {
    const Id id = nextId_++;
    const Clock::duration every =
        period && *period > Clock::duration::zero() ? *period : Clock::duration::zero();
    byTime_.emplace(Key{when, id}, Timer{owner, when, every, std::move(action)});
    whenOf_.emplace(id, when);
    return id;
}

void Timers::Cancel(Id id) {
    const auto found = whenOf_.find(id);
    if (found == whenOf_.end())
        return;
    byTime_.erase(Key{found->second, id});
    whenOf_.erase(found);
}

std::size_t Timers::CancelOwner(Owner owner) {
    std::size_t cancelled = 0;
    for (auto it = byTime_.begin(); it != byTime_.end();) {
        if (it->second.owner == owner) {
            whenOf_.erase(it->first.second);
            it = byTime_.erase(it);
            ++cancelled;
        } else {
            ++it;
        }
    }
    return cancelled;
}

std::optional<Clock::time_point> Timers::Next() const {
    if (byTime_.empty())
        return std::nullopt;
    return byTime_.begin()->first.first;
}

std::size_t Timers::Count(Owner owner) const {
    return static_cast<std::size_t>(
        std::count_if(byTime_.begin(), byTime_.end(),
                      [&](const auto& entry) { return entry.second.owner == owner; }));
}

int Timers::Fire(Clock::time_point now) {
    // Only what was due on entry: a periodic timer's next time, or a timer an
    // action adds, waits for the next call even when it is due already.
    std::vector<Key> due;
    for (auto it = byTime_.begin(); it != byTime_.end() && it->first.first <= now; ++it)
        due.push_back(it->first);
    int fired = 0;
    for (const Key& key : due) {
        const auto found = byTime_.find(key);
        if (found == byTime_.end())
            continue; // cancelled by an action that ran before it
        Timer timer = std::move(found->second);
        byTime_.erase(found);
        whenOf_.erase(key.second);
        Action action = timer.action; // a copy: the action may cancel its own timer
        if (timer.period > Clock::duration::zero()) {
            const auto behind = (now - timer.when) / timer.period; // whole periods missed
            timer.when += timer.period * (behind + 1);
            whenOf_.emplace(key.second, timer.when);
            byTime_.emplace(Key{timer.when, key.second}, std::move(timer));
        }
        action();
        ++fired;
    }
    return fired;
}

// ---- Accepting -------------------------------------------------------------

bool Acceptor::Listening(Clock::time_point now) {
    if (resume_ && now >= *resume_)
        resume_.reset();
    return !resume_;
}

void Acceptor::AcceptAll(const Fd& listener, const Accepted& accepted) {
    for (int budget = AcceptBudget; budget > 0; --budget) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Fd fd(::accept4(listener.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!outOfDescriptors_)
                    note_(std::string("cannot accept: ") + std::strerror(errno) +
                          "; trying again every " + std::to_string(AcceptRetryDelay.count()) +
                          " ms");
                outOfDescriptors_ = true;
                resume_ = Clock::now() + AcceptRetryDelay;
            }
            return; // nothing pending (EAGAIN), or paused
        }
        if (!accepted(std::move(fd), peer))
            return; // still out of descriptors, it may be, for what it opens next
        outOfDescriptors_ = false;
    }
}

} // namespace peer
