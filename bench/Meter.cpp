/*
 * Turns driver commands, ticks and the process-wide receive counters of Probe into the figures of
 * one load. The first "go" stores the starting values, Tick refreshes the values at the latest
 * progress and decides when the load is over, and Figures reports the differences. Figures belongs
 * after Tick has returned true, when counting is off and the totals stand still.
 */
#include "bench/Meter.h"

#include <cstdio>
#include <sstream>

namespace bench {

void LoadMeter::Command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "go" && !started_) {
        started_ = true;
        if (proto_ == Proto::Udp)
            startDrops_ = UdpSocketDrops(port_);
        startRss_ = ResidentBytes();
        ResetReceives();
        CountReceives(true);
        // All three times start equal, so the first Tick measures its lateness and the quiet time
        // from here and not from zero.
        startNs_ = lastTickNs_ = lastProgressNs_ = NowNs();
        startCpuNs_ = cpuAtLastNs_ = CpuNs();
        startUsage_ = usageAtLast_ = UsageNow();
        // The driver sends nothing before this, so no frame is missed.
        std::printf("started\n");
        std::fflush(stdout);
    } else if (verb == "sent") {
        words >> sentFrames_ >> sentBytes_;
        sentKnown_ = true;
    }
}

bool LoadMeter::Tick() {
    if (!started_)
        return false;
    const std::int64_t now = NowNs();
    // A tick 13 ms after the last one is 3 ms late; an early tick gives a negative value, which
    // the maximum discards.
    maxLateNs_ = std::max(maxLateNs_, now - lastTickNs_ - std::int64_t{TickMs} * 1'000'000);
    lastTickNs_ = now;
    const ReceiveCounters counted = Receives();
    if (counted.positive != lastPositive_) {
        lastPositive_ = counted.positive;
        lastProgressNs_ = now;
        // Taken only on progress, so CPU time spent waiting after the last data stays out of the
        // figures.
        cpuAtLastNs_ = CpuNs();
        usageAtLast_ = UsageNow();
    }
    if (!sentKnown_)
        return false;
    bool complete = false;
    if (proto_ == Proto::Udp) {
        // With no socket found both readings are -1 and cancel to 0. The clamp below keeps a
        // negative difference from wrapping when cast to unsigned: 990 received and 10 dropped
        // complete 1000 sent.
        drops_ = UdpSocketDrops(port_) - startDrops_;
        complete =
            counted.positive + static_cast<std::uint64_t>(std::max<std::int64_t>(drops_, 0)) >=
            sentFrames_;
    } else {
        complete = counted.bytes >= sentBytes_;
    }
    if (complete || now - lastProgressNs_ > QuietNs) {
        CountReceives(false);
        return true;
    }
    return false;
}

Record LoadMeter::Figures() const {
    const ReceiveCounters counted = Receives();
    Record r;
    r["sent_frames"] = std::to_string(sentFrames_);
    r["sent_bytes"] = std::to_string(sentBytes_);
    r["receives"] = std::to_string(counted.calls);
    r["positive"] = std::to_string(counted.positive);
    r["bytes"] = std::to_string(counted.bytes);
    r["short"] = std::to_string(counted.shortOnes);
    r["syscalls"] = std::to_string(counted.systemCalls);
    r["spread_ns"] = std::to_string(CompletionSpreadNs());
    r["drops"] = std::to_string(proto_ == Proto::Udp ? drops_ : 0);
    // Ends at the last receive that brought data, not at the tick that noticed the end.
    r["duration_ns"] = std::to_string(counted.positive ? counted.lastNs - startNs_ : 0);
    r["cpu_ns"] = std::to_string(cpuAtLastNs_ - startCpuNs_);
    r["user_ns"] = std::to_string(usageAtLast_.userNs - startUsage_.userNs);
    r["wakes"] = std::to_string(usageAtLast_.wakes - startUsage_.wakes);
    r["rss_growth"] = std::to_string(ResidentBytes() - startRss_);
    r["max_stall_ns"] = std::to_string(std::max<std::int64_t>(maxLateNs_, 0));
    return r;
}

} // namespace bench
