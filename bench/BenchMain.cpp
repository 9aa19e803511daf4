// wirelet-bench: the window against a bare receiver, on the same loads, in one
// run. Without arguments it runs the full set and prints one table.
//
//   wirelet-bench [--quick | --smoke] [--load NAME-PART]   the driver (and the
//                                            senders); --load runs the loads whose
//                                            name contains NAME-PART
//   wirelet-bench receive KIND PROTO PORT [RCVBUF]   a receiver process: KIND
//                                            window, or a bare loop: one, drain, mmsg
//   wirelet-bench echo udp|tcp PORT          the bare echo loop the rules
//                                            device is measured beside
//
// WIRELET_BENCH_RECEIVER_CPUS (a taskset list) pins every receiver process;
// bench/run.sh pins the driver, which sends, with WIRELET_BENCH_SENDER_CPUS.
//   wirelet-bench stalled PORT FRAMES        the window sending to a peer that
//                                            does not read
//   wirelet-bench startup window|bare        start-up to the first paint
//   wirelet-bench paint-probe window|label PORT   a frame's send to pixels under X
//   wirelet-bench label-window               a label and a field in the window's
//                                            fonts (the bare side of start-up
//                                            under X, XcbStartup.cpp)
//   wirelet-bench log window|baseline LINES  the receive log at LINES lines

#include "bench/Child.h"
#include "bench/LogBench.h"
#include "bench/PaintLatency.h"
#include "bench/Receivers.h"
#include "bench/RelayRows.h"
#include "bench/RulesRows.h"
#include "bench/Senders.h"
#include "bench/Targets.h"
#include "bench/XcbStartup.h"
#include "net/DataFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

namespace {
constexpr int ReadyTimeoutMs = 15'000;
constexpr int AcceptTimeoutMs = 5'000;
constexpr int ResultSlackMs = 60'000;
constexpr int StartupRuns = 5;
constexpr int XcbStartupRuns = 3;
constexpr int XcbStartupWarmups = 1;

struct Load {
    std::string name;
    Proto proto = Proto::Udp;
    std::uint64_t frames = 0;             // UDP: frames; TCP: frames per client
    double rate = 0;                      // UDP frames per second from one sender, 0 for full speed
    int clients = 0;                      // TCP: clients connecting at once
    int senders = 1;                      // UDP at full speed: sending threads
    std::vector<std::string> bare{"one"}; // the bare receivers beside the window
    std::size_t maxPiece =
        0; // TCP: one client writing its stream in pieces of 1 to this many bytes
    std::uint32_t perWrite = 1; // TCP at full speed: frames a client writes at once
};

// TCP clients write this many frames at once at full speed: a device's burst
// as one write, the read side's cost per frame rather than per system call.
constexpr std::uint32_t FramesPerWrite = 512;

// The pieces a stream load is written in: any size up to a few frames'
// worth, so that the pieces cut frames at every offset.
constexpr std::size_t StreamPieceMax = 3000;

struct Run {
    std::string kind;
    Record figures; // empty when the run failed
};

// A bare receiver named KIND-def runs KIND with the kernel's default receive
// buffer rather than the window's: what the larger buffer buys.
constexpr std::string_view DefaultBuffer = "-def";
bool WithDefaultBuffer(const std::string& kind) {
    return kind.size() > DefaultBuffer.size() && kind.ends_with(DefaultBuffer);
}

Record Measure(const Load& load, const std::string& kind, int receiveBuffer) {
    const bool tcp = load.proto == Proto::Tcp;
    const int port = FreeLoopbackPort(load.proto == Proto::Tcp);
    Child receiver;
    const std::string loop =
        WithDefaultBuffer(kind) ? kind.substr(0, kind.size() - DefaultBuffer.size()) : kind;
    if (!receiver.Start({"receive", loop, tcp ? "tcp" : "udp", std::to_string(port),
                         std::to_string(receiveBuffer)}) ||
        !receiver.Await("ready", ReadyTimeoutMs)) {
        std::fprintf(stderr, "%s: %s receiver did not start\n", load.name.c_str(), kind.c_str());
        return {};
    }
    TcpClients clients;
    double acceptMs = 0;
    if (tcp) {
        // Every client connects at once; the time runs until the receiver
        // says it holds them all (the window says so from a 10 ms tick).
        const std::int64_t start = NowNs();
        bool all = clients.ConnectAtOnce(port, load.clients, AcceptTimeoutMs);
        const std::string held = "conn " + std::to_string(load.clients);
        std::optional<std::string> line;
        while (all && (line = receiver.Await("conn ", AcceptTimeoutMs)) && *line != held) {
        }
        all = all && line && *line == held;
        acceptMs = double(NowNs() - start) / 1e6;
        if (!all) {
            std::fprintf(stderr, "%s: %s did not accept every client\n", load.name.c_str(),
                         kind.c_str());
            return {};
        }
    }
    receiver.Say("go");
    if (!receiver.Await("started", ReadyTimeoutMs)) {
        std::fprintf(stderr, "%s: %s did not start the load\n", load.name.c_str(), kind.c_str());
        return {};
    }
    std::uint64_t frames = 0, bytes = 0;
    if (tcp) {
        const auto perClient = static_cast<std::uint32_t>(load.frames);
        bytes = load.maxPiece > 0 ? clients.SendInPieces(perClient, load.maxPiece)
                : load.rate > 0   ? clients.SendPaced(perClient, load.rate)
                                  : clients.Send(perClient, load.perWrite);
        frames = bytes / wirelet::FrameSize;
    } else {
        frames = load.rate > 0 ? SendUdp(port, load.frames, load.rate)
                               : FloodUdp(port, load.frames, load.senders);
        bytes = frames * wirelet::FrameSize;
    }
    receiver.Say("sent " + std::to_string(frames) + " " + std::to_string(bytes));
    const auto result = receiver.Await("result", ResultSlackMs);
    if (!result) {
        std::fprintf(stderr, "%s: %s gave no result\n", load.name.c_str(), kind.c_str());
        return {};
    }
    Record r = ParseRecord(*result);
    if (tcp)
        r["accept_ms"] = std::to_string(acceptMs);
    return r;
}

double Number(const Record& r, const char* key) {
    const auto it = r.find(key);
    return it == r.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

// Frames received: for a stream, whole frames' worth of bytes.
double FramesIn(const Load& load, const Record& r) {
    return load.proto == Proto::Tcp ? Number(r, "bytes") / double(wirelet::FrameSize)
                                    : Number(r, "shown");
}
double FramesPerSecond(const Load& load, const Record& r) {
    const double seconds = Number(r, "duration_ns") / 1e9;
    return seconds > 0 ? FramesIn(load, r) / seconds : 0;
}
double CpuPerFrameUs(const Load& load, const Record& r) {
    const double frames = FramesIn(load, r);
    return frames > 0 ? Number(r, "cpu_ns") / 1e3 / frames : 0;
}
double UserNsPerFrame(const Load& load, const Record& r) {
    const double frames = FramesIn(load, r);
    return frames > 0 ? Number(r, "user_ns") / frames : 0;
}
double WakesPerMillion(const Load& load, const Record& r) {
    const double frames = FramesIn(load, r);
    return frames > 0 ? Number(r, "wakes") * 1e6 / frames : 0;
}

// A peer that stops reading: one client (with a 4 KiB receive buffer) that
// connects to the window and reads nothing while the window presses Send `frames` times; then it
// reads everything up to the end of the stream (the window disconnects) and checks it.
struct StalledLoad {
    std::string name;
    std::uint32_t frames = 0; // at most 65,536, so that the Index never wraps
};

// The stream as the peer got it: whole frames only (header and text as Send
// builds them from an empty field), their Index increasing, one for every
// send that was not refused.
std::string CheckPeerStream(const std::vector<std::uint8_t>& stream, double expected) {
    if (stream.size() % wirelet::FrameSize != 0)
        return "cut_frame";
    long previous = -1;
    for (std::size_t at = 0; at < stream.size(); at += wirelet::FrameSize) {
        const auto frame = wirelet::DataFrame::Decode(stream.data() + at, wirelet::FrameSize);
        if (frame.OpCode != wirelet::SentOpCode || frame.Command != wirelet::SentCommand ||
            frame.Text() != "123")
            return "frame_not_whole";
        if (long{frame.Index} <= previous)
            return "index_not_increasing";
        previous = frame.Index;
    }
    const std::size_t wholeFrames = stream.size() / wirelet::FrameSize;
    return double(wholeFrames) == expected ? "ok" : "frames_missing";
}

Record MeasureStalledPeer(const StalledLoad& load) {
    const int port = FreeLoopbackPort(true);
    Child window;
    if (!window.Start({"stalled", std::to_string(port), std::to_string(load.frames)}) ||
        !window.Await("ready", ReadyTimeoutMs)) {
        std::fprintf(stderr, "%s: the window did not start\n", load.name.c_str());
        return {};
    }
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small device's receive buffer: the kernel's buffers fill sooner.
    const int receiveBuffer = 4096;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(peer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        !window.Await("conn 1", AcceptTimeoutMs)) {
        std::fprintf(stderr, "%s: the window did not accept the peer\n", load.name.c_str());
        ::close(peer);
        return {};
    }
    window.Say("go");
    const auto result = window.Await("result", ResultSlackMs);
    if (!result) {
        std::fprintf(stderr, "%s: the window gave no result\n", load.name.c_str());
        ::close(peer);
        return {};
    }
    Record r = ParseRecord(*result);
    // Only now does the peer read, up to the end of the stream.
    std::vector<std::uint8_t> stream;
    const std::int64_t deadline = NowNs() + std::int64_t{ResultSlackMs} * 1'000'000;
    std::uint8_t buffer[65536];
    bool ended = false;
    while (!ended && NowNs() < deadline) {
        pollfd p{peer, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n > 0)
            stream.insert(stream.end(), buffer, buffer + n);
        else
            ended = true;
    }
    ::close(peer);
    const double expected = Number(r, "attempts") - Number(r, "refused");
    r["received"] = std::to_string(stream.size() / wirelet::FrameSize);
    r["check"] = !ended ? "no_end_of_stream" : CheckPeerStream(stream, expected);
    return r;
}

void PrintStalledRow(const StalledLoad& load, const Record& r) {
    if (r.empty()) {
        std::printf("%-22s %s\n", load.name.c_str(), "FAILED (see messages above)");
        return;
    }
    std::printf("%-22s %9.0f %9.0f %9.0f %9.2f %9.3f  %s\n", load.name.c_str(),
                Number(r, "attempts"), Number(r, "refused"), Number(r, "received"),
                Number(r, "max_stall_ns") / 1e6, Number(r, "longest_send_ns") / 1e6,
                r.count("check") ? r.at("check").c_str() : "-");
}

// The Index of a one-stream load's last frame: its number, modulo 65536.
std::string ExpectedLastIndex(const Load& load) {
    return std::to_string((load.frames - 1) % 65536);
}

// One receiver's runs of a load, each column the median over the runs.
struct Figures {
    bool failed = false;
    double sent = 0, shown = 0, drops = 0, maxDrops = 0, rate = 0, cpu = 0, stall = 0, rss = 0,
           syscalls = 0, acceptMs = 0, maxAcceptMs = 0, spreadMs = 0, userNs = 0, wakes = 0;
    std::string lastIndex = "-", lastNumber = "-", check = "ok";
};

Figures Summarise(const Load& load, const std::vector<Run>& runs) {
    Figures f;
    std::vector<double> sent, shown, drops, rate, cpu, stall, rss, syscalls, accept, spread, user,
        wakes;
    for (const Run& run : runs) {
        const Record& r = run.figures;
        if (r.empty()) {
            f.failed = true;
            continue;
        }
        const double frames = FramesIn(load, r);
        sent.push_back(Number(r, "sent_frames"));
        shown.push_back(frames);
        drops.push_back(Number(r, "drops"));
        rate.push_back(FramesPerSecond(load, r));
        cpu.push_back(CpuPerFrameUs(load, r));
        stall.push_back(Number(r, "max_stall_ns") / 1e6);
        rss.push_back(frames > 0 ? Number(r, "rss_growth") / frames : 0);
        syscalls.push_back(frames > 0 ? Number(r, "syscalls") / frames : 0);
        accept.push_back(Number(r, "accept_ms"));
        spread.push_back(Number(r, "spread_ns") / 1e6);
        user.push_back(UserNsPerFrame(load, r));
        wakes.push_back(WakesPerMillion(load, r));
        if (r.count("last_index"))
            f.lastIndex = r.at("last_index");
        if (r.count("last_number"))
            f.lastNumber = r.at("last_number");
        if (r.count("check") && r.at("check") != "ok" && f.check == "ok")
            f.check = r.at("check");
        if (!r.count("check"))
            f.check = "-";
    }
    f.sent = Median(sent);
    f.shown = Median(shown);
    f.drops = Median(drops);
    f.maxDrops = drops.empty() ? 0 : *std::max_element(drops.begin(), drops.end());
    f.rate = Median(rate);
    f.cpu = Median(cpu);
    f.stall = Median(stall);
    f.rss = Median(rss);
    f.syscalls = Median(syscalls);
    f.acceptMs = Median(accept);
    f.maxAcceptMs = accept.empty() ? 0 : *std::max_element(accept.begin(), accept.end());
    f.spreadMs = Median(spread);
    f.userNs = Median(user);
    f.wakes = Median(wakes);
    return f;
}

void PrintRow(const Load& load, const std::string& kind, const Figures& f, bool first) {
    if (f.failed) {
        std::printf("%-22s %-9s %s\n", first ? load.name.c_str() : "", kind.c_str(),
                    "FAILED (see messages above)");
        return;
    }
    const bool tcp = load.proto == Proto::Tcp;
    std::printf("%-22s %-9s %9.0f %9.0f %8.0f %9.0f %8.2f %8.0f %8.0f %8.1f %8.0f %6.3f %8s %9s "
                "%9s  %s\n",
                first ? load.name.c_str() : "", kind.c_str(), f.sent, f.shown, f.drops, f.rate,
                f.cpu, f.userNs, f.wakes, f.stall, f.rss, f.syscalls, f.lastIndex.c_str(),
                tcp ? std::to_string(std::lround(f.acceptMs)).c_str() : "-",
                tcp ? std::to_string(std::lround(f.spreadMs)).c_str() : "-", f.check.c_str());
}

// Wall time from spawning a process to its first painted window.
double StartupMs(const char* which) {
    std::vector<double> times;
    for (int i = 0; i < StartupRuns; ++i) {
        Child child;
        const std::int64_t start = NowNs();
        if (child.Start({"startup", which}) && child.Await("painted", ReadyTimeoutMs))
            times.push_back(double(NowNs() - start) / 1e6);
    }
    return Median(times);
}

std::vector<Load> Loads(const std::string& mode) {
    const std::vector<std::string> everyBare{"mmsg", "mmsg-def", "drain", "one"};
    const std::vector<std::string> mmsg{"mmsg", "mmsg-def"};
    const std::vector<std::string> drain{"drain"};
    const std::vector<std::string> drainAndOne{"drain", "one"};
    const std::vector<std::string> epoll{"epoll"};
    // 100 connections of a device each, 100 frames a second, one a write.
    constexpr int Quiet = 100;
    constexpr double QuietRate = 100;
    if (mode == "--smoke")
        return {{"udp paced 5k/s 1s", Proto::Udp, 5'000, 5'000, 0},
                {"tcp 10 clients x 200", Proto::Tcp, 200, 0, 10},
                {"tcp 20k in pieces", Proto::Tcp, 20'000, 0, 1, 1, drain, StreamPieceMax}};
    if (mode == "--quick")
        return {
            {"udp 1 sender 100k", Proto::Udp, 100'000, 0, 0, 1, everyBare},
            {"udp 8 senders 100k", Proto::Udp, 100'000, 0, 0, 8, everyBare},
            {"udp paced 50k/s 1s", Proto::Udp, 50'000, 50'000, 0},
            {"udp paced 150k/s 1s", Proto::Udp, 150'000, 150'000, 0, 1, mmsg},
            {"tcp 100 clients x 1k", Proto::Tcp, 1'000, 0, 100, 1, drainAndOne, 0, FramesPerWrite},
            {"tcp 1 conn 200k", Proto::Tcp, 200'000, 0, 1, 1, drain, 0, FramesPerWrite},
            {"tcp 100 conns x 100/s 3s", Proto::Tcp, 300, QuietRate, Quiet, 1, epoll},
            {"tcp 200k in pieces", Proto::Tcp, 200'000, 0, 1, 1, drain, StreamPieceMax}};
    return {
        {"udp 1 sender 1M", Proto::Udp, 1'000'000, 0, 0, 1, everyBare},
        {"udp 8 senders 1M", Proto::Udp, 1'000'000, 0, 0, 8, everyBare},
        {"udp paced 50k/s 10s", Proto::Udp, 500'000, 50'000, 0},
        {"udp paced 100k/s 10s", Proto::Udp, 1'000'000, 100'000, 0},
        {"udp paced 150k/s 1M", Proto::Udp, 1'000'000, 150'000, 0, 1, mmsg},
        {"tcp 100 clients x 10k", Proto::Tcp, 10'000, 0, 100, 1, drainAndOne, 0, FramesPerWrite},
        {"tcp 1 conn 1M", Proto::Tcp, 1'000'000, 0, 1, 1, drain, 0, FramesPerWrite},
        {"tcp 100 conns x 100/s 10s", Proto::Tcp, 1'000, QuietRate, Quiet, 1, epoll},
        {"tcp 1M in pieces", Proto::Tcp, 1'000'000, 0, 1, 1, drain, StreamPieceMax}};
}

std::vector<StalledLoad> StalledLoads(const std::string& mode) {
    // Past the point where the kernel's buffers are full (about 22,700 frames
    // on loopback with the peer's 4 KiB), below the 65,536 at which the Index
    // wraps.
    if (mode == "--smoke")
        return {{"tcp peer stops reading", 30'000}};
    if (mode == "--quick")
        return {{"tcp peer stops reading", 40'000}};
    return {{"tcp peer stops reading", 65'000}};
}

// The machine the figures are from: the processor, the cores, the kernel,
// and where the receivers and the senders were pinned.
void PrintMachine() {
    std::string model = "?";
    if (FILE* info = std::fopen("/proc/cpuinfo", "r")) {
        char text[512];
        while (std::fgets(text, sizeof text, info))
            if (std::strncmp(text, "model name", 10) == 0) {
                if (const char* colon = std::strchr(text, ':')) {
                    model = colon + 2;
                    model.erase(model.find_last_not_of('\n') + 1);
                }
                break;
            }
        std::fclose(info);
    }
    utsname system{};
    uname(&system);
    const char* receivers = std::getenv("WIRELET_BENCH_RECEIVER_CPUS");
    const char* senders = std::getenv("WIRELET_BENCH_SENDER_CPUS");
    std::printf("machine: %s, %ld cores, Linux %s; receivers on cores %s, senders on %s\n",
                model.c_str(), sysconf(_SC_NPROCESSORS_ONLN), system.release,
                receivers && *receivers ? receivers : "any", senders && *senders ? senders : "any");
}

int Drive(const std::string& mode, const std::string& only) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<Load> loads = Loads(mode);
    std::erase_if(loads,
                  [&](const Load& load) { return load.name.find(only) == std::string::npos; });
    // Each run measures the window and then every bare receiver beside it.
    const int repeats = mode.empty() ? 3 : 1;
    std::vector<std::vector<Figures>> table; // per load: the window, then each bare receiver
    bool allChecked = true;
    for (const Load& load : loads) {
        std::fprintf(stderr, "load: %s\n", load.name.c_str());
        std::vector<std::vector<Run>> runs(1 + load.bare.size());
        for (int repeat = 0; repeat < repeats; ++repeat) {
            runs[0].push_back({"window", Measure(load, "window", 0)});
            // The bare receivers get the window's receive buffer.
            const Record& w = runs[0].back().figures;
            const int buffer = w.empty() ? 0 : int(Number(w, "rcvbuf"));
            for (std::size_t b = 0; b < load.bare.size(); ++b)
                runs[b + 1].push_back(
                    {load.bare[b],
                     Measure(load, load.bare[b], WithDefaultBuffer(load.bare[b]) ? 0 : buffer)});
        }
        std::vector<Figures> figures;
        figures.reserve(runs.size());
        for (const auto& kindRuns : runs)
            figures.push_back(Summarise(load, kindRuns));
        // The smoke loads are light enough that nothing may be dropped.
        for (const Figures& f : figures)
            allChecked = allChecked && !f.failed && (mode != "--smoke" || f.maxDrops == 0);
        allChecked = allChecked && figures[0].check == "ok";
        // One stream: its last frame is the last sent, in the boxes and the log.
        if (load.maxPiece > 0)
            allChecked = allChecked && figures[0].lastIndex == ExpectedLastIndex(load) &&
                         figures[0].lastNumber == std::to_string(load.frames - 1);
        table.push_back(figures);
    }

    if (!loads.empty())
        PrintMachine();
    if (!loads.empty())
        std::printf("%-22s %-9s %9s %9s %8s %9s %8s %8s %8s %8s %8s %6s %8s %9s %9s  %s\n", "load",
                    "receiver", "sent", "shown", "dropped", "frames/s", "CPU us/f", "usr ns/f",
                    "wakes/1M", "stall ms", "RSS B/f", "sys/f", "last idx", "accept ms",
                    "spread ms", "log check");
    std::vector<std::string> targets;
    using target::AtLeast;
    using target::AtMost;
    for (std::size_t i = 0; i < loads.size(); ++i) {
        const Load& load = loads[i];
        const std::vector<Figures>& f = table[i];
        PrintRow(load, "window", f[0], true);
        for (std::size_t b = 0; b < load.bare.size(); ++b)
            PrintRow(load, load.bare[b], f[b + 1], false);
        for (std::size_t b = 0; b < load.bare.size(); ++b) {
            if (f[0].failed || f[b + 1].failed)
                continue;
            std::printf("%-22s %-9s %9s %9s %8s %8.2fx %7.2fx\n", "", ("÷" + load.bare[b]).c_str(),
                        "", "", "", f[b + 1].rate > 0 ? f[0].rate / f[b + 1].rate : 0,
                        f[b + 1].cpu > 0 ? f[0].cpu / f[b + 1].cpu : 0);
        }
        if (f[0].failed || f[1].failed)
            continue;
        // The window's user time per frame: its own dispatch and handling.
        const double userNs = f[0].userNs;
        const double cpu = f[0].cpu / f[1].cpu;
        const std::string drops = "window drops, the most of " + std::to_string(repeats) +
                                  " runs, " + AtMost(f[0].maxDrops, 0, "%.0f");
        char figures[160];
        std::string line = load.name + ": ";
        if (load.proto == Proto::Udp && load.rate > 0 && load.bare[0] == "mmsg") {
            std::snprintf(figures, sizeof figures, "; wakes/1M %.0f (mmsg %.0f); user %.0f ns/f",
                          f[0].wakes, f[1].wakes, userNs);
            line += "CPU/f over mmsg " + AtMost(cpu, target::PacedCpu, "%.2fx") + "; " + drops +
                    figures;
        } else if (load.proto == Proto::Udp && load.rate > 0) {
            continue;
        } else if (load.proto == Proto::Udp && load.senders > 1) {
            line += "frames/s over mmsg " +
                    AtLeast(f[0].rate / f[1].rate, target::FloodRate, "%.2fx") +
                    "; CPU/f over mmsg " + AtMost(cpu, target::FloodCpu, "%.2fx") + "; " + drops +
                    "; user ns/f " + AtMost(userNs, target::FloodUserNs, "%.0f");
        } else if (load.proto == Proto::Udp) {
            line += drops;
        } else if (load.maxPiece > 0) {
            const bool exact = f[0].check == "ok" && f[0].lastIndex == ExpectedLastIndex(load) &&
                               f[0].lastNumber == std::to_string(load.frames - 1);
            std::snprintf(figures, sizeof figures,
                          "of 1-%zu B: every frame shown whole, the last Index %s and text #%s "
                          "(target %s, #%llu) %s; ",
                          load.maxPiece, f[0].lastIndex.c_str(), f[0].lastNumber.c_str(),
                          ExpectedLastIndex(load).c_str(),
                          static_cast<unsigned long long>(load.frames - 1), target::Verdict(exact));
            line = load.name + " " + figures + "CPU/f over drain " +
                   AtMost(cpu, target::PiecesCpu, "%.2fx") + "; user " +
                   std::to_string(static_cast<long>(userNs)) + " ns/f";
        } else {
            // Every frame shown: the log check reads each client's frames in step.
            const bool quiet = load.rate > 0;
            const double limit = quiet               ? target::QuietConnectionsCpu
                                 : load.clients == 1 ? target::OneConnectionCpu
                                                     : target::ClientsCpu;
            line += "every frame shown in step (log check " + f[0].check + ") " +
                    target::Verdict(f[0].check == "ok") + "; CPU/f over " + load.bare[0] + " " +
                    AtMost(cpu, limit, "%.2fx") + "; every client accepted, ms " +
                    AtMost(f[0].maxAcceptMs, target::AcceptMs, "%.0f") + "; user " +
                    std::to_string(static_cast<long>(userNs)) + " ns/f";
            if (quiet) {
                // What the window and the bare loop spend of a core under the load.
                std::snprintf(figures, sizeof figures, "; %.1f%% of a core (%s %.1f%%)",
                              f[0].cpu * f[0].rate / 1e4, load.bare[0].c_str(),
                              f[1].cpu * f[1].rate / 1e4);
                line += figures;
            }
        }
        targets.push_back(line);
    }
    std::vector<StalledLoad> stalledLoads = StalledLoads(mode);
    std::erase_if(stalledLoads, [&](const StalledLoad& load) {
        return load.name.find(only) == std::string::npos;
    });
    if (!stalledLoads.empty()) {
        std::vector<Record> stalled;
        for (const StalledLoad& load : stalledLoads) {
            std::fprintf(stderr, "load: %s\n", load.name.c_str());
            stalled.push_back(MeasureStalledPeer(load));
            allChecked = allChecked && !stalled.back().empty() && stalled.back()["check"] == "ok";
        }
        std::printf("%s%-22s %9s %9s %9s %9s %9s  %s\n", loads.empty() ? "" : "\n",
                    "load (window sends)", "sends", "refused", "received", "stall ms", "send ms",
                    "peer check");
        for (std::size_t i = 0; i < stalledLoads.size(); ++i)
            PrintStalledRow(stalledLoads[i], stalled[i]);
    }
    std::fflush(stdout);
    allChecked = DriveLog(mode, only) && allChecked;
    allChecked = DriveRelay(mode, only, targets) && allChecked;
    allChecked = DriveRules(mode, only, targets) && allChecked;
    allChecked = DrivePaintLatency(mode, only, targets) && allChecked;
    if (mode != "--smoke") {
        const double window = StartupMs("window");
        const double bare = StartupMs("bare");
        const double ratio = bare > 0 ? window / bare : 0;
        std::printf("start-up to first paint (median of %d): window %.1f ms, bare QWidget %.1f "
                    "ms, ratio %.2fx\n",
                    StartupRuns, window, bare, ratio);
        targets.push_back("start-up over a bare QWidget " +
                          target::AtMost(ratio > 0 ? ratio : 1e9, target::StartupRatio, "%.2fx"));
    }
    {
        // The shipped program (beside this one in the build tree, or
        // WIRELET_BENCH_PROGRAM: another build to compare) on a real X server;
        // the smoke only checks that both sides paint.
        const bool smoke = mode == "--smoke";
        const char* other = std::getenv("WIRELET_BENCH_PROGRAM");
        const std::string program =
            other != nullptr ? std::string(other)
                             : (std::filesystem::path(SelfPath()).parent_path().parent_path() /
                                "app" / "wirelet")
                                   .string();
        const XcbStartupFigures f =
            MeasureXcbStartup(program, smoke ? 1 : XcbStartupRuns, smoke ? 0 : XcbStartupWarmups);
        allChecked = allChecked && f.ok;
        const double ratio = f.bareMs > 0 ? f.windowMs / f.bareMs : 0;
        if (f.ok)
            std::printf("start-up to first paint under Xvfb (xcb, pinned to CPU %d, median of "
                        "%d): wirelet %.1f ms, a label and a field in the same fonts %.1f ms, "
                        "ratio %.2fx\n",
                        f.cpu, smoke ? 1 : XcbStartupRuns, f.windowMs, f.bareMs, ratio);
        if (!smoke) {
            targets.push_back("start-up (xcb) over a label and a field " +
                              target::AtMost(f.ok ? ratio : 1e9, target::XcbStartupRatio, "%.2fx"));
        }
    }
    if (!targets.empty()) {
        std::printf("\ntargets (medians of %d runs, each receiver beside the window):\n", repeats);
        for (const auto& line : targets)
            std::printf("  %s\n", line.c_str());
    }
    std::printf("%s\n", allChecked ? "every run completed and every log check passed"
                                   : "FAILED: a run failed or a log check did not pass");
    std::fflush(stdout);
    return allChecked ? 0 : 1;
}
} // namespace

} // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "receive") {
        ReceiverOptions options;
        options.proto = args[2] == "tcp" ? Proto::Tcp : Proto::Udp;
        options.port = std::atoi(args[3].c_str());
        options.receiveBuffer = args.size() > 4 ? std::atoi(args[4].c_str()) : 0;
        if (args[1] == "window")
            return RunWindow(argc, argv, options);
        options.kind = args[1] == "mmsg"    ? BareKind::Mmsg
                       : args[1] == "drain" ? BareKind::Drain
                       : args[1] == "epoll" ? BareKind::Epoll
                                            : BareKind::One;
        return RunBaseline(options);
    }
    if (args.size() == 3 && args[0] == "echo")
        return RunEcho(args[1] == "tcp", std::atoi(args[2].c_str()));
    if (args.size() == 3 && args[0] == "log")
        return RunLogBench(argc, argv, args[1], std::atoll(args[2].c_str()));
    if (args.size() == 3 && args[0] == "stalled")
        return RunStalledPeerSender(argc, argv, std::atoi(args[1].c_str()),
                                    static_cast<std::uint32_t>(std::stoul(args[2])));
    if (args.size() == 3 && args[0] == "paint-probe")
        return RunPaintProbe(argc, argv, args[1] == "window", std::atoi(args[2].c_str()));
    if (args.size() == 1 && args[0] == "label-window")
        return RunBareLabelWindow(argc, argv);
    if (args.size() == 2 && args[0] == "startup")
        return RunStartup(argc, argv, args[1] == "window");
    std::string mode, only;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quick" || args[i] == "--smoke") {
            mode = args[i];
        } else if (args[i] == "--load" && i + 1 < args.size()) {
            only = args[++i];
        } else {
            std::fprintf(stderr, "usage: wirelet-bench [--quick | --smoke] [--load NAME-PART]\n");
            return 2;
        }
    }
    return Drive(mode, only);
}
