#pragma once
// The parts of wirelet-peer's one poll() loop that every role and the relay
// share: wake times, the bounded wait, timers kept per owner, accepting with a
// back-off, and the signals that stop a run or ask for its counts.

#include "tools/peer/Sockets.h"

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peer {

// The longest one wait lasts: a wake time further off (a --timeout of years)
// is met by waiting again, and no conversion of it can overflow.
inline constexpr std::chrono::hours MaxWait{24};

// Out of descriptors, a failed accept leaves the connection pending and the
// listener readable; polling it would wake at once, again and again, so
// accepting pauses this long instead (as the window's socket layer does).
inline constexpr std::chrono::milliseconds AcceptRetryDelay{100};
// Connections one turn of the loop accepts before it serves the others.
inline constexpr int AcceptBudget = 64;

// Makes `wake` the earlier of itself and `t` (`t` when there is none yet).
void Sooner(std::optional<Clock::time_point>& wake, Clock::time_point t);

// How long to wait from `now` for `wake`: none (no bound) without a wake
// time, otherwise held to [0, MaxWait].
std::optional<Clock::duration> WaitBound(std::optional<Clock::time_point> wake,
                                         Clock::time_point now);

// SIGINT and SIGTERM ask the run to stop, SIGUSR1 for a report of its counts,
// and with `reloads` SIGHUP to read its rules file again (otherwise SIGHUP
// keeps its default and ends the process). They stay blocked except inside
// Wait, so one that comes between the loop's check and its wait still ends
// that wait at once; Wait takes one that came while descriptors were ready
// as well.
void InstallSignalHandlers(bool reloads = false);
bool StopRequested();
bool TakeReportRequest();
bool TakeReloadRequest();

// poll() for at most `bound` (none: no bound), the signals above let through;
// the number of ready descriptors, 0 when the time ran out or a signal came.
int Wait(std::vector<pollfd>& fds, std::optional<Clock::duration> bound);

// One wait's descriptors, each with what its caller knows it by (a kind and
// an index, say: never a pointer into a container that serving may grow).
template <class Source> class PollSet {
public:
    void Add(int fd, short events, Source source) {
        fds_.push_back({fd, events, 0});
        sources_.push_back(std::move(source));
    }
    bool Empty() const { return fds_.empty(); }

    // Waits as Wait does: whether any descriptor has something.
    bool Wait(std::optional<Clock::duration> bound) { return peer::Wait(fds_, bound) > 0; }
    // Hands each descriptor that has something after the wait to `ready`
    // (its source, its revents), in the order they were added.
    template <class Ready> void Serve(Ready&& ready) const {
        for (std::size_t k = 0; k < fds_.size(); ++k) {
            if (fds_[k].revents != 0)
                ready(sources_[k], fds_[k].revents);
        }
    }

private:
    std::vector<pollfd> fds_;
    std::vector<Source> sources_;
};

// Wake times that belong to an owner (a connection, say): a delayed reply
// fires once, a periodic one again every period, and all of an owner's go at
// once when it closes. Fire runs each due action in order of its time (ties
// in order of adding); an action may add and cancel timers, its own included.
class Timers {
public:
    using Owner = std::uint64_t;
    using Id = std::uint64_t;
    using Action = std::function<void()>;

    // `action` at `when`, and with a period again every `period` after that
    // (a period of zero or less is none). Ids are never reused.
    Id Add(Owner owner, Clock::time_point when, Action action,
           std::optional<Clock::duration> period = std::nullopt);
    // Harmless for an id that fired (once) or was cancelled already.
    void Cancel(Id id);
    // All of an owner's timers: how many there were (replies that will not go).
    std::size_t CancelOwner(Owner owner);

    // The earliest wake time held, none when no timer is.
    std::optional<Clock::time_point> Next() const;
    // Runs every action due at `now`; a periodic timer that fell behind fires
    // once and goes on at its next period after `now`, so it never floods.
    // How many actions ran.
    int Fire(Clock::time_point now);
    bool Empty() const { return byTime_.empty(); }
    std::size_t Count(Owner owner) const;

private:
    struct Timer {
        Owner owner;
        Clock::time_point when;
        Clock::duration period;
        Action action;
    };
    using Key = std::pair<Clock::time_point, Id>;
    std::map<Key, Timer> byTime_;
    std::map<Id, Clock::time_point> whenOf_;
    Id nextId_ = 1;
};

// Accepting on one listener, with the pause above when the process is out of
// descriptors or memory (told once, until an accept succeeds again).
class Acceptor {
public:
    using Note = std::function<void(const std::string&)>;
    // Handed each accepted connection (non-blocking, close-on-exec); false to
    // end this turn's accepting early, when what it needs to serve one could
    // not be had (the out-of-descriptors notice is not cleared then).
    using Accepted = std::function<bool(Fd, const sockaddr_in&)>;

    explicit Acceptor(Note note) : note_(std::move(note)) {}

    // Whether to poll the listener now: not while paused. Clears a pause
    // that is over.
    bool Listening(Clock::time_point now);
    // When a pause ends, for the loop's wake time.
    std::optional<Clock::time_point> ResumeAt() const { return resume_; }
    // Accepts what is pending, at most AcceptBudget connections.
    void AcceptAll(const Fd& listener, const Accepted& accepted);

private:
    Note note_;
    std::optional<Clock::time_point> resume_;
    bool outOfDescriptors_ = false;
};

} // namespace peer
