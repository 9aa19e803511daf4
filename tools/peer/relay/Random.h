#pragma once
// The relay's seeded randomness: one generator whose sequence the standard
// fixes, and the seed each flow and direction draws from.

#include "tools/peer/relay/Direction.h"

#include <cstdint>
#include <random>

namespace peer {

// The generator every decision comes from: mt19937_64, whose sequence the
// standard fixes, with distributions of our own (the standard library's differ
// between implementations).
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    double Uniform(); // [0, 1)
    bool Chance(double p) { return p > 0 && Uniform() < p; }
    std::uint64_t Below(std::uint64_t n); // [0, n), n > 0

private:
    std::mt19937_64 engine_;
};

// A seed of its own for each flow and direction, so that a flow's faults do
// not depend on how its units interleave with other flows'.
std::uint64_t FlowSeed(std::uint64_t seed, int flow, Direction direction);

} // namespace peer
