#pragma once
// The relay's rows of the benchmark: wirelet-peer's own sender to its own
// listener on loopback, beside the same through `wirelet-peer relay` with no
// impairment, over UDP and TCP, in the same run.

#include <string>
#include <vector>

namespace bench {

// Runs the relay rows of `mode` (--quick, --smoke or the full set) whose name
// contains `only`, prints their table and adds its target lines to `targets`;
// false when a run failed or its frames did not arrive as sent.
bool DriveRelay(const std::string& mode, const std::string& only,
                std::vector<std::string>& targets);

} // namespace bench
