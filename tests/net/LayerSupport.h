#pragma once
// Helpers of the tests over the socket layer: a window stand-in that records
// what it is delivered, the event loop run within bounds, and the process's
// own costs; the loopback peers are the tests' shared ones.

#include "net/SocketLayer.h"
#include "tests/support/Loopback.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <functional>
#include <vector>

namespace testsupport {

inline std::uint16_t portOf(wsock::SOCKET s) {
    sockaddr_in a{};
    int size = sizeof a;
    wsock::getsockname(s, &a, &size);
    return ntohs(a.sin_port);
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
