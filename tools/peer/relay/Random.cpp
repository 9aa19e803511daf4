// The relay's generator and its per-flow seeds.
#include "tools/peer/relay/Random.h"

#include <limits>

namespace peer {

double Random::Uniform() {
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

std::uint64_t Random::Below(std::uint64_t n) {
    // Rejection keeps every value equally likely; at most a few draws.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    for (;;) {
        const std::uint64_t x = engine_();
        if (x < limit)
            return x % n;
    }
}

std::uint64_t FlowSeed(std::uint64_t seed, int flow, Direction direction) {
    // splitmix64 over the seed and the flow's own number.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (2 * static_cast<std::uint64_t>(flow) +
                                                      (direction == Direction::Down ? 1 : 0) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace peer
