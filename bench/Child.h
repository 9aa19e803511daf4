#pragma once
// A receiver process of the benchmark: our own executable run with a pipe to
// its stdin and one from its stdout, pinned by WIRELET_BENCH_RECEIVER_CPUS and
// wrapped by WIRELET_BENCH_RECEIVER_WRAP when it is a receiver.

#include "bench/Probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace bench {

inline std::string SelfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// A port of 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort(bool tcp) {
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0; // what an unbound socket reports
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Receivers: the processes whose cost or latency is measured.
inline bool IsReceiver(const std::vector<std::string>& args) {
    return args.front() == "receive" || args.front() == "paint-probe" || args.front() == "echo";
}

class Child {
public:
    bool Start(const std::vector<std::string>& args) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            // WIRELET_BENCH_RECEIVER_WRAP: a command that runs the receiver
            // process (a profiler), given our executable and its arguments.
            std::vector<std::string> command;
            if (const char* cpus = std::getenv("WIRELET_BENCH_RECEIVER_CPUS");
                cpus != nullptr && *cpus != '\0' && IsReceiver(args))
                command.insert(command.end(), {"taskset", "-c", cpus});
            if (const char* wrap = std::getenv("WIRELET_BENCH_RECEIVER_WRAP");
                wrap != nullptr && IsReceiver(args))
                command.push_back(wrap);
            command.push_back(SelfPath());
            command.insert(command.end(), args.begin(), args.end());
            std::vector<char*> argv;
            argv.reserve(command.size() + 1);
            for (auto& word : command)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp(argv.front(), argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        return pid_ > 0;
    }
    void Say(const std::string& line) const {
        const std::string text = line + "\n";
        [[maybe_unused]] const auto n = write(in_, text.data(), text.size());
    }
    // The next line the child prints that begins with `prefix`.
    std::optional<std::string> Await(const std::string& prefix, int timeoutMs) const {
        std::string line;
        while (ReadLine(out_, line, timeoutMs))
            if (line.rfind(prefix, 0) == 0)
                return line;
        return std::nullopt;
    }
    // Waits for the child to end, and ends it if it does not within a second.
    int Finish() {
        if (pid_ <= 0)
            return -1;
        close(in_);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(10'000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    ~Child() {
        Finish();
        close(out_);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

} // namespace bench
