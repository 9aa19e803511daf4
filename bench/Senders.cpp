#include "bench/Senders.h"

#include "net/DataFrame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

namespace bench {

namespace {
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

wirelet::FrameBytes Frame(const std::string& text, std::uint32_t n) {
    return wirelet::DataFrame::Build(text, static_cast<std::int32_t>(n)).ToBytes();
}

std::int64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

constexpr int ClientsPerThread = 10;
constexpr int SendTimeoutSeconds = 30;
} // namespace

std::string UdpFrameText(std::uint32_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "udp frame #%08u", n);
    return text;
}

std::string TcpFrameText(int client, std::uint32_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "tcp c%03d #%08u", client, n);
    return text;
}

std::int64_t FrameNumber(const std::string& text) {
    const auto hash = text.rfind('#');
    if (hash == std::string::npos || hash + 9 != text.size())
        return -1;
    std::int64_t n = 0;
    for (std::size_t i = hash + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n;
}

std::uint64_t SendUdp(int port, std::uint64_t count, double rate) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    const sockaddr_in to = Loopback(port);
    const auto* address = reinterpret_cast<const sockaddr*>(&to);
    const std::int64_t start = MonotonicNs();
    std::uint64_t sent = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        if (rate > 0) {
            // Frame n is due at start + n / rate: send when due, sleeping only
            // when far enough ahead that the sleep's own lateness cannot bunch frames.
            const auto due = start + static_cast<std::int64_t>(double(n) * 1e9 / rate);
            for (std::int64_t left = due - MonotonicNs(); left > 0; left = due - MonotonicNs()) {
                if (left > 200'000) {
                    timespec pause{0, left - 100'000};
                    nanosleep(&pause, nullptr);
                }
            }
        }
        const auto frame =
            Frame(UdpFrameText(static_cast<std::uint32_t>(n)), static_cast<std::uint32_t>(n));
        if (::sendto(fd, frame.data(), frame.size(), 0, address, sizeof to) ==
            static_cast<ssize_t>(frame.size()))
            ++sent;
    }
    ::close(fd);
    return sent;
}

bool TcpClients::Connect(int port, int clients, const std::function<bool(int)>& accepted) {
    const sockaddr_in to = Loopback(port);
    for (int i = 1; i <= clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        fds_.push_back(fd);
        // A receiver that stops reading must not hang the benchmark.
        timeval limit{SendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || !accepted(i))
            return false;
    }
    return true;
}

std::uint64_t TcpClients::Send(std::uint32_t frames) {
    // A few threads, each writing its clients' frames in turn with blocking
    // sends, so that all connections carry data at once.
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> sent((fds_.size() + ClientsPerThread - 1) / ClientsPerThread, 0);
    for (std::size_t t = 0; t < sent.size(); ++t) {
        threads.emplace_back([this, t, frames, &sent] {
            const std::size_t first = t * ClientsPerThread;
            const std::size_t end = std::min(fds_.size(), first + ClientsPerThread);
            for (std::uint32_t n = 0; n < frames; ++n) {
                for (std::size_t c = first; c < end; ++c) {
                    const auto frame = Frame(TcpFrameText(static_cast<int>(c + 1), n), n);
                    if (SendAll(fds_[c], frame.data(), frame.size()))
                        sent[t] += frame.size();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::uint64_t total = 0;
    for (const auto bytes : sent)
        total += bytes;
    return total;
}

void TcpClients::Close() {
    for (const int fd : fds_)
        ::close(fd);
    fds_.clear();
}

} // namespace bench
