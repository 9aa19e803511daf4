#pragma once
// What a receiver measures during one load, the same way for the window and for
// the baseline: driven by a 10 ms tick and by the driver's commands on stdin.

#include "bench/Probe.h"

#include <cstdint>
#include <string>

namespace bench {

inline constexpr int TickMs = 10;
// After the driver reports the load sent, a receiver that sees no new data for
// this long stops waiting.
inline constexpr std::int64_t QuietNs = 2'000'000'000;

enum class Proto { Udp, Tcp };

class LoadMeter {
public:
    LoadMeter(Proto proto, int port) : proto_(proto), port_(port) {}

    // A line from the driver: "go" starts the load (answered "started"),
    // "sent FRAMES BYTES" ends it.
    void Command(const std::string& line);
    // Called every TickMs; true once the load is over (all counted, or quiet).
    bool Tick();
    bool Running() const { return started_; }

    // The figures, with the receive counters taken over the load.
    Record Figures() const;

private:
    Proto proto_;
    int port_;
    bool started_ = false;
    bool sentKnown_ = false;
    std::uint64_t sentFrames_ = 0;
    std::uint64_t sentBytes_ = 0;
    std::int64_t startNs_ = 0;
    std::int64_t startCpuNs_ = 0;
    std::int64_t startRss_ = 0;
    std::int64_t startDrops_ = 0;
    std::int64_t drops_ = 0;
    std::int64_t lastTickNs_ = 0;
    std::int64_t maxLateNs_ = 0;
    std::uint64_t lastPositive_ = 0;
    std::int64_t lastProgressNs_ = 0;
    std::int64_t cpuAtLastNs_ = 0;
    Usage startUsage_{};
    Usage usageAtLast_{};
};

} // namespace bench
