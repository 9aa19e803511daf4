// The relay's shared part: its records, its report and its loop.
#include "tools/peer/relay/RelayCore.h"

#include "tools/peer/relay/Record.h"
#include "tools/peer/relay/Relay.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace peer {

void Watches::WaitAndServe(std::optional<Clock::duration> bound) {
    if (Wait(fds_, bound) <= 0)
        return;
    for (std::size_t k = 0; k < fds_.size(); ++k) {
        if (fds_[k].revents != 0)
            serves_[k](fds_[k].revents);
    }
}

RelayCore::RelayCore(const Options& options, std::string program)
    : options_(options), relay_(options_.relay), program_(std::move(program)), start_(Clock::now()),
      lastActivity_(start_) {
    hold_.maxUnits = relay_.impair.maxHeld;
    hold_.maxBytes = relay_.impair.maxHeldBytes;
    if (relay_.seed) {
        seed_ = *relay_.seed;
    } else {
        std::random_device device;
        seed_ = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
}

void RelayCore::Note(const std::string& line) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str());
}

double RelayCore::Elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void RelayCore::Log(const ImpairEvent& event, Direction dir, int flow) {
    if (options_.json)
        log_ += EventJson(event, dir, flow, Elapsed());
}

void RelayCore::TakeEvents(Way& way, int flow) {
    if (!way.impairer)
        return;
    for (const ImpairEvent& event : way.impairer->TakeEvents())
        Log(event, way.dir, flow);
}

void RelayCore::LinkEvent(std::string_view event, std::optional<int> flow, std::string_view side,
                          std::string_view key, std::string_view text) {
    if (options_.json)
        log_ += LinkEventJson(event, flow, side, key, text, Elapsed());
}

void RelayCore::LogOut(Direction dir, int flow, long long seq, std::optional<std::uint16_t> index,
                       std::size_t size) {
    if (options_.json && relay_.logAll)
        log_ += OutJson(dir, flow, seq, index, size, Elapsed());
}

void RelayCore::FlushLog() {
    if (log_.empty())
        return;
    std::fwrite(log_.data(), 1, log_.size(), stdout);
    std::fflush(stdout);
    log_.clear();
}

Way RelayCore::MakeWay(Direction dir, int flow) {
    Way way;
    way.dir = dir;
    const bool needsRandom = relay_.impair.Active() || relay_.split || relay_.resetAfter;
    way.impaired = relay_.Impairs(dir) && needsRandom;
    if (way.impaired)
        way.impairer.emplace(relay_.impair, FlowSeed(seed_, flow, dir), &hold_);
    else if (relay_.logAll && options_.json)
        way.impairer.emplace(ImpairSettings{}, 0,
                             &hold_); // numbers the units, does nothing to them
    return way;
}

void RelayCore::Retire(const Way& up, const Way& down) {
    totalUp_ += up.Counts();
    totalDown_ += down.Counts();
}

void RelayCore::Unserved(Direction dir, long long units) {
    ImpairCounts& total = dir == Direction::Down ? totalDown_ : totalUp_;
    total.in += units;
    total.dropped += units;
}

void RelayCore::KeepWithinHold(Clock::time_point now) {
    if (hold_.Over())
        KeepWithin(hold_, Impairers(), now);
}

void RelayCore::WaysDue(const Way& up, const Way& down, std::optional<Clock::time_point>& wake,
                        Clock::time_point now) {
    for (const Way* way : {&up, &down}) {
        if (way->impairer) {
            if (const auto due = way->impairer->NextDue())
                Sooner(wake, std::max(*due, now));
        }
    }
}

void RelayCore::Report(bool asked) const {
    if (options_.quiet && !options_.stats && !asked)
        return;
    ImpairCounts up = totalUp_, down = totalDown_;
    OpenCounts(up, down);
    char line[256];
    std::snprintf(line, sizeof line,
                  "relayed %lld frames up and %lld down for %d clients in %.3f s, seed %llu",
                  up.out, down.out, flows_, Elapsed(), static_cast<unsigned long long>(seed_));
    Note(line);
    if (options_.stats || asked) {
        Note("up: " + CountsText(up));
        Note("down: " + CountsText(down));
    }
}

int RelayCore::Execute() {
    listenAddress_ = Resolve(options_.listenHost, options_.listenPort);
    destination_ = Resolve(options_.host, options_.port);
    InstallSignalHandlers();
    Open();
    const int status = Loop();
    FlushLog();
    Report(false);
    return status;
}

int RelayCore::Loop() {
    for (;;) {
        if (StopRequested()) {
            FlushLog();
            return ExitInterrupted;
        }
        if (TakeReportRequest())
            Report(true);
        const auto now = Clock::now();
        Pump(now);
        FlushLog();
        if (options_.timeout && Idle() && now - lastActivity_ >= Seconds(*options_.timeout))
            return ExitOk;
        std::optional<Clock::time_point> wake;
        if (options_.timeout)
            Sooner(wake, lastActivity_ + Seconds(*options_.timeout));
        Wakes(wake, now);
        Watches watches;
        Watch(watches);
        watches.WaitAndServe(WaitBound(wake, now));
    }
}

int RunRelay(const Options& options, const std::string& program) {
    std::unique_ptr<RelayCore> relay;
    try {
        relay = options.relay.tcp ? MakeTcpRelay(options, program) : MakeUdpRelay(options, program);
        return relay->Execute();
    } catch (const Failure& failure) {
        if (!failure.message.empty())
            std::fprintf(stderr, "%s: %s\n", program.c_str(), failure.message.c_str());
        if (relay)
            relay->Report(false);
        return failure.status;
    }
}

} // namespace peer
