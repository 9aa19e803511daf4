// The UDP relay: a socket onward per client, many datagrams a system call.
#include "tools/peer/relay/RelayCore.h"

#include "net/DataFrame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace peer {

namespace {

constexpr std::size_t Batch = 64;                     // datagrams a recvmmsg or sendmmsg
constexpr std::size_t MaxDatagram = 65536;            // and the most each can be
constexpr int ReadBudget = 8;                         // reads a socket a turn of the loop
constexpr int SocketBuffer = 4 << 20;                 // net.core.rmem_max caps it (4 MiB here)
constexpr auto ClientIdle = std::chrono::seconds(60); // a UDP client is forgotten
constexpr std::size_t QueueUnits = 1024;              // UDP: units a full socket holds up

std::uint64_t Key(const sockaddr_in& a) {
    return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

void SetBuffers(const Fd& fd) {
    for (int option : {SO_RCVBUF, SO_SNDBUF})
        ::setsockopt(fd.Get(), SOL_SOCKET, option, &SocketBuffer, sizeof SocketBuffer);
}

// Points one message of a recvmmsg or sendmmsg at its datagram's bytes and,
// when given, at its address (where it came from, or where it goes).
void Point(mmsghdr& message, iovec& vector, void* bytes, std::size_t size, sockaddr_in* address) {
    vector = {bytes, size};
    message = {};
    message.msg_hdr.msg_iov = &vector;
    message.msg_hdr.msg_iovlen = 1;
    if (address != nullptr) {
        message.msg_hdr.msg_name = address;
        message.msg_hdr.msg_namelen = sizeof *address;
    }
}

struct UdpFlow {
    int number = 0;
    sockaddr_in client{};
    Fd upstream; // connected to HOST:PORT
    Way up, down;
    std::deque<Impairer::Unit> toServer, toClient; // what the sockets did not take yet
    Clock::time_point lastActive{};
    bool refusedNoted = false;
};

using Flows = std::map<std::uint64_t, std::unique_ptr<UdpFlow>>;

class UdpRelay final : public RelayCore {
public:
    using RelayCore::RelayCore;

private:
    void Open() override;
    void Pump(Clock::time_point now) override;
    bool Idle() const override;
    void Wakes(std::optional<Clock::time_point>& wake, Clock::time_point now) const override;
    void Watch(Watches& watches) override;
    void OpenCounts(ImpairCounts& up, ImpairCounts& down) const override;
    std::vector<Impairer*> Impairers() override;

    // The flow of the client at `from`, begun if it is new; null when the
    // relay cannot open its socket onward (the datagram is then dropped).
    UdpFlow* FlowFor(const sockaddr_in& from);
    // A socket onward to the destination; none when it cannot be had, with
    // the errno and what failed.
    Fd Onward(int& error, std::string& call);
    // Receives a batch from `fd` into the buffers (with the senders' addresses
    // when `senders`): how many came, as recvmmsg says.
    int Receive(int fd, bool senders);
    std::string Datagram(int i) const;
    void ReadClients();
    void ReadServer(UdpFlow& flow);
    void NoteRefused(UdpFlow& flow);
    void Flush(UdpFlow& flow, bool toServer);
    void ExpireClients(Clock::time_point now);
    void Forget(Flows::iterator it, const char* reason);

    Flows clients_;
    std::set<std::pair<std::string, int>> unservedNoted_; // (call, errno) told once each
    std::vector<char> buffers_ = std::vector<char>(Batch * MaxDatagram);
    std::vector<mmsghdr> messages_ = std::vector<mmsghdr>(Batch);
    std::vector<iovec> vectors_ = std::vector<iovec>(Batch);
    std::vector<sockaddr_in> senders_ = std::vector<sockaddr_in>(Batch);
};

void UdpRelay::Open() {
    listener_ = OpenSocket(SOCK_DGRAM);
    SetBuffers(listener_);
    BindTo(listener_, listenAddress_);
    if (!options_.quiet)
        Note("listening on " + EndpointText(LocalName(listener_)) + ", relaying to " +
             EndpointText(destination_));
}

void UdpRelay::OpenCounts(ImpairCounts& up, ImpairCounts& down) const {
    for (const auto& [key, flow] : clients_) {
        up += flow->up.Counts();
        down += flow->down.Counts();
    }
}

std::vector<Impairer*> UdpRelay::Impairers() {
    std::vector<Impairer*> impairers;
    for (auto& [key, flow] : clients_) {
        for (Way* way : {&flow->up, &flow->down}) {
            if (way->impairer)
                impairers.push_back(&*way->impairer);
        }
    }
    return impairers;
}

bool UdpRelay::Idle() const {
    return std::none_of(clients_.begin(), clients_.end(), [](const auto& entry) {
        const UdpFlow& flow = *entry.second;
        return flow.up.Holds() || flow.down.Holds() || !flow.toServer.empty() ||
               !flow.toClient.empty();
    });
}

void UdpRelay::Wakes(std::optional<Clock::time_point>& wake, Clock::time_point now) const {
    for (const auto& [key, flow] : clients_) {
        WaysDue(flow->up, flow->down, wake, now);
        Sooner(wake, flow->lastActive + ClientIdle);
    }
}

void UdpRelay::Pump(Clock::time_point now) {
    for (auto& [key, flow] : clients_) {
        const auto at = Clock::now();
        for (bool toServer : {true, false}) {
            Way& way = toServer ? flow->up : flow->down;
            if (!way.impairer)
                continue;
            auto& queue = toServer ? flow->toServer : flow->toClient;
            DrainDue(way, at, [&](Impairer::Unit unit) { queue.push_back(std::move(unit)); });
            Flush(*flow, toServer);
            TakeEvents(way, flow->number);
        }
    }
    ExpireClients(now);
}

void UdpRelay::Watch(Watches& watches) {
    bool readClients = true;
    bool writeClients = false;
    for (const auto& [key, flow] : clients_) {
        readClients = readClients && flow->toServer.size() < QueueUnits;
        writeClients = writeClients || !flow->toClient.empty();
    }
    watches.Add(listener_.Get(),
                static_cast<short>((readClients ? POLLIN : 0) | (writeClients ? POLLOUT : 0)),
                [this](short revents) {
                    if (revents & POLLOUT) {
                        for (auto& [key, flow] : clients_)
                            Flush(*flow, false);
                    }
                    if (revents & (POLLIN | POLLERR))
                        ReadClients();
                });
    for (const auto& [key, flow] : clients_) {
        const short events = static_cast<short>((flow->toClient.size() < QueueUnits ? POLLIN : 0) |
                                                (flow->toServer.empty() ? 0 : POLLOUT));
        watches.Add(flow->upstream.Get(), events, [this, key = key](short revents) {
            const auto found = clients_.find(key);
            if (found == clients_.end())
                return; // forgotten meanwhile, to make room
            if (revents & POLLOUT)
                Flush(*found->second, true);
            if (revents & (POLLIN | POLLERR))
                ReadServer(*found->second);
        });
    }
}

UdpFlow* UdpRelay::FlowFor(const sockaddr_in& from) {
    const auto found = clients_.find(Key(from));
    if (found != clients_.end())
        return found->second.get();
    if (clients_.size() >= MaxClients) {
        auto idlest =
            std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
                return a.second->lastActive < b.second->lastActive;
            });
        Note("client #" + std::to_string(idlest->second->number) +
             " forgotten: 1000 clients at once");
        Forget(idlest, "room");
    }
    int error = 0;
    std::string call;
    Fd upstream = Onward(error, call);
    if (!upstream) {
        // This client goes unserved, for now; the others are not concerned.
        if (unservedNoted_.emplace(call, error).second)
            Note("client " + EndpointText(from) + " not served: " + call + ": " +
                 std::strerror(error) + "; its datagrams are dropped (told once a cause)");
        return nullptr;
    }
    auto flow = std::make_unique<UdpFlow>();
    flow->number = ++flows_;
    flow->client = from;
    flow->upstream = std::move(upstream);
    flow->up = MakeWay(Direction::Up, flow->number);
    flow->down = MakeWay(Direction::Down, flow->number);
    flow->lastActive = Clock::now();
    if (!options_.quiet)
        Note("client #" + std::to_string(flow->number) + " " + EndpointText(from));
    LinkEvent("new", flow->number, "client", "address", EndpointText(from));
    UdpFlow* raw = flow.get();
    clients_.emplace(Key(from), std::move(flow));
    return raw;
}

Fd UdpRelay::Onward(int& error, std::string& call) {
    Fd fd;
    do {
        fd = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    } while (!fd && errno == EINTR);
    if (!fd) {
        error = errno;
        call = "socket";
        return fd;
    }
    SetBuffers(fd);
    // A UDP connect only sets the address: one interrupted is made again.
    int result = 0;
    do {
        result = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&destination_),
                           sizeof destination_);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        call = "connect to " + EndpointText(destination_);
        fd.Reset();
    }
    return fd;
}

void UdpRelay::Forget(Flows::iterator it, const char* reason) {
    LinkEvent("forgotten", it->second->number, "client", "reason", reason);
    Retire(it->second->up, it->second->down);
    clients_.erase(it);
}

void UdpRelay::ExpireClients(Clock::time_point now) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        UdpFlow& flow = *it->second;
        const bool quiet = now - flow.lastActive >= ClientIdle && !flow.up.Holds() &&
                           !flow.down.Holds() && flow.toServer.empty() && flow.toClient.empty();
        auto next = std::next(it);
        if (quiet) {
            if (!options_.quiet)
                Note("client #" + std::to_string(flow.number) + " forgotten after 60 s of quiet");
            Forget(it, "idle");
        }
        it = next;
    }
}

int UdpRelay::Receive(int fd, bool senders) {
    for (std::size_t i = 0; i < Batch; ++i)
        Point(messages_[i], vectors_[i], buffers_.data() + i * MaxDatagram, MaxDatagram,
              senders ? &senders_[i] : nullptr);
    return ::recvmmsg(fd, messages_.data(), Batch, MSG_DONTWAIT, nullptr);
}

std::string UdpRelay::Datagram(int i) const {
    const auto k = static_cast<std::size_t>(i);
    const std::size_t size = std::min<std::size_t>(messages_[k].msg_len, MaxDatagram);
    return std::string(buffers_.data() + k * MaxDatagram, size);
}

void UdpRelay::ReadClients() {
    for (int budget = ReadBudget; budget > 0; --budget) {
        const int n = Receive(listener_.Get(), true);
        if (n <= 0)
            return; // EAGAIN: all taken; a port-unreachable from a client is no concern here
        const auto now = Clock::now();
        lastActivity_ = now;
        std::vector<std::uint64_t> touched; // keys: a flow may be forgotten to make room
        for (int i = 0; i < n; ++i) {
            const sockaddr_in& sender = senders_[static_cast<std::size_t>(i)];
            UdpFlow* flow = FlowFor(sender);
            if (flow == nullptr) {
                Unserved(Direction::Up, 1);
                continue;
            }
            flow->lastActive = now;
            UnitIn(flow->up, Datagram(i),
                   [&](Impairer::Unit unit) { flow->toServer.push_back(std::move(unit)); });
            const std::uint64_t key = Key(sender);
            if (std::find(touched.begin(), touched.end(), key) == touched.end())
                touched.push_back(key);
        }
        for (std::uint64_t key : touched) {
            const auto found = clients_.find(key);
            if (found == clients_.end())
                continue;
            Flush(*found->second, true);
            TakeEvents(found->second->up, found->second->number);
        }
        if (static_cast<std::size_t>(n) < Batch)
            return;
    }
}

void UdpRelay::NoteRefused(UdpFlow& flow) {
    if (!flow.refusedNoted)
        Note(EndpointText(destination_) + " refuses the datagrams of client #" +
             std::to_string(flow.number) + " (port unreachable)");
    flow.refusedNoted = true;
}

void UdpRelay::ReadServer(UdpFlow& flow) {
    for (int budget = ReadBudget; budget > 0; --budget) {
        const int n = Receive(flow.upstream.Get(), false);
        if (n < 0) {
            if (errno == ECONNREFUSED) {
                NoteRefused(flow);
                continue;
            }
            return;
        }
        if (n == 0)
            return;
        const auto now = Clock::now();
        lastActivity_ = now;
        flow.lastActive = now;
        for (int i = 0; i < n; ++i)
            UnitIn(flow.down, Datagram(i),
                   [&](Impairer::Unit unit) { flow.toClient.push_back(std::move(unit)); });
        Flush(flow, false);
        TakeEvents(flow.down, flow.number);
        if (static_cast<std::size_t>(n) < Batch)
            return;
    }
}

// Writes what waits, many datagrams a call, until the socket would block.
void UdpRelay::Flush(UdpFlow& flow, bool toServer) {
    auto& queue = toServer ? flow.toServer : flow.toClient;
    Way& way = toServer ? flow.up : flow.down;
    const int fd = toServer ? flow.upstream.Get() : listener_.Get();
    mmsghdr messages[Batch];
    iovec vectors[Batch];
    while (!queue.empty()) {
        const std::size_t count = std::min(queue.size(), Batch);
        for (std::size_t i = 0; i < count; ++i)
            Point(messages[i], vectors[i], queue[i].bytes.data(), queue[i].bytes.size(),
                  toServer ? nullptr : &flow.client);
        const int sent = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (sent > 0) {
            if (relay_.logAll) {
                for (int i = 0; i < sent; ++i) {
                    const Impairer::Unit& unit = queue[static_cast<std::size_t>(i)];
                    LogOut(way.dir, flow.number, unit.seq, wirelet::IndexOf(unit.bytes),
                           unit.bytes.size());
                }
            }
            queue.erase(queue.begin(), queue.begin() + sent);
            way.CountOut(sent);
            lastActivity_ = Clock::now();
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return; // POLLOUT tells when to go on
        // The unit at the front cannot go (port unreachable, too long): it is lost.
        if (errno == ECONNREFUSED)
            NoteRefused(flow);
        else
            Note("cannot relay a datagram of " + std::to_string(queue.front().bytes.size()) +
                 " bytes to " +
                 (toServer ? EndpointText(destination_) : EndpointText(flow.client)) + ": " +
                 std::strerror(errno));
        queue.pop_front();
    }
}

} // namespace

std::unique_ptr<RelayCore> MakeUdpRelay(const Options& options, std::string program) {
    return std::make_unique<UdpRelay>(options, std::move(program));
}

} // namespace peer
