#include "bench/RelayRows.h"

#include "bench/Child.h"
#include "bench/PeerProcess.h"
#include "bench/Probe.h"
#include "bench/Targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace bench {

namespace {

// The listener and the relay end this long after their last frame: the
// figures take it off their time.
constexpr double IdleEndSeconds = 0.5;
constexpr int SettleMs = 300; // for a listener to bind before the sender starts

// Loads fills this by position, so the order of the fields matters; a load that leaves out the
// rate gets 0.
struct RelayLoad {
    std::string name;
    bool tcp = false;
    long long frames = 0;
    double rate = 0; // the sender's --rate, 0: as fast as it goes
};

struct Figures {
    // Starts out true and is cleared as the last step of Measure, so each early return reports a
    // failure.
    bool failed = true;
    long long received = 0;
    double rate = 0; // frames per second at the listener
    std::string check;
};

// The peer's sender to the peer's listener, through a relay when `relayed`.
Figures Measure(const RelayLoad& load, bool relayed) {
    Figures f;
    const std::string proto = load.tcp ? "tcp" : "udp";
    const std::string listenPort = std::to_string(FreeLoopbackPort(load.tcp));
    const std::string idle = std::to_string(IdleEndSeconds);
    PeerProcess listener, relay, sender;
    if (!listener.Start(
            {proto + "-listen", "127.0.0.1", listenPort, "-q", "--stats", "--timeout", idle}))
        return f;
    // The sender aims at the listener, or at the relay's own port when there is a relay, which
    // then forwards to listenPort.
    std::string target = listenPort;
    if (relayed) {
        target = std::to_string(FreeLoopbackPort(load.tcp));
        std::vector<std::string> args{"relay", "127.0.0.1", target,      "127.0.0.1", listenPort,
                                      "-q",    "--stats",   "--timeout", idle};
        if (load.tcp)
            args.push_back("--tcp");
        if (!relay.Start(args))
            return f;
    }
    usleep(SettleMs * 1000);
    std::vector<std::string> send{
        load.tcp ? "tcp-connect" : "udp-send", "127.0.0.1", target, "--count",
        std::to_string(load.frames),           "-q"};
    if (load.rate > 0)
        send.insert(send.end(), {"--rate", std::to_string(load.rate)});
    const std::int64_t start = NowNs();
    if (!sender.Start(send))
        return f;
    std::int64_t ended = 0;
    // The sender is waited for first, as the other two end by their idle timeout once the frames
    // stop. Only the listener's end time is kept, since the rate is that of frames arriving there.
    const int sent = sender.Finish();
    const int heard = listener.Finish(&ended);
    const int relayStatus = relayed ? relay.Finish() : 0;
    if (sent != 0 || heard != 0 || relayStatus != 0) {
        std::fprintf(stderr, "%s: exit statuses sender %d, listener %d, relay %d\n%s%s",
                     load.name.c_str(), sent, heard, relayStatus, listener.Err().c_str(),
                     relay.Err().c_str());
        return f;
    }
    static const std::regex summary(R"(received (\d+) frames \((\d+) bytes\))");
    static const std::regex perSender(
        R"(: (\d+) frames \(\d+ bytes\), (\d+) index repeats, (\d+) index gaps)");
    std::smatch match;
    // The summary line is required, while the line per sender is optional and leaves repeats and
    // gaps at 0 when absent. From "received 1000 frames (124000 bytes)" come 1000 frames and
    // 124000 bytes, which passes the test of 124 bytes a frame below.
    if (!std::regex_search(listener.Err(), match, summary))
        return f;
    f.received = std::stoll(match[1]);
    const long long bytes = std::stoll(match[2]);
    long long repeats = 0, gaps = 0;
    if (std::regex_search(listener.Err(), match, perSender)) {
        repeats = std::stoll(match[2]);
        gaps = std::stoll(match[3]);
    }
    // The listener's idle wait is taken off: 1,000,000 frames in 2.5 s from start to end count as
    // 2.0 s, or 500,000 frames/s. A time of zero or less gives rate 0 and avoids the division.
    const double seconds = double(ended - start) / 1e9 - IdleEndSeconds;
    f.rate = seconds > 0 ? double(f.received) / seconds : 0;
    // Whole frames, in order, none twice; over TCP every one of them. A UDP
    // listener that cannot keep up drops some, in both paths alike.
    const bool whole = bytes == f.received * 124 && repeats == 0;
    const bool complete = f.received == load.frames && gaps == 0;
    // One frame missing is "BAD" over TCP but "ok, some lost" over UDP; repeated frames or a wrong
    // byte count are "BAD" on both.
    f.check = !whole ? "BAD" : complete ? "ok" : load.tcp ? "BAD" : "ok, some lost";
    f.failed = false;
    return f;
}

std::vector<RelayLoad> Loads(const std::string& mode) {
    // At 20,000 frames a second the paced UDP load lasts about a second; the other loads run
    // unpaced.
    if (mode == "--smoke")
        return {{"relay udp paced 20k", false, 20'000, 20'000}, {"relay tcp 50k", true, 50'000}};
    if (mode == "--quick")
        return {{"relay udp 200k", false, 200'000}, {"relay tcp 1M", true, 1'000'000}};
    return {{"relay udp 1M", false, 1'000'000}, {"relay tcp 5M", true, 5'000'000}};
}

} // namespace

bool DriveRelay(const std::string& mode, const std::string& only,
                std::vector<std::string>& targets) {
    std::vector<RelayLoad> loads = Loads(mode);
    std::erase_if(loads,
                  [&](const RelayLoad& l) { return l.name.find(only) == std::string::npos; });
    if (loads.empty())
        return true;
    const int repeats = mode.empty() ? 3 : 1;
    bool allChecked = true;
    std::printf("\n%-22s %-10s %10s %10s %12s  %s\n", "load (wirelet-peer)", "path", "sent",
                "received", "frames/s", "check");
    for (const RelayLoad& load : loads) {
        std::fprintf(stderr, "load: %s\n", load.name.c_str());
        std::vector<double> direct, relayed;
        Figures lastDirect, lastRelayed;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            lastDirect = Measure(load, false);
            lastRelayed = Measure(load, true);
            allChecked = allChecked && !lastDirect.failed && !lastRelayed.failed &&
                         lastDirect.check.rfind("ok", 0) == 0 &&
                         lastRelayed.check.rfind("ok", 0) == 0 &&
                         (mode != "--smoke" || lastRelayed.check == "ok");
            direct.push_back(lastDirect.rate);
            relayed.push_back(lastRelayed.rate);
        }
        const double d = Median(direct), r = Median(relayed);
        std::printf("%-22s %-10s %10lld %10lld %12.0f  %s\n", load.name.c_str(), "peer->peer",
                    load.frames, lastDirect.received, d,
                    lastDirect.failed ? "FAILED" : lastDirect.check.c_str());
        std::printf("%-22s %-10s %10lld %10lld %12.0f  %s\n", "", "via relay", load.frames,
                    lastRelayed.received, r,
                    lastRelayed.failed ? "FAILED" : lastRelayed.check.c_str());
        const double ratio = d > 0 ? r / d : 0;
        std::printf("%-22s %-10s %10s %10s %11.2fx\n", "", "÷peer", "", "", ratio);
        targets.push_back(load.name + ": frames/s through the relay over the peer's own " +
                          target::AtLeast(ratio, target::RelayRatio, "%.2fx"));
    }
    std::fflush(stdout);
    return allChecked;
}

} // namespace bench
