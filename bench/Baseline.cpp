// The yardstick: what one thread costs that takes one frame per wakeup of
// poll() and does nothing else with it; or, the floor, every frame waiting
// (datagrams one by one or by recvmmsg; a stream in large reads, keeping only
// its last whole frame).

#include "bench/Receivers.h"
#include "bench/Senders.h"
#include "net/DataFrame.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace bench {

namespace {
// Limits how many connections are accepted over the whole run: a closed one keeps its slot in fds,
// so it still counts.
constexpr int MaxClients = 100;

// recvmmsg's messages: each a frame's room and its sender.
struct Batch {
    static constexpr unsigned Size = 64;
    // Each header points into this object's own arrays, so a Batch has to stay where it was built:
    // the headers of a copy would still point into the original.
    Batch() {
        for (unsigned i = 0; i < Size; ++i) {
            pieces[i] = {bytes + i * wirelet::FrameSize, wirelet::FrameSize};
            headers[i].msg_hdr.msg_name = &senders[i];
            headers[i].msg_hdr.msg_iov = &pieces[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    const std::uint8_t* Frame(unsigned i) const { return bytes + i * wirelet::FrameSize; }
    std::uint8_t bytes[Size * wirelet::FrameSize] = {};
    iovec pieces[Size]{};
    sockaddr_in senders[Size]{};
    mmsghdr headers[Size]{};
};

// A stream's last whole frame, kept from large reads: only the bytes of the
// frame that straddles two reads are copied on the way.
struct StreamTail {
    // Leaves in `last` the newest frame completed so far and keeps the unfinished rest for the
    // next call. With F for FrameSize: if F - 10 bytes are held and 2F + 30 arrive, 10 complete
    // the held frame, the second of the two whole frames after it ends up in `last`, and 20 bytes
    // stay held.
    void Take(const std::uint8_t* data, std::size_t size, std::uint8_t* last) {
        if (held > 0) {
            const std::size_t count = std::min(size, wirelet::FrameSize - held);
            std::memcpy(partial + held, data, count);
            held += count;
            data += count;
            size -= count;
            // The read was too short to finish the held frame, so `last` stays as it was.
            if (held < wirelet::FrameSize)
                return;
            // Needed for when no whole frame follows in this read; otherwise the copy below
            // replaces it.
            std::memcpy(last, partial, wirelet::FrameSize);
            held = 0;
        }
        const std::size_t whole = size / wirelet::FrameSize;
        if (whole > 0)
            std::memcpy(last, data + (whole - 1) * wirelet::FrameSize, wirelet::FrameSize);
        // Less than one frame, so `partial` has room for it and the next call's subtraction cannot
        // wrap.
        held = size - whole * wirelet::FrameSize;
        std::memcpy(partial, data + whole * wirelet::FrameSize, held);
    }
    std::uint8_t partial[wirelet::FrameSize] = {};
    std::size_t held = 0;
};

int OpenSocket(const ReceiverOptions& options) {
    const bool tcp = options.proto == Proto::Tcp;
    const int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    if (tcp) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    } else if (options.receiveBuffer > 0) {
        // The kernel doubles what is set: half of the window's reported size
        // gives the same size here.
        const int half = options.receiveBuffer / 2;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &half, sizeof half);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(options.port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (tcp && ::listen(fd, SOMAXCONN) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The driver's commands waiting on stdin, handed to the meter; false once the
// driver has gone.
bool TakeCommands(LoadMeter& meter) {
    std::vector<std::string> lines;
    const bool open = ReadLines(STDIN_FILENO, lines);
    for (const auto& line : lines)
        meter.Command(line);
    return open;
}

// The result record of a bare receiver, with the last whole frame it took.
void PrintResult(const LoadMeter& meter, int main, const std::uint8_t* last) {
    Record record = meter.Figures();
    record["shown"] = record["positive"];
    record["rcvbuf"] = std::to_string(ReceiveBufferBytes(main));
    const auto frame = wirelet::DataFrame::Decode(last, wirelet::FrameSize);
    record["last_index"] = std::to_string(frame.Index);
    record["last_number"] = std::to_string(FrameNumber(frame.Text()));
    std::printf("%s\n", FormatRecord(record).c_str());
    std::fflush(stdout);
}

// The plain epoll drain loop of a TCP server: one epoll set for the listener,
// the connections and the driver's commands, each readable connection read
// in large pieces until it is empty.
int RunEpollDrain(int main, LoadMeter& meter) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = STDIN_FILENO;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &watch);
    watch.data.fd = main;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, main, &watch);
    std::vector<int> connections;
    std::unordered_map<int, StreamTail> tails; // by descriptor
    std::vector<std::uint8_t> piece(65536);
    std::uint8_t last[wirelet::FrameSize] = {};
    std::printf("ready\n");
    std::fflush(stdout);
    epoll_event events[128];
    std::int64_t nextTick = NowNs() + std::int64_t{TickMs} * 1'000'000;
    for (;;) {
        const std::int64_t wait = std::max<std::int64_t>(0, (nextTick - NowNs()) / 1'000'000);
        const int n = ::epoll_wait(epoll, events, 128, static_cast<int>(wait));
        if (NowNs() >= nextTick) {
            nextTick = NowNs() + std::int64_t{TickMs} * 1'000'000;
            if (meter.Tick())
                break;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == STDIN_FILENO) {
                if (!TakeCommands(meter))
                    return 1; // the driver has gone
            } else if (fd == main) {
                const int client = ::accept4(main, nullptr, nullptr, SOCK_NONBLOCK);
                if (client < 0)
                    continue;
                watch.data.fd = client;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, client, &watch);
                connections.push_back(client);
                std::printf("conn %zu\n", connections.size());
                std::fflush(stdout);
            } else {
                ssize_t got;
                while ((got = ::recv(fd, piece.data(), piece.size(), 0)) > 0)
                    tails[fd].Take(piece.data(), static_cast<std::size_t>(got), last);
                if (got == 0) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    std::erase(connections, fd);
                    tails.erase(fd);
                }
            }
        }
    }
    PrintResult(meter, main, last);
    for (const int fd : connections)
        ::close(fd);
    ::close(epoll);
    return 0;
}

// The plain recvmmsg loop: the receive itself waits (MSG_WAITFORONE), one
// system call a wake-up, a whole ring taken again at once. The driver's
// commands and the tick are looked at between receives, the receive timing
// out after a tick when nothing comes.
int RunBlockingMmsg(int main, LoadMeter& meter) {
    timeval tick{0, suseconds_t{TickMs} * 1000};
    ::setsockopt(main, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    Batch batch;
    std::uint8_t last[wirelet::FrameSize] = {};
    std::printf("ready\n");
    std::fflush(stdout);
    std::int64_t nextTick = NowNs() + std::int64_t{TickMs} * 1'000'000;
    for (;;) {
        for (auto& header : batch.headers)
            header.msg_hdr.msg_namelen = sizeof(sockaddr_in);
        const int n = ::recvmmsg(main, batch.headers, Batch::Size, MSG_WAITFORONE, nullptr);
        if (n > 0)
            std::memcpy(last, batch.Frame(unsigned(n) - 1), sizeof last);
        if (NowNs() < nextTick)
            continue;
        nextTick = NowNs() + std::int64_t{TickMs} * 1'000'000;
        pollfd commands{STDIN_FILENO, POLLIN, 0};
        if (::poll(&commands, 1, 0) == 1 && !TakeCommands(meter))
            return 1; // the driver has gone
        if (meter.Tick())
            break;
    }
    PrintResult(meter, main, last);
    return 0;
}
} // namespace

int RunBaseline(const ReceiverOptions& options) {
    const int main = OpenSocket(options);
    if (main < 0) {
        std::perror("baseline: socket");
        return 1;
    }
    if (options.kind == BareKind::Epoll ||
        (options.kind == BareKind::Mmsg && options.proto == Proto::Udp)) {
        LoadMeter meter(options.proto, options.port);
        const int status = options.kind == BareKind::Epoll ? RunEpollDrain(main, meter)
                                                           : RunBlockingMmsg(main, meter);
        ::close(main);
        return status;
    }
    LoadMeter meter(options.proto, options.port);
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {main, POLLIN, 0}};
    std::uint8_t last[wirelet::FrameSize] = {};
    std::vector<StreamTail> tails; // TCP drain: one a connection, beside fds[2...]
    std::vector<std::uint8_t> piece(65536);
    std::printf("ready\n");
    std::fflush(stdout);

    std::int64_t nextTick = NowNs() + std::int64_t{TickMs} * 1'000'000;
    for (;;) {
        const std::int64_t wait = std::max<std::int64_t>(0, (nextTick - NowNs()) / 1'000'000);
        ::poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (NowNs() >= nextTick) {
            nextTick = NowNs() + std::int64_t{TickMs} * 1'000'000;
            if (meter.Tick())
                break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) && !TakeCommands(meter))
            return 1; // the driver has gone
        if (fds[1].revents & POLLIN) {
            if (options.proto == Proto::Udp) {
                const int flags = options.kind == BareKind::Drain ? MSG_DONTWAIT : 0;
                do {
                    std::uint8_t buffer[wirelet::FrameSize] = {};
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    if (::recvfrom(main, buffer, sizeof buffer, flags,
                                   reinterpret_cast<sockaddr*>(&from), &length) < 0)
                        break;
                    std::memcpy(last, buffer, sizeof last);
                } while (options.kind == BareKind::Drain);
            } else if (fds.size() - 2 < MaxClients) {
                const int client = ::accept(main, nullptr, nullptr);
                if (client >= 0) {
                    fds.push_back({client, POLLIN, 0});
                    tails.emplace_back();
                    std::printf("conn %zu\n", fds.size() - 2);
                    std::fflush(stdout);
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || fds[i].fd < 0)
                continue;
            ssize_t n = 0;
            if (options.kind == BareKind::Drain) {
                // Large reads until the connection has nothing more.
                while ((n = ::recv(fds[i].fd, piece.data(), piece.size(), MSG_DONTWAIT)) > 0)
                    tails[i - 2].Take(piece.data(), static_cast<std::size_t>(n), last);
            } else {
                std::uint8_t buffer[wirelet::FrameSize] = {};
                n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0)
                    std::memcpy(last, buffer, sizeof last);
            }
            if (n == 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1; // poll ignores it from now on
            }
        }
    }

    PrintResult(meter, main, last);
    for (const auto& p : fds)
        if (p.fd > STDIN_FILENO)
            ::close(p.fd);
    return 0;
}

} // namespace bench
