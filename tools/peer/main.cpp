// wirelet-peer: a command-line peer for the 124-byte frame, over plain POSIX
// sockets and one poll() loop (no Qt event loop). See --help.

#include "core/UniqueFd.h"
#include "net/DataFrame.h"
#include "tools/peer/PeerCore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using peer::Options;
using peer::Role;

constexpr std::size_t DatagramBufferSize = 65536;
constexpr int ListenBacklog = 128;

// SIGINT and SIGTERM stay blocked except inside WaitFor, so a stop that comes
// between the loop's check and its wait still interrupts that wait.
volatile std::sig_atomic_t stopSignal = 0;
extern "C" void OnStopSignal(int signal) {
    stopSignal = signal;
}
sigset_t waitMask; // the mask during waits: the stop signals unblocked

// poll() for at most `millis` (-1: no bound); 0 when the time ran out or a stop
// signal came.
int WaitFor(std::vector<pollfd>& fds, int millis) {
    timespec bound{millis / 1000, (millis % 1000) * 1000000L};
    const int ready = ::ppoll(fds.data(), fds.size(), millis < 0 ? nullptr : &bound, &waitMask);
    return ready < 0 ? 0 : ready;
}

std::string programName = "wirelet-peer";

using Fd = wirelet::UniqueFd;
using peer::Fail;
using peer::Failure;

[[noreturn]] void FailErrno(const std::string& what) {
    Fail(peer::ExitNetwork, what + ": " + std::strerror(errno));
}

Fd OpenSocket(int type) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0)
        FailErrno("socket");
    return fd;
}

void BindTo(const Fd& fd, const sockaddr_in& address) {
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        FailErrno("cannot bind " + peer::EndpointText(address));
}

sockaddr_in LocalName(const Fd& fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

void SetNonBlocking(const Fd& fd) {
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
}

std::string ReadFile(const std::string& path) {
    if (path == "-")
        return std::string(std::istreambuf_iterator<char>(std::cin), {});
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(peer::ExitUsage, "cannot read '" + path + "': " + std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct Connection {
    Fd fd;
    sockaddr_in peer{};
    int number = 0; // from 1, in order of connect or accept
    peer::FrameAssembler assembler;
    long long blocksLeft = 0; // blocks still to send on it
    std::size_t nextBlock = 0;
};

class Run {
public:
    explicit Run(Options options)
        : options_(std::move(options)), indexCounter_(options_.indexFrom), start_(Clock::now()),
          lastActivity_(start_) {
        for (const auto& path : options_.rawFiles)
            rawBlocks_.push_back(ReadFile(path));
    }

    int Execute() {
        switch (options_.role) {
        case Role::UdpSend:
            OpenUdp(false);
            break;
        case Role::UdpListen:
            OpenUdp(true);
            break;
        case Role::TcpConnect:
            ConnectAll();
            break;
        case Role::TcpListen:
            OpenListener();
            break;
        }
        const int status = Loop();
        PrintSummary();
        return status;
    }

    void PrintSummary() const {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        auto rate = [seconds](long long n) { return seconds > 0 ? n / seconds : 0.0; };
        std::fprintf(stderr,
                     "%s: sent %lld frames (%lld bytes), received %lld frames (%lld bytes) in "
                     "%.3f s, %.1f frames/s sent, %.1f frames/s received\n",
                     programName.c_str(), sentFrames_, sentBytes_, receivedFrames_, receivedBytes_,
                     seconds, rate(sentFrames_), rate(receivedFrames_));
    }

private:
    bool SendsBlocks() const { return !rawBlocks_.empty(); }
    long long BlocksPerConnection() const {
        return options_.count * static_cast<long long>(SendsBlocks() ? rawBlocks_.size() : 1);
    }

    void OpenUdp(bool listen) {
        udp_ = OpenSocket(SOCK_DGRAM);
        if (listen) {
            BindTo(udp_, options_.address);
            std::fprintf(stderr, "%s: listening on %s\n", programName.c_str(),
                         peer::EndpointText(LocalName(udp_)).c_str());
        } else {
            if (options_.localPort)
                BindTo(udp_, LocalAddress(*options_.localPort));
            udpTarget_ = options_.address;
            udpBlocksLeft_ = BlocksPerConnection();
        }
        SetNonBlocking(udp_);
    }

    sockaddr_in LocalAddress(std::uint16_t port) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        return address;
    }

    // Opens every client connection at once and waits, within --timeout, until
    // each is made; the first failure ends the run.
    void ConnectAll() {
        for (int i = 0; i < options_.clients; ++i) {
            Connection connection;
            connection.fd = OpenSocket(SOCK_STREAM);
            if (options_.localPort)
                BindTo(connection.fd, LocalAddress(*options_.localPort));
            SetNonBlocking(connection.fd);
            connection.peer = options_.address;
            connection.number = i + 1;
            connection.blocksLeft = BlocksPerConnection();
            const int result =
                ::connect(connection.fd.Get(), reinterpret_cast<const sockaddr*>(&options_.address),
                          sizeof options_.address);
            if (result != 0 && errno != EINPROGRESS)
                FailErrno("cannot connect to " + peer::EndpointText(options_.address));
            connections_.push_back(std::move(connection));
        }
        std::vector<bool> done(connections_.size(), false);
        std::size_t remaining = connections_.size();
        while (remaining > 0) {
            std::vector<pollfd> fds;
            std::vector<std::size_t> which;
            for (std::size_t i = 0; i < connections_.size(); ++i) {
                if (!done[i]) {
                    fds.push_back({connections_[i].fd.Get(), POLLOUT, 0});
                    which.push_back(i);
                }
            }
            const int ready = WaitFor(fds, WaitMillis(std::nullopt));
            if (stopSignal)
                Fail(peer::ExitInterrupted, "interrupted while connecting");
            if (ready == 0)
                Fail(peer::ExitTimeout, "timed out after " + TimeoutText() + " connecting to " +
                                            peer::EndpointText(options_.address));
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0)
                    continue;
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fds[k].fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    errno = error;
                    FailErrno("cannot connect to " + peer::EndpointText(options_.address));
                }
                done[which[k]] = true;
                --remaining;
            }
        }
        lastActivity_ = Clock::now();
    }

    void OpenListener() {
        listener_ = OpenSocket(SOCK_STREAM);
        const int on = 1;
        ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        BindTo(listener_, options_.address);
        if (::listen(listener_.Get(), ListenBacklog) != 0)
            FailErrno("listen");
        SetNonBlocking(listener_);
        std::fprintf(stderr, "%s: listening on %s\n", programName.c_str(),
                     peer::EndpointText(LocalName(listener_)).c_str());
    }

    std::string TimeoutText() const {
        char text[32];
        std::snprintf(text, sizeof text, "%g s", options_.timeout.value_or(0));
        return text;
    }

    // Milliseconds poll() may wait: until the timeout counted from the last
    // activity, or until `until` when sooner; -1 for no bound.
    int WaitMillis(std::optional<Clock::time_point> until) const {
        std::optional<Clock::time_point> deadline = until;
        if (options_.timeout) {
            const auto timeoutEnd =
                lastActivity_ + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(*options_.timeout));
            deadline = deadline ? std::min(*deadline, timeoutEnd) : timeoutEnd;
        }
        if (!deadline)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, 24 * 3600 * 1000));
    }

    bool TimedOut() const {
        return options_.timeout &&
               Clock::now() - lastActivity_ >= std::chrono::duration<double>(*options_.timeout);
    }

    bool ExpectMet() const { return options_.expect && receivedFrames_ >= *options_.expect; }

    bool SendingLeft() const {
        if (udpBlocksLeft_ > 0)
            return true;
        return std::any_of(connections_.begin(), connections_.end(),
                           [](const Connection& c) { return c.blocksLeft > 0 && c.fd.Get() >= 0; });
    }

    bool IsListener() const {
        return options_.role == Role::UdpListen || options_.role == Role::TcpListen;
    }

    // The next block to send, frames built with the running index.
    std::string NextBlock(std::size_t& rawIndex) {
        if (SendsBlocks()) {
            std::string block = rawBlocks_[rawIndex];
            rawIndex = (rawIndex + 1) % rawBlocks_.size();
            return block;
        }
        const auto bytes = wirelet::DataFrame::Build(options_.text, indexCounter_++).ToBytes();
        return std::string(bytes.begin(), bytes.end());
    }

    std::optional<Clock::time_point> NextSendTime() const {
        if (options_.rate <= 0)
            return Clock::now();
        return start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(sentFrames_ / options_.rate));
    }

    void SendOne() {
        if (udpBlocksLeft_ > 0) {
            const std::string block = NextBlock(udpNextBlock_);
            const ssize_t n =
                ::sendto(udp_.Get(), block.data(), block.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&udpTarget_), sizeof udpTarget_);
            if (n < 0 && errno != EAGAIN && errno != ENOBUFS)
                FailErrno("cannot send to " + peer::EndpointText(udpTarget_));
            if (n < 0)
                return; // the socket's buffer is full: try again at the next turn
            --udpBlocksLeft_;
            Count(sentFrames_, sentBytes_, block.size());
            return;
        }
        // Round robin over the connections that still have blocks to send.
        for (std::size_t k = 0; k < connections_.size(); ++k) {
            Connection& c = connections_[(sendCursor_ + k) % connections_.size()];
            if (c.blocksLeft <= 0 || c.fd.Get() < 0)
                continue;
            sendCursor_ = (sendCursor_ + k + 1) % connections_.size();
            const std::string block = NextBlock(c.nextBlock);
            WriteAll(c, block);
            --c.blocksLeft;
            Count(sentFrames_, sentBytes_, block.size());
            return;
        }
    }

    // A whole block on a stream, waiting (within --timeout) while the peer's
    // window is full.
    void WriteAll(Connection& c, const std::string& block) {
        std::size_t done = 0;
        while (done < block.size()) {
            const ssize_t n =
                ::send(c.fd.Get(), block.data() + done, block.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                lastActivity_ = Clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                FailErrno("cannot send to " + peer::EndpointText(c.peer));
            std::vector<pollfd> fds{{c.fd.Get(), POLLOUT, 0}};
            if (WaitFor(fds, WaitMillis(std::nullopt)) == 0)
                Fail(peer::ExitTimeout, "timed out after " + TimeoutText() + " sending to " +
                                            peer::EndpointText(c.peer));
            if (stopSignal)
                return;
        }
    }

    static void Count(long long& frames, long long& bytes, std::size_t size) {
        ++frames;
        bytes += static_cast<long long>(size);
    }

    void Show(const sockaddr_in& from, int connection, std::string_view block, std::size_t size) {
        const std::string line = peer::FormatBlock(options_.output, from, connection, block, size);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        Count(receivedFrames_, receivedBytes_, size);
        lastActivity_ = Clock::now();
    }

    void ReadUdp() {
        std::vector<char> buffer(DatagramBufferSize);
        for (;;) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(udp_.Get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return;
                if (errno == ECONNREFUSED) // an earlier send met a closed port
                    continue;
                FailErrno("receive");
            }
            const auto size = static_cast<std::size_t>(n);
            Show(from, 0, std::string_view(buffer.data(), std::min(size, buffer.size())), size);
            if (options_.role == Role::UdpListen && !repliedToFirst_) {
                repliedToFirst_ = true;
                udpTarget_ = from;
                udpBlocksLeft_ = BlocksPerConnection();
            }
            if (ExpectMet() && !options_.stay)
                return;
        }
    }

    void AcceptAll() {
        for (;;) {
            Connection c;
            socklen_t length = sizeof c.peer;
            c.fd = Fd(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&c.peer), &length,
                                SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (c.fd.Get() < 0)
                return; // nothing pending, or out of descriptors: the next turn retries
            c.number = ++acceptedCount_;
            c.blocksLeft = BlocksPerConnection();
            lastActivity_ = Clock::now();
            connections_.push_back(std::move(c));
        }
    }

    // Reads what a connection has; at its end shows the short rest, if any,
    // and closes it.
    void ReadStream(Connection& c) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(c.fd.Get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                for (const auto& frame : c.assembler.Feed(buffer, static_cast<std::size_t>(n)))
                    Show(c.peer, c.number, frame, frame.size());
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            const std::string rest = c.assembler.Finish();
            if (!rest.empty())
                Show(c.peer, c.number, rest, rest.size());
            c.fd.Reset();
            return;
        }
    }

    // Whether the run has nothing left to wait for.
    bool Finished() const {
        if (ExpectMet())
            return !SendingLeft() && !options_.stay;
        if (options_.expect || options_.stay || IsListener())
            return false;
        return !SendingLeft();
    }

    bool StreamsLeft() const {
        return std::any_of(connections_.begin(), connections_.end(),
                           [](const Connection& c) { return c.fd.Get() >= 0; });
    }

    int Loop() {
        for (;;) {
            if (Finished())
                return peer::ExitOk;
            if (stopSignal)
                return options_.expect && !ExpectMet() ? peer::ExitInterrupted : peer::ExitOk;
            if (options_.role == Role::TcpConnect && !StreamsLeft() && !SendingLeft()) {
                // Every server connection has ended: nothing more can arrive.
                if (options_.expect && !ExpectMet())
                    Fail(peer::ExitNetwork, "connection closed by " +
                                                peer::EndpointText(options_.address) +
                                                " before --expect was met");
                return peer::ExitOk;
            }

            std::optional<Clock::time_point> sendAt;
            if (SendingLeft())
                sendAt = NextSendTime();
            if (sendAt && *sendAt <= Clock::now()) {
                SendOne();
                PollOnce(0);
                continue;
            }
            if (TimedOut()) {
                if (options_.expect && !ExpectMet())
                    Fail(peer::ExitTimeout, "timed out after " + TimeoutText() +
                                                " waiting for frames (" +
                                                std::to_string(receivedFrames_) + " of " +
                                                std::to_string(*options_.expect) + " arrived)");
                return peer::ExitOk; // idle end of a listener or --stay
            }
            PollOnce(WaitMillis(sendAt));
        }
    }

    void PollOnce(int millis) {
        std::vector<pollfd> fds;
        if (udp_.Get() >= 0)
            fds.push_back({udp_.Get(), POLLIN, 0});
        if (listener_.Get() >= 0)
            fds.push_back({listener_.Get(), POLLIN, 0});
        // Indices, not pointers: accepting below may grow connections_.
        std::vector<std::size_t> streams;
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            if (connections_[i].fd.Get() >= 0) {
                fds.push_back({connections_[i].fd.Get(), POLLIN, 0});
                streams.push_back(i);
            }
        }
        const int ready = WaitFor(fds, millis);
        if (ready <= 0)
            return;
        std::size_t k = 0;
        if (udp_.Get() >= 0 && fds[k++].revents != 0)
            ReadUdp();
        if (listener_.Get() >= 0 && fds[k++].revents != 0)
            AcceptAll();
        for (std::size_t i : streams) {
            if (fds[k++].revents != 0 && (!ExpectMet() || options_.stay))
                ReadStream(connections_[i]);
        }
    }

    Options options_;
    std::vector<std::string> rawBlocks_;
    Fd udp_;
    Fd listener_;
    sockaddr_in udpTarget_{};
    long long udpBlocksLeft_ = 0;
    std::size_t udpNextBlock_ = 0;
    bool repliedToFirst_ = false;
    std::vector<Connection> connections_;
    std::size_t sendCursor_ = 0;
    int acceptedCount_ = 0;
    std::int32_t indexCounter_;
    Clock::time_point start_;
    Clock::time_point lastActivity_;
    long long sentFrames_ = 0;
    long long sentBytes_ = 0;
    long long receivedFrames_ = 0;
    long long receivedBytes_ = 0;
};

} // namespace

int main(int argc, char* argv[]) {
    if (argc > 0 && argv[0] && *argv[0]) {
        const std::string path = argv[0];
        programName = path.substr(path.find_last_of('/') + 1);
    }
    const auto parsed = peer::ParseCommandLine(argc, argv);
    if (std::holds_alternative<peer::HelpRequest>(parsed)) {
        std::cout << peer::HelpText(programName);
        return peer::ExitOk;
    }
    if (std::holds_alternative<peer::VersionRequest>(parsed)) {
        std::cout << programName << ' ' << WIRELET_VERSION << '\n';
        return peer::ExitOk;
    }
    if (const auto* error = std::get_if<peer::UsageError>(&parsed)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName.c_str(),
                     error->message.c_str(), programName.c_str());
        return peer::ExitUsage;
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stops, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    const Options& options = std::get<Options>(parsed);
    std::optional<Run> run;
    try {
        run.emplace(options);
        return run->Execute();
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", programName.c_str(), failure.message.c_str());
        if (run)
            run->PrintSummary();
        return failure.status;
    }
}
