#pragma once
// Measurement helpers shared by the receivers of the benchmark: counters of the
// receive calls made by the code under test, CPU time, resident memory, the
// kernel's drop counter of a UDP socket, and the one-line result record that a
// receiver process hands back to the driver.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Receives counted at the call. Frames are counted where the receiver under
// test takes them: for the window at its socket layer's recvfrom (what its
// handler is given), for a bare loop at its system calls (each message of a
// recvmmsg one frame). System calls (recv, recvfrom, recvmsg, recvmmsg) are
// counted in both. The benchmark links with --wrap for all of them, so the
// window's own read path is what is measured, whatever the layer does inside.
struct ReceiveCounters {
    std::uint64_t calls = 0;       // receive calls, failed ones included
    std::uint64_t positive = 0;    // calls that returned data (> 0)
    std::uint64_t bytes = 0;       // bytes returned in all
    std::uint64_t shortOnes = 0;   // positive calls with fewer than a frame's bytes
    std::uint64_t systemCalls = 0; // receive system calls, whoever made them
    std::int64_t firstNs = 0;      // monotonic time of the first receive system call that
    std::int64_t lastNs = 0;       // brought data, and of the last
};
ReceiveCounters Receives();
void ResetReceives();
// Counting is off until a load starts, so that set-up traffic is not counted.
void CountReceives(bool on);
// The window's process: frames are counted at the socket layer, not the kernel.
void CountAtLayer(bool on);
// The spread of the connections' completion: the latest last receive of a
// socket less the earliest, over every socket that received during the load.
std::int64_t CompletionSpreadNs();

std::int64_t NowNs(); // CLOCK_MONOTONIC
std::int64_t CpuNs(); // user + system time of this process
// The process's resource use at one moment: user time, and voluntary context
// switches (each one a sleep in the kernel: a wake-up when it ends).
struct Usage {
    std::int64_t userNs = 0;
    std::int64_t wakes = 0;
};
Usage UsageNow();
std::int64_t ResidentBytes();          // current RSS
std::int64_t UdpSocketDrops(int port); // "drops" of the UDP socket bound to port, -1 if none
int FindSocketFd(int port, int type);  // our own descriptor bound to port, -1 if none
int ReceiveBufferBytes(int fd);        // SO_RCVBUF as the kernel reports it

// The middle value (the upper of the two middle ones), 0 for none.
double Median(std::vector<double> values);

// A result record: "result key=value key=value ...", one line.
using Record = std::map<std::string, std::string>;
std::string FormatRecord(const Record& record);
Record ParseRecord(const std::string& line);

// Blocks for a line on fd (without the '\n'); false on timeout, end or error.
bool ReadLine(int fd, std::string& line, int timeoutMs);
// For a readable fd: reads once and returns every complete line so far; false
// at the end of the input.
bool ReadLines(int fd, std::vector<std::string>& lines);

} // namespace bench
