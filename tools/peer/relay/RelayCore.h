#pragma once
// What the UDP and the TCP relay share: a flow's two directions and their
// impairment stages, the records and the report, and the loop that pumps,
// waits and ends; each transport fills in its sockets.

#include "tools/peer/EventLoop.h"
#include "tools/peer/PeerCore.h"
#include "tools/peer/Sockets.h"
#include "tools/peer/relay/Impairer.h"
#include "tools/peer/relay/RelayOptions.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

// Clients served at once, UDP and TCP alike.
constexpr std::size_t MaxClients = 1000;

// One direction of one flow: its impairer when something is done to it, or
// one that does nothing when each unit must be numbered for --log-all.
struct Way {
    Direction dir = Direction::Up;
    std::optional<Impairer> impairer;
    bool impaired = false; // the impairments, --split and --reset-after apply
    ImpairCounts plain;    // in and out of a way left alone; split and resets of any

    void CountIn(long long units) {
        if (!impairer)
            plain.in += units;
    }
    void CountOut(long long units) {
        if (impairer)
            impairer->CountOut(units);
        else
            plain.out += units;
    }
    ImpairCounts Counts() const {
        ImpairCounts counts = impairer ? impairer->Counts() : ImpairCounts{};
        counts += plain;
        return counts;
    }
    bool Holds() const { return impairer && !impairer->Empty(); }
};

// The descriptors one wait of the relay's loop watches, each with what
// serves it once it is ready.
class Watches {
public:
    using Server = std::function<void(short revents)>;
    void Add(int fd, short events, Server serve) {
        fds_.push_back({fd, events, 0});
        serves_.push_back(std::move(serve));
    }
    // Waits at most `bound` (none: no bound) and serves each descriptor that
    // became ready, in the order they were added.
    void WaitAndServe(std::optional<Clock::duration> bound);

private:
    std::vector<pollfd> fds_;
    std::vector<Server> serves_;
};

// The relay apart from its transport: each transport derives from it and
// fills in the hooks below; the loop, the records and the report are here.
class RelayCore {
public:
    RelayCore(const Options& options, std::string program);
    virtual ~RelayCore() = default;
    RelayCore(const RelayCore&) = delete;
    RelayCore& operator=(const RelayCore&) = delete;

    // Opens the transport's sockets and loops to the end: the exit status.
    int Execute();
    // The summary line on stderr (unless --quiet), and with --stats or when
    // `asked` (SIGUSR1) a line of counts per direction.
    void Report(bool asked) const;

protected:
    // The transport's part.
    virtual void Open() = 0;
    // Moves what is due at `now`: held units, rests, resets, flows that end.
    virtual void Pump(Clock::time_point now) = 0;
    // Nothing held or waiting to be written anywhere.
    virtual bool Idle() const = 0;
    // The transport's own wake times, beside the timeout's: the loop waits
    // to the nanosecond for the soonest, so that a delay is kept as drawn.
    virtual void Wakes(std::optional<Clock::time_point>& wake, Clock::time_point now) const = 0;
    // The sockets to wait for this turn, and how each is served.
    virtual void Watch(Watches& watches) = 0;
    // The counts of the flows still open, added to `up` and `down`.
    virtual void OpenCounts(ImpairCounts& up, ImpairCounts& down) const = 0;
    // The impairers of the flows still open, which share the relay's hold.
    virtual std::vector<Impairer*> Impairers() = 0;

    void Note(const std::string& line) const; // "program: line" on stderr
    double Elapsed() const;
    Way MakeWay(Direction dir, int flow);
    // The way's impairments since the last call, into the --json record.
    void TakeEvents(Way& way, int flow);
    void Log(const ImpairEvent& event, Direction dir, int flow);
    // A happening of the link itself (a connection or a client come or gone):
    // a --json record, beside the stderr line its caller writes; `key` and its
    // text are more of the record, when given.
    void LinkEvent(std::string_view event, std::optional<int> flow, std::string_view side,
                   std::string_view key = {}, std::string_view text = {});
    // --log-all: the unit of `seq` has been written in full.
    void LogOut(Direction dir, int flow, long long seq, std::optional<std::uint16_t> index,
                std::size_t size);
    void FlushLog();
    // A flow gone: its counts stay in the report.
    void Retire(const Way& up, const Way& down);
    // Units the relay read and could not pass on to any flow, counted in
    // and dropped in the report.
    void Unserved(Direction dir, long long units);
    // Past --max-held or the byte bound, relay-wide: the units due soonest,
    // of any flow, go early.
    void KeepWithinHold(Clock::time_point now);
    // Whether the relay-wide hold is at its bound.
    bool HoldFull() const { return hold_.Full(); }

    // A unit of `way` into its impairer, and out again to `write` as it may
    // go now; a way left alone passes it at once, counted in.
    template <typename Write> void UnitIn(Way& way, std::string unit, Write&& write) {
        if (!way.impairer) {
            way.CountIn(1);
            write(Impairer::Unit{std::move(unit), -1});
            return;
        }
        const auto now = Clock::now();
        way.impairer->Push(std::move(unit), now);
        KeepWithinHold(now);
        DrainDue(way, now, write);
    }
    // The units of `way` due at `now`, to `write` in the order they go.
    template <typename Write> static void DrainDue(Way& way, Clock::time_point now, Write&& write) {
        if (!way.impairer)
            return;
        while (auto out = way.impairer->Pop(now))
            write(std::move(*out));
    }
    // The impairers' next due times, never before `now`.
    static void WaysDue(const Way& up, const Way& down, std::optional<Clock::time_point>& wake,
                        Clock::time_point now);

    Options options_;
    const RelaySettings& relay_;
    std::string program_;
    std::uint64_t seed_ = 0;
    sockaddr_in listenAddress_{};
    sockaddr_in destination_{};
    Fd listener_;
    Clock::time_point start_;
    Clock::time_point lastActivity_;
    int flows_ = 0; // flows begun, numbered from 1

private:
    int Loop();

    std::string log_;
    ImpairCounts totalUp_, totalDown_; // of the flows gone
    HoldBudget hold_;                  // every flow's impairers together
};

// The transports, each in a file of its own.
std::unique_ptr<RelayCore> MakeUdpRelay(const Options& options, std::string program);
std::unique_ptr<RelayCore> MakeTcpRelay(const Options& options, std::string program);

} // namespace peer
