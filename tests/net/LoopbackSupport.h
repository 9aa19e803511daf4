#pragma once
// Helpers of the socket tests: raw POSIX peers on loopback, a window stand-in
// that records what it is delivered, and bounded waits.

#include "core/UniqueFd.h"
#include "net/SocketLayer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A descriptor of the test's own, closed at the end of its scope. When a
// helper below could not make it, why() says which call failed and the
// system's reason, for the test's failure message.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {
        if (fd < 0)
            fail("making the descriptor");
    }
    int get() const { return fd_.Get(); }
    bool valid() const { return fd_.IsOpen(); }
    void reset(int fd = -1) { fd_.Reset(fd); }
    const char* why() const { return why_.empty() ? "no descriptor" : why_.c_str(); }
    // Closes the descriptor and records what failed, with errno's text.
    void fail(const std::string& what) {
        why_ = what + ": " + std::strerror(errno);
        fd_.Reset();
    }

private:
    wirelet::UniqueFd fd_;
    std::string why_;
};

inline std::string endpoint(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

inline std::uint16_t portOf(wsock::SOCKET s) {
    sockaddr_in a{};
    int size = sizeof a;
    wsock::getsockname(s, &a, &size);
    return ntohs(a.sin_port);
}

// A raw socket bound to 127.0.0.1 on the given port (0: the system picks).
inline Fd boundSocket(int type, std::uint16_t port = 0) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (fd.valid() && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fd.fail("bind " + endpoint(port));
    return fd;
}

inline Fd listener(std::uint16_t port = 0) {
    Fd fd = boundSocket(SOCK_STREAM, port);
    if (fd.valid() && ::listen(fd.get(), 8) != 0)
        fd.fail("listen");
    return fd;
}

inline Fd connectedTo(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fd.fail("connect " + endpoint(port));
    return fd;
}

// A port on which nothing is bound right now (of either type). Drawn at random
// below the kernel's ephemeral range (which starts at 32768 by default), so
// that neither a bind to port 0 nor an outgoing connection of another test
// running in parallel takes it between this check and the test's own bind.
inline std::uint16_t freePort() {
    constexpr int Lowest = 20000;
    constexpr int Highest = 32767;
    static std::mt19937 draw{std::random_device{}()};
    static std::set<std::uint16_t> given; // never the same port twice in one run
    std::uniform_int_distribution<int> pick(Lowest, Highest);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(draw));
        if (!given.contains(port) && boundSocket(SOCK_STREAM, port).valid() &&
            boundSocket(SOCK_DGRAM, port).valid()) {
            given.insert(port);
            return port;
        }
    }
    return 0;
}

inline void sendDatagram(int fd, std::uint16_t port, const void* data, std::size_t size) {
    const sockaddr_in a = loopback(port);
    ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// Runs the event loop for the given time, idle in the dispatcher between
// events (so that CPU time measured around it is the code's own).
inline void pumpFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs the event loop until done() holds or the time is up; returns done().
inline bool pumpUntil(const std::function<bool()>& done, int ms = 3000) {
    const QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        pumpFor(5);
    return done();
}

// CPU time (user and system) of the whole process, in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Descriptors the process has open now.
inline int openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1; // the directory's own
}

// The window stand-in: records every message, then runs the test's reaction.
class Recorder final : public wsock::MessageTarget {
public:
    std::vector<wsock::Message> messages;
    std::function<void(const wsock::Message&)> react;

    void WndProc(wsock::Message& message) noexcept override {
        messages.push_back(message);
        if (react)
            react(message);
    }
    int count(unsigned code, long event) const {
        int n = 0;
        for (const wsock::Message& m : messages)
            n += m.code == code && static_cast<long>(m.lParam & 0xFFFFu) == event;
        return n;
    }
};

} // namespace testsupport
