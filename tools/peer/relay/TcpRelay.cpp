// The TCP relay: a connection onward per client, each stream cut into frames.
#include "tools/peer/relay/TcpRelay.h"

#include "net/DataFrame.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

namespace peer {

namespace tcp {

namespace {

constexpr int ReadBudget = 8; // reads a socket a turn of the loop
constexpr auto ConnectLimit = std::chrono::seconds(30);
constexpr auto Retry = std::chrono::milliseconds(1); // a reset waiting for the wire

// Cuts what a receive brought into frames: each frame it completes goes to
// `frame`, a rest short of one stays in the cutter for the next receive (or
// the quiet limit, or the stream's end).
template <typename Frame>
void Cut(wirelet::FrameAssembler& cutter, std::string_view bytes, Clock::time_point now,
         Frame&& frame) {
    while (!bytes.empty()) {
        bytes.remove_prefix(cutter.Append(bytes.data(), bytes.size(), now));
        if (cutter.Whole()) {
            const wirelet::FrameBytes& whole = cutter.TakeBytes();
            frame(std::string_view(reinterpret_cast<const char*>(whole.data()), whole.size()));
        }
    }
}

// The rest short of a frame the cutter holds, as the unit it goes on as.
std::string TakeRest(wirelet::FrameAssembler& cutter) {
    const std::size_t held = cutter.Held();
    const wirelet::FrameBytes& bytes = cutter.TakeBytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), held);
}

} // namespace

void TcpRelay::OpenCounts(ImpairCounts& up, ImpairCounts& down) const {
    for (const auto& flow : connections_) {
        up += flow->up.Counts();
        down += flow->down.Counts();
    }
}

std::vector<Impairer*> TcpRelay::Impairers() {
    std::vector<Impairer*> impairers;
    for (auto& flow : connections_) {
        for (Way* way : {&flow->up, &flow->down}) {
            if (way->impairer)
                impairers.push_back(&*way->impairer);
        }
    }
    return impairers;
}

bool TcpRelay::Idle() const {
    return std::none_of(connections_.begin(), connections_.end(), [](const auto& flow) {
        return flow->up.Holds() || flow->down.Holds() || flow->toServer.outBytes > 0 ||
               flow->toClient.outBytes > 0 || flow->resetting;
    });
}

void TcpRelay::Wakes(std::optional<Clock::time_point>& wake, Clock::time_point now) const {
    for (const auto& flow : connections_) {
        WaysDue(flow->up, flow->down, wake, now);
        if (!flow->connected)
            Sooner(wake, flow->since + ConnectLimit);
        for (const Pipe* pipe : {&flow->toServer, &flow->toClient}) {
            if (pipe->cutter.Holding())
                Sooner(wake, pipe->cutter.Deadline());
            if (pipe->waitingForWire)
                Sooner(wake, std::max(now + Retry, pipe->lastPiece + SplitGap));
        }
        if (flow->resetting)
            Sooner(wake, now + Retry);
    }
    if (const auto resume = acceptor_.ResumeAt())
        Sooner(wake, *resume);
}

void TcpRelay::Pump(Clock::time_point now) {
    for (auto& flow : connections_)
        PumpFlow(*flow, now);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (TcpFlow& flow = **it; flow.done) {
            TakeEvents(flow.up, flow.number);
            TakeEvents(flow.down, flow.number);
            Retire(flow.up, flow.down);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void TcpRelay::Open() {
    listener_ = OpenSocket(SOCK_STREAM);
    const int on = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    BindTo(listener_, listenAddress_);
    if (::listen(listener_.Get(), SOMAXCONN) != 0)
        FailErrno("listen");
    if (!options_.quiet)
        Note("listening on " + EndpointText(LocalName(listener_)) + ", relaying to " +
             EndpointText(destination_));
}

void TcpRelay::Watch(Watches& watches) {
    if (acceptor_.Listening(Clock::now()))
        watches.Add(listener_.Get(), POLLIN, [this](short) {
            acceptor_.AcceptAll(listener_, [this](Fd client, const sockaddr_in& peer) {
                return Accepted(std::move(client), peer);
            });
        });
    // A stream pushes back rather than have its units go early: a way that
    // holds units pauses while the relay-wide hold is full (one that holds
    // none reads on, so that no flow is kept out by the others).
    auto reading = [&](const TcpFlow& flow, const Pipe& into, const Way& way) {
        return flow.connected && !flow.resetting && !into.ended &&
               into.outBytes < StreamQueueBytes &&
               (!way.impairer || way.impairer->Empty() || !HoldFull());
    };
    for (const auto& owned : connections_) {
        TcpFlow* flow = owned.get();
        if (flow->done)
            continue;
        if (!flow->connected) {
            watches.Add(flow->server.Get(), POLLOUT, [this, flow](short) {
                if (!flow->done)
                    Connected(*flow);
            });
            continue;
        }
        // One side's socket: what it sends is read, what waits for it written.
        const auto serve = [this, flow](bool client) {
            return [this, flow, client](short revents) {
                if (flow->done)
                    return;
                if (revents & (POLLOUT | POLLERR | POLLHUP))
                    FlushPipe(*flow, !client);
                if (!flow->done && (revents & (POLLIN | POLLERR | POLLHUP)))
                    ReadStream(*flow, client);
            };
        };
        const short clientEvents = static_cast<short>(
            (reading(*flow, flow->toServer, flow->up) ? POLLIN : 0) |
            (!flow->toClient.out.empty() && !flow->toClient.waitingForWire ? POLLOUT : 0));
        const short serverEvents = static_cast<short>(
            (reading(*flow, flow->toClient, flow->down) ? POLLIN : 0) |
            (!flow->toServer.out.empty() && !flow->toServer.waitingForWire ? POLLOUT : 0));
        if (flow->client && clientEvents != 0)
            watches.Add(flow->client.Get(), clientEvents, serve(true));
        if (flow->server && serverEvents != 0)
            watches.Add(flow->server.Get(), serverEvents, serve(false));
    }
}

bool TcpRelay::Accepted(Fd client, const sockaddr_in& peer) {
    if (connections_.size() >= MaxClients) {
        Note("client " + EndpointText(peer) + " refused: " + std::to_string(MaxClients) +
             " clients at once; connection reset");
        LinkEvent("refused", std::nullopt, "client", "address", EndpointText(peer));
        ResetSocket(client);
        return true;
    }
    auto flow = std::make_unique<TcpFlow>();
    flow->server = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!flow->server) {
        Note(std::string("cannot open a connection onward: ") + std::strerror(errno));
        ResetSocket(client);
        return false;
    }
    flow->number = ++flows_;
    flow->client = std::move(client);
    flow->since = Clock::now();
    flow->up = MakeWay(Direction::Up, flow->number);
    flow->down = MakeWay(Direction::Down, flow->number);
    lastActivity_ = flow->since;
    if (!options_.quiet)
        Note("client #" + std::to_string(flow->number) + " " + EndpointText(peer));
    LinkEvent("open", flow->number, "client", "address", EndpointText(peer));
    if (::connect(flow->server.Get(), reinterpret_cast<const sockaddr*>(&destination_),
                  sizeof destination_) != 0 &&
        errno != EINPROGRESS) {
        const int error = errno;
        if (error == ECONNREFUSED)
            LinkEvent("reset", flow->number, "destination");
        Abort(*flow, std::string("cannot connect to ") + EndpointText(destination_) + ": " +
                         std::strerror(error));
    }
    connections_.push_back(std::move(flow));
    return true;
}

void TcpRelay::Connected(TcpFlow& flow) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(flow.server.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        if (error == ECONNREFUSED)
            LinkEvent("reset", flow.number, "destination");
        Abort(flow,
              "cannot connect to " + EndpointText(destination_) + ": " + std::strerror(error));
        return;
    }
    flow.connected = true;
    if (!options_.quiet)
        Note("client #" + std::to_string(flow.number) + ": connected to " +
             EndpointText(destination_));
    LinkEvent("open", flow.number, "destination", "address", EndpointText(destination_));
    const int on = 1;
    for (const Fd* fd : {&flow.client, &flow.server})
        ::setsockopt(fd->Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    lastActivity_ = Clock::now();
    if (relay_.resetAfter && *relay_.resetAfter == 0) {
        if (relay_.midFrame) {
            flow.resetArmed = true;
        } else {
            ImpairEvent e;
            e.kind = ImpairEvent::Kind::Reset;
            Log(e, relay_.direction == Direction::Down ? Direction::Down : Direction::Up,
                flow.number);
            StartReset(flow);
        }
    }
}

void TcpRelay::ReadStream(TcpFlow& flow, bool fromClient) {
    const Fd& fd = fromClient ? flow.client : flow.server;
    Pipe& pipe = fromClient ? flow.toServer : flow.toClient;
    Way& way = fromClient ? flow.up : flow.down;
    for (int budget = ReadBudget; budget > 0 && !flow.done && !flow.resetting; --budget) {
        if (pipe.outBytes >= StreamQueueBytes)
            return;
        const ssize_t n = ::recv(fd.Get(), buffer_.data(), buffer_.size(), 0);
        if (n > 0) {
            const auto now = Clock::now();
            lastActivity_ = now;
            const std::string_view bytes(buffer_.data(), static_cast<std::size_t>(n));
            if (!way.impairer) {
                // Left alone: whole frames go on together, as they came.
                Chunk* chunk = nullptr;
                long long units = 0;
                Cut(pipe.cutter, bytes, now, [&](std::string_view frame) {
                    if (chunk == nullptr) {
                        if (pipe.out.empty() || pipe.out.back().alone ||
                            pipe.out.back().bytes.size() >= StreamQueueBytes)
                            pipe.out.push_back(Chunk{});
                        chunk = &pipe.out.back();
                    }
                    chunk->bytes.append(frame);
                    ++units;
                });
                if (units > 0) {
                    way.CountIn(units);
                    chunk->units += units;
                    pipe.outBytes += static_cast<std::size_t>(units) * wirelet::FrameSize;
                }
            } else {
                Cut(pipe.cutter, bytes, now, [&](std::string_view frame) {
                    StreamUnit(flow, fromClient, std::string(frame));
                });
            }
            FlushPipe(flow, fromClient);
            TakeEvents(way, flow.number);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n < 0) {
            const int error = errno;
            TakeEvents(way, flow.number);
            SideFailed(flow, fromClient, error);
            Abort(flow, std::string(fromClient ? "client" : "server") +
                            " connection: " + std::strerror(error));
            return;
        }
        EndInput(flow, fromClient);
        return;
    }
}

// The source ended: its rest goes as a unit, the held ones as they may, and
// the destination's end follows them.
void TcpRelay::EndInput(TcpFlow& flow, bool fromClient) {
    Pipe& pipe = fromClient ? flow.toServer : flow.toClient;
    Way& way = fromClient ? flow.up : flow.down;
    pipe.ended = true;
    lastActivity_ = Clock::now();
    if (!options_.quiet)
        Note("client #" + std::to_string(flow.number) + ": the " +
             (fromClient ? "client" : "destination") + " closed its end (FIN)");
    TakeEvents(way, flow.number);
    LinkEvent("close", flow.number, fromClient ? "client" : "destination");
    if (pipe.cutter.Holding())
        StreamUnit(flow, fromClient, TakeRest(pipe.cutter));
    if (way.impairer)
        way.impairer->Finish(Clock::now());
    PumpFlow(flow, Clock::now());
}

void TcpRelay::PumpFlow(TcpFlow& flow, Clock::time_point now) {
    if (flow.done)
        return;
    if (!flow.connected) {
        const auto limit = options_.timeout
                               ? std::min<Clock::duration>(Seconds(*options_.timeout), ConnectLimit)
                               : Clock::duration(ConnectLimit);
        if (now - flow.since >= limit)
            Abort(flow, "timed out connecting to " + EndpointText(destination_));
        return;
    }
    for (bool toServer : {true, false}) {
        Pipe& pipe = toServer ? flow.toServer : flow.toClient;
        Way& way = toServer ? flow.up : flow.down;
        if (pipe.cutter.Due(now))
            StreamUnit(flow, toServer, TakeRest(pipe.cutter));
        DrainDue(way, now, [&](Impairer::Unit out) { WriteUnit(flow, toServer, std::move(out)); });
        FlushPipe(flow, toServer);
        TakeEvents(way, flow.number);
        if (flow.done)
            return;
    }
    if (flow.resetting) {
        const bool drained = flow.toServer.out.empty() && flow.toClient.out.empty() &&
                             Queued(flow.client) == 0 && Queued(flow.server) == 0;
        if (drained || now >= flow.resetDeadline) {
            LoseHeld(flow, "reset");
            ResetSocket(flow.client);
            ResetSocket(flow.server);
            flow.done = true;
        }
    }
}
} // namespace tcp

std::unique_ptr<RelayCore> MakeTcpRelay(const Options& options, std::string program) {
    return std::make_unique<tcp::TcpRelay>(options, std::move(program));
}

} // namespace peer
