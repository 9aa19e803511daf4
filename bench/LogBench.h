#pragma once
// The receive log's own rows of the benchmark: the log at a number of lines
// against the store it had before, each in a process of its own.

#include <cstdint>
#include <string>

namespace bench {

// The child: `wirelet-bench log window|baseline|queries LINES`, one result
// record. "queries": what single accessibility queries and a whole range's
// extents cost the shown log.
int RunLogBench(int argc, char** argv, const std::string& kind, std::int64_t lines);

// The driver: runs the log rows of `mode` (--quick, --smoke or the full set)
// whose name contains `only`, prints their table; false when a run failed or
// a log check did not pass.
bool DriveLog(const std::string& mode, const std::string& only);

} // namespace bench
