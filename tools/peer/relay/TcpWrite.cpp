// The TCP relay's way to the wire: units queued whole, split or cut short
// before a reset, and written as the sockets take them.
#include "tools/peer/relay/TcpRelay.h"

#include "net/DataFrame.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace peer::tcp {

void ResetSocket(Fd& fd) {
    if (!fd)
        return;
    const linger abort{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.Reset();
}

int Queued(const Fd& fd) {
    int bytes = 0;
    if (::ioctl(fd.Get(), TIOCOUTQ, &bytes) != 0)
        return 0;
    return bytes;
}

void TcpRelay::StreamUnit(TcpFlow& flow, bool toServer, std::string unit) {
    UnitIn(toServer ? flow.up : flow.down, std::move(unit),
           [&](Impairer::Unit out) { WriteUnit(flow, toServer, std::move(out)); });
}

void TcpRelay::WriteUnit(TcpFlow& flow, bool toServer, Impairer::Unit unit) {
    Way& way = toServer ? flow.up : flow.down;
    if (flow.resetting || flow.done) {
        LoseUnit(way, flow.number, unit, "reset");
        return;
    }
    Pipe& pipe = toServer ? flow.toServer : flow.toClient;
    const bool impaired = way.impaired;
    auto reset = [&](std::size_t partial) {
        ImpairEvent e;
        e.kind = ImpairEvent::Kind::Reset;
        e.seq = unit.seq;
        e.index = wirelet::IndexOf(unit.bytes);
        e.size = unit.bytes.size();
        e.frames = flow.passed;
        e.partial = partial;
        Log(e, way.dir, flow.number);
        StartReset(flow);
    };
    if (impaired && flow.resetArmed) {
        const std::size_t partial = way.impairer->PartialSize(unit.bytes.size());
        pipe.out.push_back(Chunk{unit.bytes.substr(0, partial), 0, true, -1, {}, 0});
        pipe.outBytes += partial;
        reset(partial);
        return;
    }
    if (impaired && relay_.split) {
        const auto sizes = way.impairer->SplitSizes(unit.bytes.size());
        ImpairEvent e;
        e.kind = ImpairEvent::Kind::Split;
        e.seq = unit.seq;
        e.index = wirelet::IndexOf(unit.bytes);
        e.size = unit.bytes.size();
        e.pieces = sizes;
        Log(e, way.dir, flow.number);
        ++way.plain.split;
        std::size_t at = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            pipe.out.push_back(Chunk{
                unit.bytes.substr(at, sizes[i]), i + 1 == sizes.size() ? 1 : 0, true, -1, {}, 0});
            at += sizes[i];
        }
        pipe.out.back().seq = unit.seq;
        pipe.out.back().index = wirelet::IndexOf(unit.bytes);
        pipe.out.back().size = unit.bytes.size();
    } else if (relay_.logAll) {
        pipe.out.push_back(
            Chunk{unit.bytes, 1, false, unit.seq, wirelet::IndexOf(unit.bytes), unit.bytes.size()});
    } else {
        if (pipe.out.empty() || pipe.out.back().alone ||
            pipe.out.back().bytes.size() >= StreamQueueBytes)
            pipe.out.push_back(Chunk{});
        pipe.out.back().bytes += unit.bytes;
        ++pipe.out.back().units;
    }
    pipe.outBytes += unit.bytes.size();
    if (impaired && relay_.resetAfter) {
        ++flow.passed;
        if (flow.passed >= *relay_.resetAfter) {
            if (relay_.midFrame)
                flow.resetArmed = true;
            else
                reset(0);
        }
    }
}

void TcpRelay::FlushPipe(TcpFlow& flow, bool toServer) {
    Pipe& pipe = toServer ? flow.toServer : flow.toClient;
    Way& way = toServer ? flow.up : flow.down;
    const Fd& fd = toServer ? flow.server : flow.client;
    pipe.waitingForWire = false;
    if (!flow.connected || flow.done)
        return;
    while (!pipe.out.empty()) {
        Chunk& chunk = pipe.out.front();
        // A piece goes to the wire by itself: the one before it has been taken.
        if (chunk.alone && pipe.frontWritten == 0 &&
            (Queued(fd) > 0 || Clock::now() < pipe.lastPiece + SplitGap)) {
            pipe.waitingForWire = true;
            return;
        }
        const ssize_t n = ::send(fd.Get(), chunk.bytes.data() + pipe.frontWritten,
                                 chunk.bytes.size() - pipe.frontWritten, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            const int error = errno;
            TakeEvents(way, flow.number);
            SideFailed(flow, !toServer, error);
            Abort(flow, std::string("cannot send to the ") + (toServer ? "server" : "client") +
                            ": " + std::strerror(error));
            return;
        }
        lastActivity_ = Clock::now();
        pipe.frontWritten += static_cast<std::size_t>(n);
        if (pipe.frontWritten < chunk.bytes.size())
            continue;
        if (chunk.alone)
            pipe.lastPiece = lastActivity_;
        if (chunk.seq >= 0)
            LogOut(way.dir, flow.number, chunk.seq, chunk.index, chunk.size);
        way.CountOut(chunk.units);
        pipe.outBytes -= chunk.bytes.size();
        pipe.frontWritten = 0;
        pipe.out.pop_front();
    }
    if (pipe.ended && !pipe.shut && !pipe.cutter.Holding() && !way.Holds() && !flow.resetting) {
        ::shutdown(fd.Get(), SHUT_WR);
        pipe.shut = true;
        if (flow.toServer.shut && flow.toClient.shut)
            flow.done = true;
    }
}

void TcpRelay::LoseUnit(Way& way, int flow, const Impairer::Unit& unit, std::string_view why) {
    ImpairEvent e;
    e.kind = ImpairEvent::Kind::Lost;
    e.seq = unit.seq;
    e.index = wirelet::IndexOf(unit.bytes);
    e.size = unit.bytes.size();
    e.frames = 1;
    e.why = why;
    Log(e, way.dir, flow);
    ++way.plain.lost;
}

void TcpRelay::LoseHeld(TcpFlow& flow, std::string_view why) {
    for (bool toServer : {true, false}) {
        Way& way = toServer ? flow.up : flow.down;
        Pipe& pipe = toServer ? flow.toServer : flow.toClient;
        if (way.impairer) {
            way.impairer->Abandon(why);
            TakeEvents(way, flow.number);
        }
        // Chunks not written in full: a unit cut short by the reset itself
        // (units 0) is the reset's record already; of frames written
        // together, those the wire took whole count as out.
        for (std::size_t k = 0; k < pipe.out.size(); ++k) {
            Chunk& chunk = pipe.out[k];
            if (k == 0 && chunk.seq < 0 && chunk.units > 0) {
                const long long whole = std::min(
                    chunk.units, static_cast<long long>(pipe.frontWritten / wirelet::FrameSize));
                way.CountOut(whole);
                chunk.units -= whole;
            }
            if (chunk.units == 0)
                continue;
            ImpairEvent e;
            e.kind = ImpairEvent::Kind::Lost;
            e.seq = chunk.seq;
            e.index = chunk.seq >= 0 ? chunk.index : std::nullopt;
            e.size = chunk.seq >= 0 ? chunk.size : chunk.bytes.size();
            e.frames = chunk.units;
            e.why = why;
            Log(e, way.dir, flow.number);
            way.plain.lost += chunk.units;
        }
        pipe.out.clear();
        pipe.outBytes = 0;
        pipe.frontWritten = 0;
    }
}

void TcpRelay::StartReset(TcpFlow& flow) {
    flow.resetting = true;
    flow.resetArmed = false;
    flow.resetDeadline = Clock::now() + ResetDrainLimit;
}

// One side failed or refused: the other side is reset, as if it were that.
void TcpRelay::Abort(TcpFlow& flow, const std::string& why) {
    Note("client #" + std::to_string(flow.number) + ": " + why + "; connection reset");
    LoseHeld(flow, "aborted");
    ResetSocket(flow.client);
    ResetSocket(flow.server);
    flow.done = true;
    lastActivity_ = Clock::now();
}

void TcpRelay::SideFailed(TcpFlow& flow, bool client, int error) {
    const char* side = client ? "client" : "destination";
    // A write into a connection the other side reset fails with EPIPE once
    // the reset has been taken in.
    if (error == ECONNRESET || error == EPIPE)
        LinkEvent("reset", flow.number, side);
    else
        LinkEvent("error", flow.number, side, "error", std::strerror(error));
}

} // namespace peer::tcp
