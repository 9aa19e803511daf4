#include "bench/RelayRows.h"

#include "bench/Child.h"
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

#ifndef WIRELET_PEER_PATH
#error "the build passes the path of wirelet-peer as WIRELET_PEER_PATH"
#endif

namespace bench {

namespace {

// The listener and the relay end this long after their last frame: the
// figures take it off their time.
constexpr double IdleEndSeconds = 0.5;
constexpr int SettleMs = 300; // for a listener to bind before the sender starts
constexpr int ProcessLimitMs = 120'000;

struct RelayLoad {
    std::string name;
    bool tcp = false;
    long long frames = 0;
    double rate = 0; // the sender's --rate, 0: as fast as it goes
};

// A wirelet-peer of its own, its standard output thrown away, its standard
// error kept.
class PeerProcess {
public:
    bool Start(const std::vector<std::string>& args) {
        int err[2];
        if (pipe(err) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            close(err[0]);
            close(err[1]);
            std::vector<std::string> words{WIRELET_PEER_PATH};
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            argv.reserve(words.size() + 1);
            for (auto& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(argv.front(), argv.data());
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
        return pid_ > 0;
    }
    // Waits for the end (at most the limit; then it is killed): the exit
    // status, -1 when it did not end by itself, and the time it ended.
    int Finish(std::int64_t* endedNs = nullptr) {
        if (pid_ <= 0)
            return -1;
        const std::int64_t deadline = NowNs() + std::int64_t(ProcessLimitMs) * 1'000'000;
        int status = -1;
        bool ended = false;
        while (!ended && NowNs() < deadline) {
            Drain(10);
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
        }
        if (endedNs)
            *endedNs = NowNs();
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        Drain(0);
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Err() const { return text_; }
    ~PeerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0)
            close(err_);
    }

private:
    void Drain(int timeoutMs) {
        pollfd p{err_, POLLIN, 0};
        while (err_ >= 0 && poll(&p, 1, timeoutMs) == 1) {
            char buffer[4096];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text_.append(buffer, std::size_t(n));
            timeoutMs = 0;
        }
    }
    pid_t pid_ = -1;
    int err_ = -1;
    std::string text_;
};

struct Figures {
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
    if (!std::regex_search(listener.Err(), match, summary))
        return f;
    f.received = std::stoll(match[1]);
    const long long bytes = std::stoll(match[2]);
    long long repeats = 0, gaps = 0;
    if (std::regex_search(listener.Err(), match, perSender)) {
        repeats = std::stoll(match[2]);
        gaps = std::stoll(match[3]);
    }
    const double seconds = double(ended - start) / 1e9 - IdleEndSeconds;
    f.rate = seconds > 0 ? double(f.received) / seconds : 0;
    // Whole frames, in order, none twice; over TCP every one of them. A UDP
    // listener that cannot keep up drops some, in both paths alike.
    const bool whole = bytes == f.received * 124 && repeats == 0;
    const bool complete = f.received == load.frames && gaps == 0;
    f.check = !whole ? "BAD" : complete ? "ok" : load.tcp ? "BAD" : "ok, some lost";
    f.failed = false;
    return f;
}

std::vector<RelayLoad> Loads(const std::string& mode) {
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
