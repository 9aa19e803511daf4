#pragma once
// The rules device's rows of the benchmark: `wirelet-peer --rules` with a file
// of 50 rules (the one that answers last, a regex) beside a bare C echo loop
// (recvmmsg/sendmmsg; a drain-and-write loop over epoll for TCP), the same
// requests to both in the same run: answers per second with requests kept in
// flight, and the reply's latency at a paced 10,000 requests per second.

#include <string>
#include <vector>

namespace bench {

// Runs the rows of `mode` whose name contains `only`, prints their table and
// adds its target lines to `targets`; false when a run failed or an answer
// was missing or wrong.
bool DriveRules(const std::string& mode, const std::string& only,
                std::vector<std::string>& targets);

// The bare echo loop, a receiver process: "echo udp|tcp PORT". It prints
// "ready" once bound and ends when its standard input does.
int RunEcho(bool tcp, int port);

} // namespace bench
