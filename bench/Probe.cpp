/*
 * Counts what a receiver takes from its sockets, by standing between the program and the receive
 * calls, and reads the process's own costs from the kernel. The linker sends each receive call to
 * a wrapper at the end, which makes the real call and passes its result to the counters; these
 * change while counting is switched on. Frames are counted either at the system call or at the
 * socket layer, never at both. The counters have no lock, so the receiving and the reading of them
 * belong in one thread. The rest carries lines and key=value records between driver and child.
 */
#include "bench/Probe.h"

#include "net/DataFrame.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace bench {

namespace {
ReceiveCounters counters;
bool counting = false;
bool atLayer = false;
// The last positive receive system call of each descriptor.
std::unordered_map<std::uint64_t, std::int64_t> lastOfSocket;

// Frames are counted at the call that hands them out (a system call, or the
// window's layer); the clock is read once a receive system call that brought
// something, for every receiver alike: a clock read per frame would cost the
// window (one call a frame) tens of ns a frame that a stream drain loop (one
// call a 64 KiB) never pays.
void Count(ssize_t result) {
    // One call handed out at most one piece of data. A result of 0 or below still counts as a call
    // but brings no bytes, so `calls` less `positive` is the number of fruitless calls.
    if (!counting)
        return;
    ++counters.calls;
    if (result <= 0)
        return;
    ++counters.positive;
    counters.bytes += static_cast<std::uint64_t>(result);
    if (static_cast<std::size_t>(result) < wirelet::FrameSize)
        ++counters.shortOnes;
}

// A firstNs of 0 means no data yet. The map is keyed by descriptor number, so a descriptor closed
// and reused between resets overwrites the earlier socket's time.
void Stamp(int fd) {
    const std::int64_t now = NowNs();
    if (counters.firstNs == 0)
        counters.firstNs = now;
    counters.lastNs = now;
    lastOfSocket[static_cast<std::uint64_t>(fd)] = now;
}

// A system call's result, counted as frames unless the layer counts them.
void CountSystemCall(int fd, ssize_t result) {
    // With `atLayer` set, a system call adds to systemCalls and the times alone; its frames are
    // counted when the layer hands them out. Counting them here as well would double them.
    if (!counting)
        return;
    ++counters.systemCalls;
    if (result > 0)
        Stamp(fd);
    if (!atLayer)
        Count(result);
}
} // namespace

ReceiveCounters Receives() {
    return counters;
}
// Clears the figures but leaves `counting` and `atLayer` as they were set.
void ResetReceives() {
    counters = {};
    lastOfSocket.clear();
}
void CountReceives(bool on) {
    counting = on;
}
void CountAtLayer(bool on) {
    atLayer = on;
}
// How far apart the sockets finished: last data at 100, 140 and 125 ms gives 40 ms. One socket
// gives 0, as does none.
std::int64_t CompletionSpreadNs() {
    if (lastOfSocket.empty())
        return 0;
    const auto [low, high] =
        std::minmax_element(lastOfSocket.begin(), lastOfSocket.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; });
    return high->second - low->second;
}

std::int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// User and system time of all threads of the process together.
std::int64_t CpuNs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ns = [](const timeval& v) {
        return std::int64_t{v.tv_sec} * 1'000'000'000 + std::int64_t{v.tv_usec} * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

Usage UsageNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {std::int64_t{usage.ru_utime.tv_sec} * 1'000'000'000 +
                std::int64_t{usage.ru_utime.tv_usec} * 1000,
            std::int64_t{usage.ru_nvcsw}};
}

// The second field of statm is the resident size in pages: 5,000 pages of 4,096 bytes are
// 20,480,000 bytes. If the file cannot be read the result is 0.
std::int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return std::int64_t{resident} * sysconf(_SC_PAGESIZE);
}

// The port stands in hexadecimal after the colon of the local address, so 1F90 matches port 8080.
// The first socket on the port is taken; -1 means there is none, as distinct from 0 drops.
std::int64_t UdpSocketDrops(int port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // header
    while (std::getline(table, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::string sl, local, field;
        fields >> sl >> local;
        const auto colon = local.find(':');
        if (colon == std::string::npos ||
            std::strtol(local.c_str() + colon + 1, nullptr, 16) != port)
            continue;
        std::string last;
        while (fields >> field)
            last = field;
        return std::strtoll(last.c_str(), nullptr, 10);
    }
    return -1;
}

int FindSocketFd(int port, int type) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Passes over "." and "..", which are not numbers, and the descriptor opendir itself
        // holds.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir))
            continue;
        struct stat info {};
        if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        int socketType = 0;
        socklen_t typeLength = sizeof socketType;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // The type has to match as well as the port, since a TCP and a UDP socket may share a port
        // number.
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &socketType, &typeLength) != 0 ||
            socketType != type ||
            getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) !=
                0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port)
            continue;
        found = static_cast<int>(fd);
        break;
    }
    closedir(dir);
    return found;
}

// Linux reports twice the size that was set, the other half being for its own bookkeeping: a
// granted request of 4 MiB reads back as 8 MiB.
int ReceiveBufferBytes(int fd) {
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0)
        return -1;
    return bytes;
}

// ParseRecord splits at white space and at the first '=', so neither keys nor values may contain a
// space, and a key no '='. A value may contain one.
std::string FormatRecord(const Record& record) {
    std::string line = "result";
    for (const auto& [key, value] : record)
        line.append(" ").append(key).append("=").append(value);
    return line;
}

Record ParseRecord(const std::string& line) {
    Record record;
    std::istringstream words(line);
    std::string word;
    words >> word; // "result"
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos)
            record[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return record;
}

namespace {
// What has been read but not yet taken as a line, by descriptor. ReadLine and ReadLines share it,
// so they may be mixed on one descriptor without losing the start of a line.
std::map<int, std::string> pendingInput;

bool TakeLine(std::string& buffer, std::string& line) {
    const auto newline = buffer.find('\n');
    if (newline == std::string::npos)
        return false;
    line = buffer.substr(0, newline);
    buffer.erase(0, newline + 1);
    return true;
}

// One read of what is there; false at the end of the input or on an error.
bool ReadSome(int fd) {
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    pendingInput[fd].append(chunk, static_cast<std::size_t>(n));
    return true;
}
} // namespace

// The deadline is fixed at entry, so input that trickles in without a newline does not prolong the
// wait. A line already buffered is returned even with a timeout of 0. False stands for a timeout
// and for the end of the input alike.
bool ReadLine(int fd, std::string& line, int timeoutMs) {
    const std::int64_t deadline = NowNs() + std::int64_t{timeoutMs} * 1'000'000;
    for (;;) {
        if (TakeLine(pendingInput[fd], line))
            return true;
        const std::int64_t left = (deadline - NowNs()) / 1'000'000;
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0 && !ReadSome(fd))
            return false;
    }
}

// Makes a single read, which blocks if nothing is there, so it is meant to follow a readiness
// notice. All complete lines must be taken, because buffered ones would not make the descriptor
// readable again. Lines are appended even when the result is false.
bool ReadLines(int fd, std::vector<std::string>& lines) {
    const bool open = ReadSome(fd);
    std::string line;
    while (TakeLine(pendingInput[fd], line))
        lines.push_back(line);
    return open;
}

// For an even number of values the upper of the two middle ones: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace bench

// The linker sends every call of these from the objects of this executable
// (the net library included) here: -Wl,--wrap for recv, recvfrom, recvmsg,
// recvmmsg and the socket layer's wsock::recvfrom.
// NOLINTBEGIN(bugprone-reserved-identifier): --wrap fixes the __real_/__wrap_ names
extern "C" {
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
ssize_t __real_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                        socklen_t* fromLength);
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);
int __real_recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout);
// The mangled name encodes the parameter types of wsock::recvfrom; if that signature changes, this
// name and the linker option must change with it.
int __real__ZN5wsock8recvfromEmPviiP11sockaddr_inPi(std::uintptr_t s, void* buffer, int length,
                                                    int flags, sockaddr_in* from, int* fromLength);

ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
    const ssize_t result = __real_recv(fd, buffer, length, flags);
    // Peeked data stays in the queue and is counted by the call that removes it. On a failed call
    // the counting makes no library call, so the caller still finds the errno of the real one.
    if ((flags & MSG_PEEK) == 0)
        bench::CountSystemCall(fd, result);
    return result;
}
ssize_t __wrap_recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                        socklen_t* fromLength) {
    const ssize_t result = __real_recvfrom(fd, buffer, length, flags, from, fromLength);
    if ((flags & MSG_PEEK) == 0)
        bench::CountSystemCall(fd, result);
    return result;
}
ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags) {
    const ssize_t result = __real_recvmsg(fd, message, flags);
    if ((flags & MSG_PEEK) == 0)
        bench::CountSystemCall(fd, result);
    return result;
}
// The result is a number of messages, not of bytes, so it cannot go through CountSystemCall. Three
// messages add 1 to systemCalls and 3 to calls, each with its own length; a failure adds 1 to
// both.
int __wrap_recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
    const int result = __real_recvmmsg(fd, messages, count, flags, timeout);
    if (!bench::counting)
        return result;
    ++bench::counters.systemCalls;
    if (result > 0)
        bench::Stamp(fd);
    if (bench::atLayer)
        return result;
    if (result < 0)
        bench::Count(-1);
    for (int i = 0; i < result; ++i)
        bench::Count(messages[i].msg_len);
    return result;
}
// What the window's handler is given: one frame per call.
int __wrap__ZN5wsock8recvfromEmPviiP11sockaddr_inPi(std::uintptr_t s, void* buffer, int length,
                                                    int flags, sockaddr_in* from, int* fromLength) {
    const int result =
        __real__ZN5wsock8recvfromEmPviiP11sockaddr_inPi(s, buffer, length, flags, from, fromLength);
    // Adds nothing to systemCalls: any system call beneath the layer passes through its own
    // wrapper above.
    if (bench::atLayer && (flags & MSG_PEEK) == 0)
        bench::Count(result);
    return result;
}
}
// NOLINTEND(bugprone-reserved-identifier)
