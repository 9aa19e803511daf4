#pragma once
// wirelet-peer run by the benchmark as a process of its own, its standard
// output thrown away and its standard error kept: the relay's rows and the
// rules device's.

#include "bench/Probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef WIRELET_PEER_PATH
#error "the build passes the path of wirelet-peer as WIRELET_PEER_PATH"
#endif

namespace bench {

inline constexpr int ProcessLimitMs = 120'000;

// A wirelet-peer of its own, its standard output thrown away, its standard
// error kept.
class PeerProcess {
public:
    // With `receiver`, pinned as the benchmark's receivers are
    // (WIRELET_BENCH_RECEIVER_CPUS): the peer is then what is measured.
    bool Start(const std::vector<std::string>& args, bool receiver = false) {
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
            std::vector<std::string> words;
            if (const char* cpus = std::getenv("WIRELET_BENCH_RECEIVER_CPUS");
                receiver && cpus != nullptr && *cpus != '\0')
                words.insert(words.end(), {"taskset", "-c", cpus});
            words.emplace_back(WIRELET_PEER_PATH);
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            argv.reserve(words.size() + 1);
            for (auto& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp(argv.front(), argv.data());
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
    // Asks it to end (SIGTERM), as a person's Ctrl-C would.
    void Stop() const {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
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

} // namespace bench
