#include "bench/RulesRows.h"

#include "bench/Child.h"
#include "bench/PeerProcess.h"
#include "bench/Probe.h"
#include "bench/Targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr std::size_t FrameBytes = 124;
constexpr std::size_t TextAt = 4;
constexpr int RuleCount = 50;
constexpr int SettleMs = 300;                   // for the device to bind before requests go
constexpr std::int64_t StallNs = 1'000'000'000; // no answer for this long: the rest are lost
constexpr int EchoBatch = 64;

struct RulesLoad {
    std::string name;
    bool tcp = false;
    int clients = 1;
    int window = 1; // requests in flight per client, answers per second
};

// 49 rules that never hold for a request, each of another kind, then the one
// that answers: a regex with a capture, in the reply's text.
std::string RulesText() {
    std::string text;
    for (int k = 1; k < RuleCount; ++k) {
        const std::string n = std::to_string(k);
        text += "[[rule]]\n";
        switch (k % 4) {
        case 0:
            text += "text = \"NEVER " + n + "\"\n";
            break;
        case 1:
            text += "prefix = \"NO " + n + " \"\n";
            break;
        case 2:
            text += "contains = \"absent " + n + "\"\n";
            break;
        default:
            text += "opcode = 7\ncommand = " + std::to_string(k % 256) + "\n";
            break;
        }
        text += "reply = [{ text = \"rule " + n + "\" }]\n\n";
    }
    text += "[[rule]]\nregex = '^REQ (\\d+)$'\nreply = [{ text = \"ANS {1}\" }]\n";
    return text;
}

std::string Request(long long seq) {
    std::string frame(FrameBytes, '\0');
    frame[0] = 2;
    frame[1] = char(seq & 0xFF);
    frame[2] = char((seq >> 8) & 0xFF);
    frame[3] = 3;
    const std::string text = "REQ " + std::to_string(seq);
    frame.replace(TextAt, text.size(), text);
    return frame;
}

// The request an answer is for: "ANS n" from the device, "REQ n" from the
// echo; -1 for anything else.
long long AnsweredSeq(const char* frame, std::size_t size) {
    if (size != FrameBytes)
        return -1;
    const char* text = frame + TextAt;
    if (std::strncmp(text, "ANS ", 4) != 0 && std::strncmp(text, "REQ ", 4) != 0)
        return -1;
    char* end = nullptr;
    const long long seq = std::strtoll(text + 4, &end, 10);
    return end != text + 4 && *end == '\0' ? seq : -1;
}

struct Figures {
    bool ok = false;
    long long answered = 0;
    double perSecond = 0;
    double p50Us = 0;
    double p99Us = 0;
};

double Percentile(std::vector<double>& values, double p) {
    if (values.empty())
        return 0;
    const auto at = std::size_t(p * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(at), values.end());
    return values[at];
}

// `requests` requests to the port, spread over the clients in turn: with no
// rate, `window` of them in flight per client (a new one as each answer
// comes); with a rate, each at its time. Every answer is checked against its
// request.
Figures Exchange(const RulesLoad& load, int port, long long requests, double rate) {
    Figures f;
    std::vector<int> fds;
    std::vector<std::string> pending(std::size_t(load.clients));
    const sockaddr_in to{AF_INET, htons(std::uint16_t(port)), {htonl(INADDR_LOOPBACK)}, {}};
    for (int c = 0; c < load.clients; ++c) {
        const int fd = ::socket(AF_INET, load.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            std::fprintf(stderr, "%s: cannot connect to port %d\n", load.name.c_str(), port);
            for (const int open : fds)
                ::close(open);
            if (fd >= 0)
                ::close(fd);
            return f;
        }
        const int one = 1;
        if (load.tcp)
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds.push_back(fd);
    }
    std::vector<std::int64_t> sentNs(std::size_t(requests), 0);
    std::vector<char> answered(std::size_t(requests), 0);
    std::vector<double> latencies;
    latencies.reserve(std::size_t(requests));
    long long sent = 0, bad = 0;
    auto send = [&](int client) {
        const std::string frame = Request(sent);
        sentNs[std::size_t(sent)] = NowNs();
        ++sent;
        return ::send(fds[std::size_t(client)], frame.data(), frame.size(), MSG_NOSIGNAL) ==
               ssize_t(frame.size());
    };
    bool sendsFailed = false;
    const std::int64_t start = NowNs();
    if (rate <= 0) {
        for (int w = 0; w < load.window; ++w)
            for (int c = 0; c < load.clients && sent < requests; ++c)
                sendsFailed = !send(c) || sendsFailed;
    }
    std::int64_t lastAnswer = start;
    std::vector<pollfd> set;
    set.reserve(fds.size());
    for (const int fd : fds)
        set.push_back({fd, POLLIN, 0});
    std::vector<char> buffer(1 << 16);
    while (f.answered + bad < requests && NowNs() - lastAnswer < StallNs && !sendsFailed) {
        std::int64_t waitNs = 100'000'000;
        if (rate > 0) {
            const std::int64_t now = NowNs();
            while (sent < requests && start + std::int64_t(double(sent) * 1e9 / rate) <= now)
                sendsFailed = !send(int(sent % load.clients)) || sendsFailed;
            if (sent < requests)
                waitNs = std::max<std::int64_t>(0, start + std::int64_t(double(sent) * 1e9 / rate) -
                                                       NowNs());
        }
        const timespec limit{time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000)};
        if (::ppoll(set.data(), set.size(), &limit, nullptr) <= 0)
            continue;
        for (std::size_t c = 0; c < set.size(); ++c) {
            if (set[c].revents == 0)
                continue;
            for (;;) {
                const ssize_t n = ::recv(set[c].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0)
                    break;
                std::vector<std::string> frames;
                if (load.tcp) {
                    pending[c].append(buffer.data(), std::size_t(n));
                    std::size_t at = 0;
                    for (; pending[c].size() - at >= FrameBytes; at += FrameBytes)
                        frames.push_back(pending[c].substr(at, FrameBytes));
                    pending[c].erase(0, at);
                } else {
                    frames.emplace_back(buffer.data(), std::size_t(n));
                }
                const std::int64_t now = NowNs();
                for (const std::string& frame : frames) {
                    const long long seq = AnsweredSeq(frame.data(), frame.size());
                    if (seq < 0 || seq >= requests || answered[std::size_t(seq)] != 0) {
                        ++bad;
                        continue;
                    }
                    answered[std::size_t(seq)] = 1;
                    latencies.push_back(double(now - sentNs[std::size_t(seq)]) / 1e3);
                    ++f.answered;
                    lastAnswer = now;
                    if (rate <= 0 && sent < requests)
                        sendsFailed = !send(int(c)) || sendsFailed;
                }
            }
        }
    }
    for (const int fd : fds)
        ::close(fd);
    const double seconds = double(lastAnswer - start) / 1e9;
    f.perSecond = seconds > 0 ? double(f.answered) / seconds : 0;
    f.p50Us = Percentile(latencies, 0.50);
    f.p99Us = Percentile(latencies, 0.99);
    f.ok = !sendsFailed && bad == 0 && f.answered == requests;
    if (!f.ok)
        std::fprintf(stderr, "%s: %lld of %lld answered, %lld wrong%s\n", load.name.c_str(),
                     f.answered, requests, bad, sendsFailed ? ", a send failed" : "");
    return f;
}

struct Sizes {
    long long requests; // answers per second
    double seconds;     // the paced latency run
};

Sizes SizesOf(const std::string& mode) {
    if (mode == "--smoke")
        return {5'000, 0.2};
    if (mode == "--quick")
        return {100'000, 1};
    return {300'000, 3};
}

// One run of each measurement against the device or the echo, each started
// afresh; false when it could not start.
bool MeasureOnce(const RulesLoad& load, bool device, const std::string& rulesFile,
                 const Sizes& sizes, Figures& flood, Figures& paced) {
    const int port = FreeLoopbackPort(load.tcp);
    PeerProcess peer;
    Child echo;
    if (device) {
        if (!peer.Start({load.tcp ? "tcp-listen" : "udp-listen", "127.0.0.1", std::to_string(port),
                         "--rules", rulesFile, "-q"},
                        true))
            return false;
        usleep(SettleMs * 1000);
    } else {
        if (!echo.Start({"echo", load.tcp ? "tcp" : "udp", std::to_string(port)}) ||
            !echo.Await("ready", ProcessLimitMs))
            return false;
    }
    flood = Exchange(load, port, sizes.requests, 0);
    paced = Exchange(load, port,
                     std::max(1LL, static_cast<long long>(target::RulesPacedRate * sizes.seconds)),
                     target::RulesPacedRate);
    if (device) {
        peer.Stop();
        peer.Finish();
    }
    return true;
}

std::vector<RulesLoad> Loads() {
    return {{"rules udp 1 client", false, 1, 64},
            {"rules tcp 1 client", true, 1, 64},
            {"rules tcp 100 clients", true, 100, 4}};
}

} // namespace

int RunEcho(bool tcp, int port) {
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    const sockaddr_in address{AF_INET, htons(std::uint16_t(port)), {htonl(INADDR_LOOPBACK)}, {}};
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (tcp && ::listen(fd, 128) != 0))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    const int epoll = ::epoll_create1(0);
    epoll_event watch{EPOLLIN, {}};
    watch.data.fd = STDIN_FILENO;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &watch);
    watch.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch);
    // UDP: every datagram a batch brings goes back to its sender in one
    // sendmmsg. TCP: what a connection has is written back as it came.
    std::vector<char> buffers(std::size_t(EchoBatch) * 2048);
    mmsghdr messages[EchoBatch]{};
    iovec pieces[EchoBatch]{};
    sockaddr_in senders[EchoBatch]{};
    epoll_event ready[EchoBatch];
    for (;;) {
        const int n = ::epoll_wait(epoll, ready, EchoBatch, -1);
        for (int i = 0; i < n; ++i) {
            const int at = ready[i].data.fd;
            if (at == STDIN_FILENO)
                return 0; // the driver is done
            if (tcp && at == fd) {
                const int connection = ::accept(fd, nullptr, nullptr);
                ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                watch.data.fd = connection;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, connection, &watch);
            } else if (tcp) {
                const ssize_t got = ::recv(at, buffers.data(), buffers.size(), 0);
                if (got <= 0) {
                    ::close(at);
                    continue;
                }
                for (ssize_t put = 0; put < got;) {
                    const ssize_t m =
                        ::send(at, buffers.data() + put, std::size_t(got - put), MSG_NOSIGNAL);
                    if (m <= 0)
                        break;
                    put += m;
                }
            } else {
                for (int k = 0; k < EchoBatch; ++k) {
                    pieces[k] = {buffers.data() + std::size_t(k) * 2048, 2048};
                    messages[k].msg_hdr.msg_iov = &pieces[k];
                    messages[k].msg_hdr.msg_iovlen = 1;
                    messages[k].msg_hdr.msg_name = &senders[k];
                    messages[k].msg_hdr.msg_namelen = sizeof senders[k];
                }
                const int got = ::recvmmsg(fd, messages, EchoBatch, MSG_DONTWAIT, nullptr);
                for (int k = 0; k < got; ++k)
                    pieces[k].iov_len = messages[k].msg_len;
                if (got > 0)
                    ::sendmmsg(fd, messages, unsigned(got), 0);
            }
        }
    }
}

bool DriveRules(const std::string& mode, const std::string& only,
                std::vector<std::string>& targets) {
    std::vector<RulesLoad> loads = Loads();
    std::erase_if(loads,
                  [&](const RulesLoad& l) { return l.name.find(only) == std::string::npos; });
    if (loads.empty())
        return true;
    const std::filesystem::path rulesFile =
        std::filesystem::temp_directory_path() /
        ("wirelet-bench-rules-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(rulesFile) << RulesText();
    const Sizes sizes = SizesOf(mode);
    const int repeats = mode.empty() ? 3 : 1;
    bool allChecked = true;
    std::printf("\n%-22s %-13s %12s %10s %10s  %s\n", "load (rules device)", "path", "answers/s",
                "p50 us", "p99 us", "check");
    for (const RulesLoad& load : loads) {
        std::fprintf(stderr, "load: %s\n", load.name.c_str());
        // [0] the echo, [1] the device: each measured once per repeat, in turn.
        std::vector<double> rate[2], p50[2], p99[2];
        bool ok[2] = {true, true};
        for (int repeat = 0; repeat < repeats; ++repeat) {
            for (int side = 0; side < 2; ++side) {
                Figures flood, paced;
                const bool ran =
                    MeasureOnce(load, side == 1, rulesFile.string(), sizes, flood, paced);
                ok[side] = ok[side] && ran && flood.ok && paced.ok;
                rate[side].push_back(flood.perSecond);
                p50[side].push_back(paced.p50Us);
                p99[side].push_back(paced.p99Us);
            }
        }
        allChecked = allChecked && ok[0] && ok[1];
        const char* paths[2] = {"bare echo", "wirelet-peer"};
        for (int side = 0; side < 2; ++side)
            std::printf("%-22s %-13s %12.0f %10.1f %10.1f  %s\n",
                        side == 0 ? load.name.c_str() : "", paths[side], Median(rate[side]),
                        Median(p50[side]), Median(p99[side]), ok[side] ? "ok" : "BAD");
        const double ratio = Median(rate[0]) > 0 ? Median(rate[1]) / Median(rate[0]) : 0;
        std::printf("%-22s %-13s %11.2fx\n", "", "÷bare", ratio);
        targets.push_back(load.name + ": answers/s of 50 rules over the bare echo " +
                          target::AtLeast(ratio, target::RulesAnswerRatio, "%.2fx"));
        char rateText[32];
        std::snprintf(rateText, sizeof rateText, "%.0f", target::RulesPacedRate);
        targets.push_back(load.name + ": reply p99 at " + rateText + " requests/s " +
                          target::AtMost(Median(p99[1]) / 1e3, target::RulesP99Ms, "%.3f ms"));
    }
    std::filesystem::remove(rulesFile);
    std::fflush(stdout);
    return allChecked;
}

} // namespace bench
