#include "bench/Senders.h"

#include "net/DataFrame.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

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

// The monotonic clock does not jump when the system time is set, so pacing and the connect
// deadline hold.
std::int64_t MonotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Loops because a stream send may take only part of the data. With MSG_NOSIGNAL a closed
// connection makes this return false instead of raising SIGPIPE, which would end the process.
// After false, a part of the data may already have gone out.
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

std::string UdpFrameText(int sender, std::uint32_t n) {
    char text[32];
    // The eight-digit padding must match FrameNumber, which accepts exactly eight digits after the
    // '#'; numbers up to 99,999,999 fit.
    std::snprintf(text, sizeof text, "udp s%d #%08u", sender, n);
    return text;
}

std::string TcpFrameText(int client, std::uint32_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "tcp c%03d #%08u", client, n);
    return text;
}

std::int64_t FrameNumber(const std::string& text) {
    const auto hash = text.rfind('#');
    // Exactly eight characters must follow the last '#': in "udp s0 #00000042" it is at 7, the
    // size is 16, and the result is 42.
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

namespace {
// Waits until `due` (CLOCK_MONOTONIC): sleeps only when far enough ahead that
// the sleep's own lateness cannot bunch frames, then spins.
void WaitUntil(std::int64_t due) {
    for (std::int64_t left = due - MonotonicNs(); left > 0; left = due - MonotonicNs()) {
        if (left > 200'000) {
            timespec pause{0, left - 100'000};
            nanosleep(&pause, nullptr);
        }
    }
}
} // namespace

std::uint64_t SendUdp(int port, std::uint64_t count, double rate,
                      std::vector<std::int64_t>* sentNs) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    const sockaddr_in to = Loopback(port);
    const auto* address = reinterpret_cast<const sockaddr*>(&to);
    const std::int64_t start = MonotonicNs();
    std::uint64_t sent = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
        // Frame n is due at start + n / rate.
        if (rate > 0)
            WaitUntil(start + static_cast<std::int64_t>(double(n) * 1e9 / rate));
        const auto frame =
            Frame(UdpFrameText(0, static_cast<std::uint32_t>(n)), static_cast<std::uint32_t>(n));
        if (sentNs)
            sentNs->push_back(MonotonicNs());
        if (::sendto(fd, frame.data(), frame.size(), 0, address, sizeof to) ==
            static_cast<ssize_t>(frame.size()))
            ++sent;
    }
    ::close(fd);
    return sent;
}

std::uint64_t FloodUdp(int port, std::uint64_t count, int senders) {
    constexpr unsigned Batch = 32;
    std::vector<std::uint64_t> sent(static_cast<std::size_t>(senders), 0);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(senders));
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0)
                return;
            sockaddr_in to = Loopback(port);
            const std::uint64_t mine = count / std::uint64_t(senders) +
                                       (std::uint64_t(t) < count % std::uint64_t(senders));
            std::vector<wirelet::FrameBytes> frames(Batch);
            mmsghdr headers[Batch];
            iovec pieces[Batch];
            for (std::uint64_t n = 0; n < mine;) {
                const unsigned k = static_cast<unsigned>(std::min<std::uint64_t>(Batch, mine - n));
                for (unsigned i = 0; i < k; ++i) {
                    const auto number = static_cast<std::uint32_t>(n + i);
                    frames[i] = Frame(UdpFrameText(t, number), number);
                    pieces[i] = {frames[i].data(), frames[i].size()};
                    headers[i] = {};
                    headers[i].msg_hdr.msg_name = &to;
                    headers[i].msg_hdr.msg_namelen = sizeof to;
                    headers[i].msg_hdr.msg_iov = &pieces[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                const int done = ::sendmmsg(fd, headers, k, 0);
                if (done < 0 && errno == EINTR)
                    continue;
                if (done <= 0)
                    break;
                n += static_cast<std::uint64_t>(done);
                sent[std::size_t(t)] += static_cast<std::uint64_t>(done);
            }
            ::close(fd);
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::uint64_t total = 0;
    for (const auto n : sent)
        total += n;
    return total;
}

// On false, the sockets opened so far stay in fds_ until Close or the destructor releases them.
bool TcpClients::ConnectAtOnce(int port, int clients, int timeoutMs) {
    const sockaddr_in to = Loopback(port);
    std::vector<pollfd> waiting;
    for (int i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        fds_.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS)
            return false;
        waiting.push_back({fd, POLLOUT, 0});
    }
    const std::int64_t deadline = MonotonicNs() + std::int64_t{timeoutMs} * 1'000'000;
    std::size_t made = 0;
    while (made < waiting.size()) {
        const std::int64_t left = (deadline - MonotonicNs()) / 1'000'000;
        if (left <= 0 || ::poll(waiting.data(), waiting.size(), static_cast<int>(left)) < 0)
            return false;
        for (auto& p : waiting) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            // A refused connection also wakes poll, so SO_ERROR is what tells it from one that was
            // made.
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0)
                return false;
            p.fd = -1; // made: poll ignores it from now on
            ++made;
        }
    }
    for (const int fd : fds_) {
        // Blocking sends from here on; a receiver that stops reading must
        // not hang the benchmark.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval limit{SendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return true;
}

std::uint64_t TcpClients::Send(std::uint32_t frames, std::uint32_t perWrite) {
    // A few threads, each writing its clients' blocks in turn with blocking
    // sends, so that all connections carry data at once.
    perWrite = std::max<std::uint32_t>(perWrite, 1);
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> sent((fds_.size() + ClientsPerThread - 1) / ClientsPerThread, 0);
    for (std::size_t t = 0; t < sent.size(); ++t) {
        threads.emplace_back([this, t, frames, perWrite, &sent] {
            const std::size_t first = t * ClientsPerThread;
            const std::size_t end = std::min(fds_.size(), first + ClientsPerThread);
            std::vector<std::uint8_t> block;
            for (std::uint32_t n = 0; n < frames; n += perWrite) {
                const std::uint32_t count = std::min(perWrite, frames - n);
                for (std::size_t c = first; c < end; ++c) {
                    block.clear();
                    for (std::uint32_t i = n; i < n + count; ++i) {
                        const auto frame = Frame(TcpFrameText(static_cast<int>(c + 1), i), i);
                        block.insert(block.end(), frame.begin(), frame.end());
                    }
                    if (SendAll(fds_[c], block.data(), block.size()))
                        sent[t] += block.size();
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

std::uint64_t TcpClients::SendPaced(std::uint32_t frames, double rate) {
    std::uint64_t sent = 0;
    const std::int64_t start = MonotonicNs();
    for (std::uint32_t n = 0; n < frames; ++n) {
        WaitUntil(start + static_cast<std::int64_t>(double(n) * 1e9 / rate));
        for (std::size_t c = 0; c < fds_.size(); ++c) {
            const auto frame = Frame(TcpFrameText(static_cast<int>(c + 1), n), n);
            if (SendAll(fds_[c], frame.data(), frame.size()))
                sent += frame.size();
        }
    }
    return sent;
}

std::uint64_t TcpClients::SendInPieces(std::uint32_t frames, std::size_t maxPiece) {
    if (fds_.empty() || maxPiece == 0)
        return 0;
    // The stream is made a batch of frames at a time and written piece by
    // piece; a piece may run on into the next batch.
    constexpr std::uint32_t BatchFrames = 4096;
    // The fixed seed repeats the same sequence of piece sizes for the same maxPiece.
    std::mt19937 random(124);
    std::uniform_int_distribution<std::size_t> pieceSize(1, maxPiece);
    std::vector<std::uint8_t> pending;
    std::uint64_t sent = 0;
    std::size_t piece = pieceSize(random);
    // Ends once every frame is made and the buffer is drained; the inner loop leaves bytes behind
    // only while frames are still to come.
    for (std::uint32_t n = 0; n < frames || !pending.empty();) {
        for (std::uint32_t i = 0; i < BatchFrames && n < frames; ++i, ++n) {
            const auto frame = Frame(TcpFrameText(1, n), n);
            pending.insert(pending.end(), frame.begin(), frame.end());
        }
        std::size_t at = 0;
        // Whole pieces while the batch holds them; the last, short one only
        // once every frame is made.
        while (pending.size() - at >= piece || (n == frames && at < pending.size())) {
            // With 50 bytes left and a piece of 80, the bytes wait for the next batch; after the
            // last frame they go out as a piece of 50.
            const std::size_t size = std::min(piece, pending.size() - at);
            if (!SendAll(fds_[0], pending.data() + at, size))
                return sent;
            sent += size;
            at += size;
            piece = pieceSize(random);
        }
        // Removes the written bytes once per batch, since erasing at the front moves everything
        // behind it.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return sent;
}

void TcpClients::Close() {
    for (const int fd : fds_)
        ::close(fd);
    // Clearing lets Close run again from the destructor without closing descriptor numbers that
    // may since have been reused.
    fds_.clear();
}

} // namespace bench
