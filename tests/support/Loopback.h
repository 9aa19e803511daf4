#pragma once
// The tests' own sockets on 127.0.0.1: raw POSIX descriptors made by one call
// each (saying why when they could not be made), a free port, and a socket
// with bounded blocking reads and whole writes for the tests of the peer.

#include "core/UniqueFd.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// How long a blocking read of these helpers waits for its first byte.
constexpr int ReadWaitMs = 10000;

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

// The address a socket is bound to (all zero if it is not a socket).
inline sockaddr_in localAddress(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return a;
}

inline std::uint16_t portOf(int fd) {
    return ntohs(localAddress(fd).sin_port);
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

// A socket of the test's own, talking to a program under test: every wait
// bounded, so that a program that stays silent fails the test, never hangs it.
struct Socket {
    wirelet::UniqueFd fd;
    explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    explicit Socket(wirelet::UniqueFd owned) : fd(std::move(owned)) {}

    // Binds to 127.0.0.1 on a port the system picks; returns it, 0 if it failed.
    std::uint16_t BindLoopback() {
        const sockaddr_in address = loopback(0);
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return 0;
        return portOf(fd.Get());
    }
    bool Connect(std::uint16_t port) {
        const sockaddr_in to = loopback(port);
        return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    // Asks for a receive buffer of this size (the system caps it at its maximum).
    void SetReceiveBuffer(int bytes) {
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    bool Readable(int timeoutMs) const {
        pollfd p{fd.Get(), POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }
    // The next datagram within the wait, and who sent it; nothing on timeout.
    std::optional<QByteArray> Receive(sockaddr_in* from = nullptr, int waitMs = ReadWaitMs) {
        if (!Readable(waitMs))
            return std::nullopt;
        char buffer[65536];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(fd.Get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0)
            return std::nullopt;
        if (from)
            *from = sender;
        return QByteArray(buffer, int(n));
    }
    // A stream's bytes until `size` came, it ended, or `timeoutMs` passed.
    QByteArray ReadStream(qsizetype size, int timeoutMs) {
        QByteArray bytes;
        QElapsedTimer timer;
        timer.start();
        std::vector<char> buffer(1 << 16);
        while (bytes.size() < size && timer.elapsed() < timeoutMs) {
            if (!Readable(100))
                continue;
            const ssize_t n = ::recv(fd.Get(), buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            bytes.append(buffer.data(), qsizetype(n));
        }
        return bytes;
    }
    // Writes all of `bytes` (blocking); false if the stream refused or ended.
    bool SendAll(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd.Get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    void SendTo(const std::string& bytes, const sockaddr_in& to) {
        ::sendto(fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
};

} // namespace testsupport
