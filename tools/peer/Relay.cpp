/*
 * Carries UDP datagrams or TCP streams between many clients and one destination, and can impair,
 * split or reset what passes. RunRelay builds a Relay, whose Execute opens the listening socket
 * and runs a single-threaded poll loop. Each client gets a flow with its own onward socket and two
 * Ways; what is read enters a Way's impairer, if it has one, comes out when due, waits in a queue
 * and is written as the socket takes it. Each turn first pumps what has fallen due, then writes
 * the gathered log, and only then waits and reads.
 */
#include "tools/peer/Relay.h"

#include "net/DataFrame.h"
#include "tools/peer/EventLoop.h"
#include "tools/peer/Impair.h"
#include "tools/peer/Sockets.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace peer {

namespace {

constexpr std::size_t Batch = 64;                     // datagrams a recvmmsg or sendmmsg
constexpr std::size_t MaxDatagram = 65536;            // and the most each can be
constexpr int ReadBudget = 8;                         // reads a socket a turn of the loop
constexpr int SocketBuffer = 4 << 20;                 // net.core.rmem_max caps it (4 MiB here)
constexpr auto ClientIdle = std::chrono::seconds(60); // a UDP client is forgotten
constexpr std::size_t MaxClients = 1000;              // UDP clients at once; the idlest goes
// Reaching this stops the polling for more input and drops nothing. It is no hard cap: a turn that
// starts just below it can still read 8 x 64 = 512 more datagrams.
constexpr std::size_t QueueUnits = 1024;              // UDP: units a full socket holds up
// Checked before each read, so one more read of up to 65536 bytes can go in on top of it.
constexpr std::size_t StreamQueueBytes = 256 << 10;   // TCP: queued before reading pauses
constexpr auto RestQuiet = std::chrono::seconds(1);   // a frame's rest goes after this
constexpr auto ConnectLimit = std::chrono::seconds(30);
constexpr auto ResetDrainLimit = std::chrono::seconds(1);
constexpr auto Retry = std::chrono::milliseconds(1); // a reset waiting for the wire
// --split: a piece goes this long after the one before it, once that one was
// taken, so that even a receiver that reads only now and then meets each cut.
constexpr auto SplitGap = std::chrono::milliseconds(20);

// Address and port stay in network byte order: the key tells clients apart and gives no meaningful
// order. The port fills the low 16 bits and the address the 32 above them, so two different
// clients cannot share a key.
std::uint64_t Key(const sockaddr_in& a) {
    return (static_cast<std::uint64_t>(a.sin_addr.s_addr) << 16) | a.sin_port;
}

// Used for the datagram sockets. A full UDP receive buffer loses datagrams in the kernel, where
// none of the counts kept here would show them.
void SetBuffers(const Fd& fd) {
    for (int option : {SO_RCVBUF, SO_SNDBUF})
        ::setsockopt(fd.Get(), SOL_SOCKET, option, &SocketBuffer, sizeof SocketBuffer);
}

// Closes with a reset (RST) instead of an orderly end.
void ResetSocket(Fd& fd) {
    // A socket already closed, or never opened, is passed over, so callers may reset both sides of
    // a flow without checking which of them still exist.
    if (!fd)
        return;
    // Linger on with a time of zero makes close discard the unsent bytes and send RST. Whoever
    // wants the queued bytes to arrive first has to wait for them before calling, as PumpTcp does.
    const linger abort{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd.Reset();
}

// Bytes written to a stream that the peer has not acknowledged yet (TIOCOUTQ).
int Queued(const Fd& fd) {
    int bytes = 0;
    // A failed query counts as nothing queued, so a socket that cannot tell does not hold up a
    // split piece or a pending reset.
    if (::ioctl(fd.Get(), TIOCOUTQ, &bytes) != 0)
        return 0;
    return bytes;
}

// One direction of one flow: its impairer when something is done to it, or
// one that does nothing when each unit must be numbered for --log-all.
struct Way {
    Direction dir = Direction::Up;
    // Present on an impaired way and on one that --log-all numbers, so its presence alone does not
    // mean that anything is done to the units; ask `impaired` for that.
    std::optional<Impairer> impairer;
    bool impaired = false; // the impairments, --split and --reset-after apply
    ImpairCounts plain;    // in and out of a way left alone; split and resets of any

    // With an impairer this does nothing: the way's `in` then comes from the impairer's own
    // counts, and Counts() adds the two together.
    void CountIn(long long units) {
        if (!impairer)
            plain.in += units;
    }
    void CountOut(long long units) {
        if (impairer)
            impairer->CountOut(units);
        else
            plain.out += units;
    }
    // Adds `plain` even when there is an impairer, because WriteUnit counts split units there for
    // such a way too.
    ImpairCounts Counts() const {
        ImpairCounts counts = impairer ? impairer->Counts() : ImpairCounts{};
        counts += plain;
        return counts;
    }
    bool Holds() const { return impairer && !impairer->Empty(); }
};

// A client seen on the shared listening socket. Each has an onward socket of its own, so an answer
// belongs to the client whose socket it arrives on; the datagram itself need not say.
struct UdpFlow {
    int number = 0;
    sockaddr_in client{};
    Fd upstream; // connected to HOST:PORT
    Way up, down;
    std::deque<Impairer::Unit> toServer, toClient; // what the sockets did not take yet
    Clock::time_point lastActive{};
    // Shared by reading and writing, and not cleared again: a refusing destination is noted once
    // for a client, not once for each datagram.
    bool refusedNoted = false;
};

struct Chunk {
    std::string bytes;
    // Pieces before the last of a split unit, and the stump sent before a mid-frame reset, carry
    // 0, so a unit is counted out once and only when it has gone whole.
    long long units = 0; // whole units it ends
    bool alone = false;  // a piece of a split unit: it goes to the wire by itself
    // --log-all: a chunk holds one unit, whose record is written once it went.
    long long seq = -1;
    std::optional<std::uint16_t> index;
    std::size_t size = 0;
};

// Bytes one way between the two sockets of a TCP flow.
struct Pipe {
    std::string pending; // the start of a frame not yet complete
    Clock::time_point lastData{};
    bool ended = false; // the source sent its end
    bool shut = false;  // and the destination was told
    std::deque<Chunk> out;
    // The sum of the sizes of the chunks in `out`. The front chunk counts in full until its last
    // byte is written; frontWritten tells how much of it has gone.
    std::size_t outBytes = 0;
    std::size_t frontWritten = 0;
    bool waitingForWire = false; // a piece waits until the one before it was taken
    Clock::time_point lastPiece{};
};

// A flow starts with its onward connect under way, becomes connected, may pass through resetting,
// and ends as done. A done flow stays in tcp_ until Loop retires it, so references and the
// pointers PollTcp gathers stay valid while sockets are being handled.
struct TcpFlow {
    int number = 0;
    Fd client, server;
    bool connected = false;
    Clock::time_point since{};
    Way up, down;
    Pipe toServer, toClient;
    // One count for both directions: when both are impaired, units either way bring the reset
    // nearer.
    long long passed = 0;    // units written in the impaired directions
    bool resetArmed = false; // --mid-frame: the next unit is cut, then the reset
    bool resetting = false;
    Clock::time_point resetDeadline{};
    bool done = false;
};

// Runs either UDP or TCP, so just one of udp_ and tcp_ is ever filled. It must not be copied or
// moved, as relay_ refers into its own options_; RunRelay builds it in place.
class Relay {
public:
    Relay(const Options& options, std::string program);
    int Execute();
    void Report(bool asked) const;

private:
    void Note(const std::string& line) const;
    double Elapsed() const;
    void Log(const ImpairEvent& event, Direction dir, int flow);
    void TakeEvents(Way& way, int flow);
    void FlushLog();
    // A happening of the link itself (a connection or a client come or gone):
    // a --json record, beside the stderr line its caller writes. `detail` is
    // more of the record, each key with its leading comma.
    void LinkEvent(const char* event, int flow, const char* side, const std::string& detail = {});
    // --log-all: the unit of `seq` has been written in full.
    void LogOut(Direction dir, int flow, long long seq, std::optional<std::uint16_t> index,
                std::size_t size);
    Way MakeWay(Direction dir, int flow) const;
    bool Idle() const;
    int Loop();
    // How long the loop may wait, to the nanosecond: a delay is kept as drawn.
    std::optional<Clock::duration> WaitBound(Clock::time_point now, bool udp) const;

    // UDP
    void OpenUdp();
    void PollUdp(std::optional<Clock::duration> bound);
    UdpFlow* FlowFor(const sockaddr_in& from);
    void ReadClients();
    void ReadServer(UdpFlow& flow);
    void UnitIn(Way& way, std::string unit, std::deque<Impairer::Unit>& queue);
    void PumpUdp(UdpFlow& flow);
    void FlushUdp(UdpFlow& flow, bool toServer);
    void ExpireClients(Clock::time_point now);
    void Forget(std::map<std::uint64_t, std::unique_ptr<UdpFlow>>::iterator it, const char* reason);

    // TCP
    void OpenTcp();
    void PollTcp(std::optional<Clock::duration> bound);
    void AcceptAll();
    void Connected(TcpFlow& flow);
    void ReadStream(TcpFlow& flow, bool fromClient);
    void StreamUnit(TcpFlow& flow, bool toServer, std::string unit);
    void WriteUnit(TcpFlow& flow, bool toServer, Impairer::Unit unit);
    void EndInput(TcpFlow& flow, bool fromClient);
    void PumpTcp(TcpFlow& flow, Clock::time_point now);
    void FlushPipe(TcpFlow& flow, bool toServer);
    void StartReset(TcpFlow& flow);
    void Abort(TcpFlow& flow, const std::string& why);
    // A side's socket failed with `error`: recorded as its reset or error.
    void SideFailed(TcpFlow& flow, bool client, int error);
    void Retire(TcpFlow& flow);

    // Declared before relay_, which is bound to a part of it. Members are initialised in this
    // order, as lastActivity_ also needs, being set from start_.
    Options options_;
    const RelaySettings& relay_;
    std::string program_;
    std::uint64_t seed_ = 0;
    sockaddr_in listenAddress_{};
    sockaddr_in destination_{};
    Fd listener_;
    Clock::time_point start_;
    Clock::time_point lastActivity_;
    std::string log_;
    // Forget and Retire add a flow's counts here as it goes; Report adds those of the flows still
    // there. A flow must be in one of the two places and not in both.
    ImpairCounts totalUp_, totalDown_; // of the flows gone
    int flows_ = 0;                    // flows begun, numbered from 1

    std::map<std::uint64_t, std::unique_ptr<UdpFlow>> udp_;
    // Scratch space shared by all flows. What is read is copied into a string of its own before
    // the next read overwrites it.
    std::vector<char> buffers_; // Batch datagrams, or one stream read
    std::vector<mmsghdr> messages_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_in> senders_;

    std::vector<std::unique_ptr<TcpFlow>> tcp_;
    // Set while accepting is paused for lack of descriptors or memory; the listener is not polled
    // until then.
    std::optional<Clock::time_point> acceptResume_;
    bool outOfDescriptors_ = false;
};

Relay::Relay(const Options& options, std::string program)
    : options_(options), relay_(options_.relay), program_(std::move(program)), start_(Clock::now()),
      lastActivity_(start_) {
    // A seed given is used as it is; otherwise two 32-bit draws make one of 64 bits. Report prints
    // the seed either way, so that a run with a drawn one can be repeated.
    if (relay_.seed) {
        seed_ = *relay_.seed;
    } else {
        std::random_device device;
        seed_ = (static_cast<std::uint64_t>(device()) << 32) | device();
    }
}

void Relay::Note(const std::string& line) const {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str());
}

double Relay::Elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

// Only gathers text: FlushLog writes it once a turn. The elapsed time is that of this call, so
// events should be taken soon after they happen.
void Relay::Log(const ImpairEvent& event, Direction dir, int flow) {
    if (options_.json)
        log_ += EventJson(event, dir, flow, Elapsed());
}

// Moves what the impairer has recorded into the log. It is called after units went in or came out,
// and before a close, reset or error is logged, so that the records stay in order.
void Relay::TakeEvents(Way& way, int flow) {
    if (!way.impairer)
        return;
    for (const ImpairEvent& event : way.impairer->TakeEvents())
        Log(event, way.dir, flow);
}

void Relay::LinkEvent(const char* event, int flow, const char* side, const std::string& detail) {
    if (!options_.json)
        return;
    char elapsed[64];
    // This piece also closes the object and ends the line, so it has to come last. Event, side and
    // detail are put in without escaping and must already be valid inside JSON.
    std::snprintf(elapsed, sizeof elapsed, ",\"elapsed\":%.6f}\n", Elapsed());
    log_ += std::string("{\"event\":\"") + event + "\",\"flow\":" + std::to_string(flow) +
            ",\"side\":\"" + side + "\"" + detail + elapsed;
}

void Relay::LogOut(Direction dir, int flow, long long seq, std::optional<std::uint16_t> index,
                   std::size_t size) {
    // Callers need not check whether records are wanted; without both --json and --log-all nothing
    // is formatted.
    if (!options_.json || !relay_.logAll)
        return;
    char line[192];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"out\",\"dir\":\"%s\",\"flow\":%d,\"seq\":%lld,\"index\":%s,"
                  "\"size\":%zu,\"elapsed\":%.6f}\n",
                  DirectionName(dir).data(), flow, seq,
                  index ? std::to_string(*index).c_str() : "null", size, Elapsed());
    log_ += line;
}

void Relay::FlushLog() {
    if (log_.empty())
        return;
    std::fwrite(log_.data(), 1, log_.size(), stdout);
    std::fflush(stdout);
    log_.clear();
}

Way Relay::MakeWay(Direction dir, int flow) const {
    Way way;
    way.dir = dir;
    // Splitting and mid-frame cuts draw their sizes from the impairer, so either option brings one
    // in even when no other impairment is active. WriteUnit relies on this: an impaired way has an
    // impairer.
    const bool needsRandom = relay_.impair.Active() || relay_.split || relay_.resetAfter;
    way.impaired = relay_.Impairs(dir) && needsRandom;
    // The seed is made from the run's seed, the flow's number and the direction, so the order in
    // which clients come has a part in what is drawn for each of them.
    if (way.impaired)
        way.impairer.emplace(relay_.impair, FlowSeed(seed_, flow, dir));
    else if (relay_.logAll && options_.json)
        way.impairer.emplace(ImpairSettings{}, 0); // numbers the units, does nothing to them
    return way;
}

void Relay::Report(bool asked) const {
    // A report asked for by signal is printed even under --quiet, and then with the counts of each
    // direction.
    if (options_.quiet && !options_.stats && !asked)
        return;
    // Starts from copies and leaves the totals as they are, so it can be printed any number of
    // times during a run.
    ImpairCounts up = totalUp_, down = totalDown_;
    for (const auto& [key, flow] : udp_) {
        up += flow->up.Counts();
        down += flow->down.Counts();
    }
    for (const auto& flow : tcp_) {
        up += flow->up.Counts();
        down += flow->down.Counts();
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "relayed %lld frames up and %lld down for %d clients in %.3f s, seed %llu",
                  up.out, down.out, flows_, Elapsed(), static_cast<unsigned long long>(seed_));
    Note(line);
    if (options_.stats || asked) {
        Note("up: " + CountsText(up));
        Note("down: " + CountsText(down));
    }
}

int Relay::Execute() {
    listenAddress_ = Resolve(options_.listenHost, options_.listenPort);
    destination_ = Resolve(options_.host, options_.port);
    InstallSignalHandlers();
    // 64 x 65536 bytes, 4 MiB in all. A TCP read uses only the first 65536 of them.
    buffers_.resize(Batch * MaxDatagram);
    if (relay_.tcp)
        OpenTcp();
    else
        OpenUdp();
    const int status = Loop();
    // The last records go out before the closing report, as a turn may have gathered some since
    // the previous flush.
    FlushLog();
    Report(false);
    return status;
}

// Nothing is held back, queued or being reset. Open connections and known clients do not matter
// here: a relay whose clients are all silent is idle and can time out.
bool Relay::Idle() const {
    for (const auto& [key, flow] : udp_) {
        if (flow->up.Holds() || flow->down.Holds() || !flow->toServer.empty() ||
            !flow->toClient.empty())
            return false;
    }
    for (const auto& flow : tcp_) {
        if (flow->up.Holds() || flow->down.Holds() || flow->toServer.outBytes > 0 ||
            flow->toClient.outBytes > 0 || flow->resetting)
            return false;
    }
    return true;
}

int Relay::Loop() {
    // The order of a turn matters: pumping comes before the wait is worked out, so that what is
    // due already has gone, and the log is written before the wait, so that records do not sit in
    // memory through it.
    for (;;) {
        if (StopRequested()) {
            FlushLog();
            return ExitInterrupted;
        }
        if (TakeReportRequest())
            Report(true);
        const auto now = Clock::now();
        if (relay_.tcp) {
            for (auto& flow : tcp_)
                PumpTcp(*flow, now);
            // The one place where TCP flows are erased. Retire has to come first, since the counts
            // go with the flow.
            for (auto it = tcp_.begin(); it != tcp_.end();) {
                if ((*it)->done) {
                    Retire(**it);
                    it = tcp_.erase(it);
                } else {
                    ++it;
                }
            }
        } else {
            for (auto& [key, flow] : udp_)
                PumpUdp(*flow);
            // Comes after the pumping loop, because it erases from the map that loop walks.
            ExpireClients(now);
        }
        FlushLog();
        // A pump that has just written puts lastActivity_ later than `now`; the difference is then
        // negative and no timeout is seen.
        if (options_.timeout && Idle() && now - lastActivity_ >= Seconds(*options_.timeout))
            return ExitOk;
        if (relay_.tcp)
            PollTcp(WaitBound(now, false));
        else
            PollUdp(WaitBound(now, true));
    }
}

// Gathers the earliest moment at which a turn has something to do without any socket becoming
// ready. Nothing means that only a socket or a signal need wake the loop. A new timed state in a
// flow needs its line here, or it is noticed late.
std::optional<Clock::duration> Relay::WaitBound(Clock::time_point now, bool udp) const {
    std::optional<Clock::time_point> wake;
    if (options_.timeout)
        Sooner(wake, lastActivity_ + Seconds(*options_.timeout));
    auto ways = [&](const Way& up, const Way& down) {
        for (const Way* way : {&up, &down}) {
            if (way->impairer) {
                // A unit overdue already counts as due now, which gives a wait of zero.
                if (const auto due = way->impairer->NextDue())
                    Sooner(wake, std::max(*due, now));
            }
        }
    };
    if (udp) {
        for (const auto& [key, flow] : udp_) {
            ways(flow->up, flow->down);
            Sooner(wake, flow->lastActive + ClientIdle);
        }
    } else {
        for (const auto& flow : tcp_) {
            ways(flow->up, flow->down);
            if (!flow->connected)
                Sooner(wake, flow->since + ConnectLimit);
            for (const Pipe* pipe : {&flow->toServer, &flow->toClient}) {
                // Matches the test in PumpTcp: a rest whose last byte came 0.4 s ago wakes the
                // loop in 0.6 s.
                if (!pipe->pending.empty())
                    Sooner(wake, pipe->lastData + RestQuiet);
                // 5 ms after the last piece this waits the 15 ms left of the gap. Once the gap is
                // over and bytes are still unacknowledged, it looks again every millisecond, since
                // no poll event tells of an acknowledgement.
                if (pipe->waitingForWire)
                    Sooner(wake, std::max(now + Retry, pipe->lastPiece + SplitGap));
            }
            if (flow->resetting)
                Sooner(wake, now + Retry);
        }
        if (acceptResume_)
            Sooner(wake, *acceptResume_);
    }
    if (!wake)
        return std::nullopt;
    // Waking too early does no harm, as the next turn works the bound out anew; the upper limit
    // keeps a far-off time within what a wait can take.
    return std::clamp<Clock::duration>(*wake - now, Clock::duration::zero(),
                                       std::chrono::hours(24));
}

// ---- UDP -----------------------------------------------------------------

void Relay::OpenUdp() {
    listener_ = OpenSocket(SOCK_DGRAM);
    SetBuffers(listener_);
    BindTo(listener_, listenAddress_);
    if (!options_.quiet)
        Note("listening on " + EndpointText(LocalName(listener_)) + ", relaying to " +
             EndpointText(destination_));
    // ReadClients and ReadServer index these up to Batch, so they must have their size before the
    // first poll.
    messages_.resize(Batch);
    vectors_.resize(Batch);
    senders_.resize(Batch);
}

void Relay::PollUdp(std::optional<Clock::duration> bound) {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> flows; // keys: reading may forget a flow to make room
    bool readClients = true;
    bool writeClients = false;
    // All clients share the listening socket. One flow with a full queue to the server therefore
    // stops reading from every client, and one with something to deliver is enough to ask for
    // POLLOUT.
    for (const auto& [key, flow] : udp_) {
        readClients = readClients && flow->toServer.size() < QueueUnits;
        writeClients = writeClients || !flow->toClient.empty();
    }
    fds.push_back({listener_.Get(),
                   static_cast<short>((readClients ? POLLIN : 0) | (writeClients ? POLLOUT : 0)),
                   0});
    // Keeps `flows` in step with `fds`; the listener's entry is not looked up, as the loop below
    // starts at 1.
    flows.push_back(0);
    for (const auto& [key, flow] : udp_) {
        const short events = static_cast<short>((flow->toClient.size() < QueueUnits ? POLLIN : 0) |
                                                (flow->toServer.empty() ? 0 : POLLOUT));
        fds.push_back({flow->upstream.Get(), events, 0});
        flows.push_back(key);
    }
    if (Wait(fds, bound) <= 0)
        return;
    // Writing before reading makes room in the queues for what is about to be read.
    if (fds[0].revents & POLLOUT) {
        for (auto& [key, flow] : udp_)
            FlushUdp(*flow, false);
    }
    // POLLERR leads to a read as well: the call takes the pending error off the socket, which
    // would otherwise end every following poll at once.
    if (fds[0].revents & (POLLIN | POLLERR))
        ReadClients();
    for (std::size_t k = 1; k < fds.size(); ++k) {
        if (fds[k].revents == 0)
            continue;
        // Should the client have been forgotten and met again in the same turn, this finds its new
        // flow. The reported events are then stale, but a read with MSG_DONTWAIT just finds
        // nothing.
        const auto found = udp_.find(flows[k]);
        if (found == udp_.end())
            continue; // forgotten meanwhile, to make room
        if (fds[k].revents & POLLOUT)
            FlushUdp(*found->second, true);
        if (fds[k].revents & (POLLIN | POLLERR))
            ReadServer(*found->second);
    }
}

// The client's flow, made at its first datagram. The pointer holds only until the next call, which
// may forget that very flow to make room for another.
UdpFlow* Relay::FlowFor(const sockaddr_in& from) {
    const auto found = udp_.find(Key(from));
    if (found != udp_.end())
        return found->second.get();
    // With 1000 clients known, the 1001st puts out the one unheard for longest, and whatever was
    // still held or queued for that one is lost with it.
    if (udp_.size() >= MaxClients) {
        auto idlest = std::min_element(udp_.begin(), udp_.end(), [](const auto& a, const auto& b) {
            return a.second->lastActive < b.second->lastActive;
        });
        Note("client #" + std::to_string(idlest->second->number) +
             " forgotten: 1000 clients at once");
        Forget(idlest, "room");
    }
    auto flow = std::make_unique<UdpFlow>();
    flow->number = ++flows_;
    flow->client = from;
    flow->upstream = OpenSocket(SOCK_DGRAM);
    SetBuffers(flow->upstream);
    // Connecting a datagram socket sends nothing. It fixes the destination, so that sends need no
    // address, datagrams from elsewhere are not delivered, and an unreachable port comes back as
    // ECONNREFUSED.
    if (::connect(flow->upstream.Get(), reinterpret_cast<const sockaddr*>(&destination_),
                  sizeof destination_) != 0)
        FailErrno("cannot relay to " + EndpointText(destination_));
    flow->up = MakeWay(Direction::Up, flow->number);
    flow->down = MakeWay(Direction::Down, flow->number);
    flow->lastActive = Clock::now();
    if (!options_.quiet)
        Note("client #" + std::to_string(flow->number) + " " + EndpointText(from));
    LinkEvent("new", flow->number, "client", ",\"address\":\"" + EndpointText(from) + "\"");
    // Taken before the move, after which `flow` is empty.
    UdpFlow* raw = flow.get();
    udp_.emplace(Key(from), std::move(flow));
    return raw;
}

void Relay::Forget(std::map<std::uint64_t, std::unique_ptr<UdpFlow>>::iterator it,
                   const char* reason) {
    // Everything that needs the flow comes before the erase, which destroys it and makes `it`
    // invalid.
    LinkEvent("forgotten", it->second->number, "client",
              std::string(",\"reason\":\"") + reason + "\"");
    totalUp_ += it->second->up.Counts();
    totalDown_ += it->second->down.Counts();
    udp_.erase(it);
}

void Relay::ExpireClients(Clock::time_point now) {
    for (auto it = udp_.begin(); it != udp_.end();) {
        UdpFlow& flow = *it->second;
        // Silence alone is not enough: a unit still delayed in an impairer, or waiting for a
        // socket, keeps the client known until it has gone.
        const bool quiet = now - flow.lastActive >= ClientIdle && !flow.up.Holds() &&
                           !flow.down.Holds() && flow.toServer.empty() && flow.toClient.empty();
        // Forget erases `it`, so the next position has to be taken first.
        auto next = std::next(it);
        if (quiet) {
            if (!options_.quiet)
                Note("client #" + std::to_string(flow.number) + " forgotten after 60 s of quiet");
            Forget(it, "idle");
        }
        it = next;
    }
}

void Relay::UnitIn(Way& way, std::string unit, std::deque<Impairer::Unit>& queue) {
    if (!way.impairer) {
        way.CountIn(1);
        // Sequence number -1 marks a unit that no impairer has numbered.
        queue.push_back(Impairer::Unit{std::move(unit), -1});
        return;
    }
    const auto now = Clock::now();
    // One `now` serves both calls, so a unit that need not wait goes straight through. Those held
    // back stay in the impairer until PumpUdp or a later datagram pops them.
    way.impairer->Push(std::move(unit), now);
    while (auto out = way.impairer->Pop(now))
        queue.push_back(std::move(*out));
}

void Relay::ReadClients() {
    for (int budget = ReadBudget; budget > 0; --budget) {
        for (std::size_t i = 0; i < Batch; ++i) {
            // The headers are filled anew for each call, because the kernel writes into them: the
            // address length and the flags come back changed.
            vectors_[i] = {buffers_.data() + i * MaxDatagram, MaxDatagram};
            messages_[i] = {};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
            messages_[i].msg_hdr.msg_name = &senders_[i];
            messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        const int n = ::recvmmsg(listener_.Get(), messages_.data(), Batch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return; // EAGAIN: all taken; a port-unreachable from a client is no concern here
        const auto now = Clock::now();
        lastActivity_ = now;
        std::vector<std::uint64_t> touched; // keys: a flow may be forgotten to make room
        for (int i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(i);
            UdpFlow* flow = FlowFor(senders_[k]);
            flow->lastActive = now;
            const std::size_t size = std::min<std::size_t>(messages_[k].msg_len, MaxDatagram);
            UnitIn(flow->up, std::string(buffers_.data() + k * MaxDatagram, size), flow->toServer);
            const std::uint64_t key = Key(senders_[k]);
            if (std::find(touched.begin(), touched.end(), key) == touched.end())
                touched.push_back(key);
        }
        // Flushing once for each client, and not for each datagram, lets one sendmmsg carry many:
        // 64 datagrams from two clients take two flushes.
        for (std::uint64_t key : touched) {
            const auto found = udp_.find(key);
            if (found == udp_.end())
                continue;
            FlushUdp(*found->second, true);
            TakeEvents(found->second->up, found->second->number);
        }
        // A batch that is not full means the socket had no more, which saves a call that would
        // only return EAGAIN.
        if (static_cast<std::size_t>(n) < Batch)
            return;
    }
}

void Relay::ReadServer(UdpFlow& flow) {
    for (int budget = ReadBudget; budget > 0; --budget) {
        // No sender address is asked for: the socket is connected, so what arrives can only come
        // from the destination.
        for (std::size_t i = 0; i < Batch; ++i) {
            vectors_[i] = {buffers_.data() + i * MaxDatagram, MaxDatagram};
            messages_[i] = {};
            messages_[i].msg_hdr.msg_iov = &vectors_[i];
            messages_[i].msg_hdr.msg_iovlen = 1;
        }
        const int n =
            ::recvmmsg(flow.upstream.Get(), messages_.data(), Batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // This is the answer to an earlier send, not the end of the socket. Reading has
            // cleared the error, so the loop goes on to the datagrams that may wait behind it.
            if (errno == ECONNREFUSED) {
                if (!flow.refusedNoted)
                    Note(EndpointText(destination_) + " refuses the datagrams of client #" +
                         std::to_string(flow.number) + " (port unreachable)");
                flow.refusedNoted = true;
                continue;
            }
            return;
        }
        if (n == 0)
            return;
        const auto now = Clock::now();
        lastActivity_ = now;
        flow.lastActive = now;
        for (int i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(i);
            const std::size_t size = std::min<std::size_t>(messages_[k].msg_len, MaxDatagram);
            UnitIn(flow.down, std::string(buffers_.data() + k * MaxDatagram, size), flow.toClient);
        }
        FlushUdp(flow, false);
        TakeEvents(flow.down, flow.number);
        if (static_cast<std::size_t>(n) < Batch)
            return;
    }
}

void Relay::PumpUdp(UdpFlow& flow) {
    const auto now = Clock::now();
    for (bool toServer : {true, false}) {
        Way& way = toServer ? flow.up : flow.down;
        // A way without an impairer holds nothing that could fall due. What its queue could not
        // send goes out when PollUdp sees POLLOUT.
        if (!way.impairer)
            continue;
        auto& queue = toServer ? flow.toServer : flow.toClient;
        while (auto out = way.impairer->Pop(now))
            queue.push_back(std::move(*out));
        FlushUdp(flow, toServer);
        TakeEvents(way, flow.number);
    }
}

// Writes what waits, many datagrams a call, until the socket would block.
void Relay::FlushUdp(UdpFlow& flow, bool toServer) {
    auto& queue = toServer ? flow.toServer : flow.toClient;
    Way& way = toServer ? flow.up : flow.down;
    // Upward the flow's own connected socket is used; downward the shared listener, so that
    // answers come from the address the client wrote to. That one is not connected, hence the
    // address in each header below.
    const int fd = toServer ? flow.upstream.Get() : listener_.Get();
    mmsghdr messages[Batch];
    iovec vectors[Batch];
    while (!queue.empty()) {
        const std::size_t count = std::min(queue.size(), Batch);
        for (std::size_t i = 0; i < count; ++i) {
            // The vectors point into the queued units themselves, so the queue must not change
            // until the call is over.
            vectors[i] = {queue[i].bytes.data(), queue[i].bytes.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            if (!toServer) {
                messages[i].msg_hdr.msg_name = &flow.client;
                messages[i].msg_hdr.msg_namelen = sizeof flow.client;
            }
        }
        const int sent = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
        if (sent > 0) {
            // Logged before the erase, which destroys the units. Only the first `sent` have gone;
            // the rest are tried again in the next round.
            if (relay_.logAll) {
                for (int i = 0; i < sent; ++i) {
                    const Impairer::Unit& unit = queue[static_cast<std::size_t>(i)];
                    LogOut(way.dir, flow.number, unit.seq, UnitIndex(unit.bytes),
                           unit.bytes.size());
                }
            }
            queue.erase(queue.begin(), queue.begin() + sent);
            way.CountOut(sent);
            lastActivity_ = Clock::now();
            continue;
        }
        // sendmmsg fails only when not even its first datagram went. If the third of 64 cannot go,
        // the call returns 2, and the next call starts with that one and brings its error.
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return; // POLLOUT tells when to go on
        // The unit at the front cannot go (port unreachable, too long): it is lost.
        if (errno == ECONNREFUSED) {
            if (!flow.refusedNoted)
                Note(EndpointText(destination_) + " refuses the datagrams of client #" +
                     std::to_string(flow.number) + " (port unreachable)");
            flow.refusedNoted = true;
        } else {
            Note("cannot relay a datagram of " + std::to_string(queue.front().bytes.size()) +
                 " bytes to " +
                 (toServer ? EndpointText(destination_) : EndpointText(flow.client)) + ": " +
                 std::strerror(errno));
        }
        // Dropped without being counted out, so that it does not block the units behind it for
        // good.
        queue.pop_front();
    }
}

// ---- TCP -----------------------------------------------------------------

void Relay::OpenTcp() {
    listener_ = OpenSocket(SOCK_STREAM);
    // Lets the relay be started again on the same port while connections of an earlier run are
    // still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    BindTo(listener_, listenAddress_);
    if (::listen(listener_.Get(), SOMAXCONN) != 0)
        FailErrno("listen");
    if (!options_.quiet)
        Note("listening on " + EndpointText(LocalName(listener_)) + ", relaying to " +
             EndpointText(destination_));
}

void Relay::PollTcp(std::optional<Clock::duration> bound) {
    enum class Source { Listener, Client, Server };
    std::vector<pollfd> fds;
    // Entry k belongs to fds[k], so the two are always added to together. Accepting may move the
    // pointers in tcp_, but not the flows they own.
    std::vector<std::pair<Source, TcpFlow*>> sources;
    if (acceptResume_ && Clock::now() >= *acceptResume_)
        acceptResume_.reset();
    // While accepting is paused the listener is left out: the connection still waiting in it would
    // make each poll return at once.
    if (!acceptResume_) {
        fds.push_back({listener_.Get(), POLLIN, 0});
        sources.emplace_back(Source::Listener, nullptr);
    }
    // Not reading is what slows a sender down: the kernel's buffer fills and TCP closes the
    // window. This happens when too much is queued for the other side, or when the impairer holds
    // as many units as it may.
    auto reading = [&](const TcpFlow& flow, const Pipe& into, const Way& way) {
        return flow.connected && !flow.resetting && !into.ended &&
               into.outBytes < StreamQueueBytes &&
               (!way.impairer || way.impairer->Held() < relay_.impair.maxHeld);
    };
    for (const auto& flow : tcp_) {
        if (flow->done)
            continue;
        // A connect under way ends, well or badly, with the socket becoming writable. The client
        // is not read until then; its bytes wait in the kernel.
        if (!flow->connected) {
            fds.push_back({flow->server.Get(), POLLOUT, 0});
            sources.emplace_back(Source::Server, flow.get());
            continue;
        }
        // The pipes cross here: reading from the client fills toServer, and writing to it empties
        // toClient. A pipe waiting for the wire does not ask for POLLOUT, as the socket is
        // writable already and poll would not wait; WaitBound wakes it instead.
        const short clientEvents = static_cast<short>(
            (reading(*flow, flow->toServer, flow->up) ? POLLIN : 0) |
            (!flow->toClient.out.empty() && !flow->toClient.waitingForWire ? POLLOUT : 0));
        const short serverEvents = static_cast<short>(
            (reading(*flow, flow->toClient, flow->down) ? POLLIN : 0) |
            (!flow->toServer.out.empty() && !flow->toServer.waitingForWire ? POLLOUT : 0));
        // poll reports errors and hang-ups even when no events are asked for, so a socket with
        // nothing to do is left out, or the loop would spin on it.
        if (flow->client && clientEvents != 0) {
            fds.push_back({flow->client.Get(), clientEvents, 0});
            sources.emplace_back(Source::Client, flow.get());
        }
        if (flow->server && serverEvents != 0) {
            fds.push_back({flow->server.Get(), serverEvents, 0});
            sources.emplace_back(Source::Server, flow.get());
        }
    }
    if (Wait(fds, bound) <= 0)
        return;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        const short revents = fds[k].revents;
        if (revents == 0)
            continue;
        auto [source, flow] = sources[k];
        if (source == Source::Listener) {
            AcceptAll();
            continue;
        }
        // The flow's other socket, handled earlier in this pass, may have ended it.
        if (flow->done)
            continue;
        if (!flow->connected) {
            Connected(*flow);
            continue;
        }
        const bool client = source == Source::Client;
        // Errors and hang-ups go to both the write and the read, whose own calls then bring the
        // errno to report. FlushPipe may end the flow, so `done` is looked at again before
        // reading.
        if (revents & (POLLOUT | POLLERR | POLLHUP))
            FlushPipe(*flow, !client);
        if (!flow->done && (revents & (POLLIN | POLLERR | POLLHUP)))
            ReadStream(*flow, client);
    }
}

void Relay::AcceptAll() {
    for (int budget = AcceptBudget; budget > 0; --budget) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        Fd client(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // The connection stays in the listener's backlog and is tried again after the delay.
            // The note comes once, and again only after a connection has been taken in between.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!outOfDescriptors_)
                    Note(std::string("cannot accept: ") + std::strerror(errno) +
                         "; trying again every 100 ms");
                outOfDescriptors_ = true;
                acceptResume_ = Clock::now() + AcceptRetryDelay;
            }
            return;
        }
        auto flow = std::make_unique<TcpFlow>();
        flow->server = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!flow->server) {
            Note(std::string("cannot open a connection onward: ") + std::strerror(errno));
            // The client has been accepted already, so it is told by a reset that nothing lies
            // behind the relay. No flow is made and no number used up.
            ResetSocket(client);
            return;
        }
        outOfDescriptors_ = false;
        flow->number = ++flows_;
        flow->client = std::move(client);
        flow->since = Clock::now();
        flow->up = MakeWay(Direction::Up, flow->number);
        flow->down = MakeWay(Direction::Down, flow->number);
        lastActivity_ = flow->since;
        if (!options_.quiet)
            Note("client #" + std::to_string(flow->number) + " " + EndpointText(peer));
        LinkEvent("open", flow->number, "client", ",\"address\":\"" + EndpointText(peer) + "\"");
        // The socket does not block, so EINPROGRESS is the usual answer. A connect that succeeds
        // at once takes the same road: the next poll finds the socket writable and Connected does
        // the rest.
        if (::connect(flow->server.Get(), reinterpret_cast<const sockaddr*>(&destination_),
                      sizeof destination_) != 0 &&
            errno != EINPROGRESS) {
            // Kept at once, since the calls that build the record and the message may change
            // errno.
            const int error = errno;
            if (error == ECONNREFUSED)
                LinkEvent("reset", flow->number, "destination");
            Abort(*flow, std::string("cannot connect to ") + EndpointText(destination_) + ": " +
                             std::strerror(error));
        }
        // An aborted flow is added as well: it is marked done, and Loop retires it like any other.
        tcp_.push_back(std::move(flow));
    }
}

void Relay::Connected(TcpFlow& flow) {
    // Being writable does not say that the connect worked; SO_ERROR gives its result, with 0 for
    // success.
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
    LinkEvent("open", flow.number, "destination",
              ",\"address\":\"" + EndpointText(destination_) + "\"");
    // Without this, small writes could be held back and joined by the kernel, which would undo the
    // cuts of --split and add delays nobody asked for.
    const int on = 1;
    for (const Fd* fd : {&flow.client, &flow.server})
        ::setsockopt(fd->Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    lastActivity_ = Clock::now();
    flow.toServer.lastData = flow.toClient.lastData = lastActivity_;
    // WriteUnit looks at the limit only after a unit has passed, so a limit of 0 has to be met
    // here: the connection is reset before any unit, or the first impaired one is cut.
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

void Relay::ReadStream(TcpFlow& flow, bool fromClient) {
    const Fd& fd = fromClient ? flow.client : flow.server;
    Pipe& pipe = fromClient ? flow.toServer : flow.toClient;
    Way& way = fromClient ? flow.up : flow.down;
    // Handling what was read can end the flow or start a reset, so both are checked before each
    // further read.
    for (int budget = ReadBudget; budget > 0 && !flow.done && !flow.resetting; --budget) {
        if (pipe.outBytes >= StreamQueueBytes)
            return;
        const ssize_t n = ::recv(fd.Get(), buffers_.data(), 65536, 0);
        if (n > 0) {
            const auto now = Clock::now();
            lastActivity_ = now;
            pipe.lastData = now;
            pipe.pending.append(buffers_.data(), static_cast<std::size_t>(n));
            // Rounded down to whole frames: with two frames and 5 bytes pending, the two go on and
            // the 5 stay until their frame is complete, the source ends or the line has been quiet
            // for RestQuiet.
            const std::size_t whole =
                pipe.pending.size() - pipe.pending.size() % wirelet::FrameSize;
            if (!way.impairer) {
                // Left alone: whole frames go on together, as they came.
                if (whole > 0) {
                    const auto units = static_cast<long long>(whole / wirelet::FrameSize);
                    way.CountIn(units);
                    // Frames are joined to the last chunk so that one send can carry many. A split
                    // piece must stay by itself, and a chunk that has reached the limit is not
                    // made longer.
                    if (pipe.out.empty() || pipe.out.back().alone ||
                        pipe.out.back().bytes.size() >= StreamQueueBytes)
                        pipe.out.push_back(Chunk{});
                    pipe.out.back().bytes.append(pipe.pending, 0, whole);
                    pipe.out.back().units += units;
                    pipe.outBytes += whole;
                    pipe.pending.erase(0, whole);
                }
            } else {
                // Should a unit start a reset, the remaining ones still pass through here, but
                // WriteUnit drops them.
                for (std::size_t at = 0; at < whole; at += wirelet::FrameSize)
                    StreamUnit(flow, fromClient, pipe.pending.substr(at, wirelet::FrameSize));
                pipe.pending.erase(0, whole);
            }
            // Tried at once, without waiting for POLLOUT; what the socket does not take stays
            // queued.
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
        // A read of 0 bytes is the source's orderly end. It ends this direction only; the other
        // may go on.
        EndInput(flow, fromClient);
        return;
    }
}

// A unit of an impaired way goes into its impairer and out again as it may.
void Relay::StreamUnit(TcpFlow& flow, bool toServer, std::string unit) {
    Way& way = toServer ? flow.up : flow.down;
    // Whole frames of such a way are joined in ReadStream; what comes here is a rest shorter than
    // a frame, which counts as one unit.
    if (!way.impairer) {
        way.CountIn(1);
        WriteUnit(flow, toServer, Impairer::Unit{std::move(unit), -1});
        return;
    }
    const auto now = Clock::now();
    way.impairer->Push(std::move(unit), now);
    while (auto out = way.impairer->Pop(now))
        WriteUnit(flow, toServer, std::move(*out));
}

void Relay::WriteUnit(TcpFlow& flow, bool toServer, Impairer::Unit unit) {
    // Once a reset is under way nothing more is queued, or the drain it waits for might not come
    // to an end.
    if (flow.resetting || flow.done)
        return;
    Way& way = toServer ? flow.up : flow.down;
    Pipe& pipe = toServer ? flow.toServer : flow.toClient;
    const bool impaired = way.impaired;
    // Logs the reset with the unit at which it happened, then starts it. It reads `unit`, which
    // must therefore not have been moved from.
    auto reset = [&](std::size_t partial) {
        ImpairEvent e;
        e.kind = ImpairEvent::Kind::Reset;
        e.seq = unit.seq;
        e.index = UnitIndex(unit.bytes);
        e.size = unit.bytes.size();
        e.frames = flow.passed;
        e.partial = partial;
        Log(e, way.dir, flow.number);
        StartReset(flow);
    };
    // The limit was reached by an earlier unit. Of this one only the first `partial` bytes go out,
    // and it is neither counted out nor given an `out` record.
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
        e.index = UnitIndex(unit.bytes);
        e.size = unit.bytes.size();
        e.pieces = sizes;
        Log(e, way.dir, flow.number);
        ++way.plain.split;
        std::size_t at = 0;
        // Sizes 3 and 5 make one chunk of bytes 0 to 2 with 0 units and one of bytes 3 to 7 with 1
        // unit, so the unit counts once its last piece has gone.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            pipe.out.push_back(Chunk{
                unit.bytes.substr(at, sizes[i]), i + 1 == sizes.size() ? 1 : 0, true, -1, {}, 0});
            at += sizes[i];
        }
        // Only the last piece carries the number, so that the `out` record is written when the
        // unit has left in full.
        pipe.out.back().seq = unit.seq;
        pipe.out.back().index = UnitIndex(unit.bytes);
        pipe.out.back().size = unit.bytes.size();
    } else if (relay_.logAll) {
        pipe.out.push_back(
            Chunk{unit.bytes, 1, false, unit.seq, UnitIndex(unit.bytes), unit.bytes.size()});
    } else {
        // Without a record for each unit there is no need to keep them apart, so they are joined
        // as in ReadStream.
        if (pipe.out.empty() || pipe.out.back().alone ||
            pipe.out.back().bytes.size() >= StreamQueueBytes)
            pipe.out.push_back(Chunk{});
        pipe.out.back().bytes += unit.bytes;
        ++pipe.out.back().units;
    }
    pipe.outBytes += unit.bytes.size();
    // With a limit of 3 the third unit is still queued whole. Then the reset starts at once or,
    // with --mid-frame, the fourth is cut. Units count here when queued, not when sent.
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

// The source ended: its rest goes as a unit, the held ones as they may, and
// the destination's end follows them.
void Relay::EndInput(TcpFlow& flow, bool fromClient) {
    Pipe& pipe = fromClient ? flow.toServer : flow.toClient;
    Way& way = fromClient ? flow.up : flow.down;
    // Set before the pump below, because FlushPipe passes the end on only for a pipe marked as
    // ended.
    pipe.ended = true;
    lastActivity_ = Clock::now();
    if (!options_.quiet)
        Note("client #" + std::to_string(flow.number) + ": the " +
             (fromClient ? "client" : "destination") + " closed its end (FIN)");
    TakeEvents(way, flow.number);
    LinkEvent("close", flow.number, fromClient ? "client" : "destination");
    if (!pipe.pending.empty()) {
        std::string rest;
        // Emptied before the unit goes on: FlushPipe does not shut the destination down while
        // anything is pending.
        rest.swap(pipe.pending);
        StreamUnit(flow, fromClient, std::move(rest));
    }
    if (way.impairer)
        way.impairer->Finish(Clock::now());
    // Writes what may go now and, if nothing is left, passes the end on in the same call. Units
    // still delayed are left to later turns.
    PumpTcp(flow, Clock::now());
}

void Relay::PumpTcp(TcpFlow& flow, Clock::time_point now) {
    if (flow.done)
        return;
    if (!flow.connected) {
        // The shorter of the two counts: with --timeout 5 a connect gets 5 seconds, without the
        // option 30.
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
        // A sender that stops in the middle of a frame would otherwise have its last bytes kept
        // back for as long as it stays silent. The rest goes as a unit of its own, and the next
        // byte starts a new frame.
        if (!pipe.pending.empty() && now - pipe.lastData >= RestQuiet) {
            std::string rest;
            rest.swap(pipe.pending);
            StreamUnit(flow, toServer, std::move(rest));
        }
        if (way.impairer) {
            while (auto out = way.impairer->Pop(now))
                WriteUnit(flow, toServer, std::move(*out));
        }
        FlushPipe(flow, toServer);
        TakeEvents(way, flow.number);
        // Writing may have failed and aborted the flow, or passed on the second of its two ends.
        if (flow.done)
            return;
    }
    if (flow.resetting) {
        // The closing reset throws away whatever the kernel still holds, so it waits until both
        // queues are empty and both peers have acknowledged everything. A peer that stops reading
        // delays it by a second at most.
        const bool drained = flow.toServer.out.empty() && flow.toClient.out.empty() &&
                             Queued(flow.client) == 0 && Queued(flow.server) == 0;
        if (drained || now >= flow.resetDeadline) {
            ResetSocket(flow.client);
            ResetSocket(flow.server);
            flow.done = true;
        }
    }
}

void Relay::FlushPipe(TcpFlow& flow, bool toServer) {
    Pipe& pipe = toServer ? flow.toServer : flow.toClient;
    Way& way = toServer ? flow.up : flow.down;
    const Fd& fd = toServer ? flow.server : flow.client;
    // Cleared on each try and set again below if the piece still has to wait, so a stale mark
    // cannot keep POLLOUT switched off.
    pipe.waitingForWire = false;
    if (!flow.connected || flow.done)
        return;
    while (!pipe.out.empty()) {
        Chunk& chunk = pipe.out.front();
        // A piece goes to the wire by itself: the one before it has been taken.
        if (chunk.alone && pipe.frontWritten == 0 &&
            (Queued(fd) > 0 || Clock::now() < pipe.lastPiece + SplitGap)) {
            // With the last piece written at 100 ms, the next starts no earlier than 120 ms, and
            // only once everything before it is acknowledged. This holds for the start of a piece;
            // one already partly written goes on.
            pipe.waitingForWire = true;
            return;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, where the signal would by
        // default end the whole program.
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
        // Partly taken: the rest is tried at once, and EAGAIN ends the loop when the socket is
        // full. frontWritten keeps the place for the next call.
        if (pipe.frontWritten < chunk.bytes.size())
            continue;
        if (chunk.alone)
            pipe.lastPiece = lastActivity_;
        if (chunk.seq >= 0)
            LogOut(way.dir, flow.number, chunk.seq, chunk.index, chunk.size);
        // Counted when the last byte has been handed to the kernel, not when the unit was queued,
        // so units lost in a reset do not show as relayed.
        way.CountOut(chunk.units);
        pipe.outBytes -= chunk.bytes.size();
        pipe.frontWritten = 0;
        pipe.out.pop_front();
    }
    // Reached with an empty queue only. The end is passed on after all that came before it,
    // including what the impairer still holds. It closes one direction; when both are shut, the
    // flow is done.
    if (pipe.ended && !pipe.shut && pipe.pending.empty() && !way.Holds() && !flow.resetting) {
        ::shutdown(fd.Get(), SHUT_WR);
        pipe.shut = true;
        if (flow.toServer.shut && flow.toClient.shut)
            flow.done = true;
    }
}

void Relay::StartReset(TcpFlow& flow) {
    // Only marks the flow: reading and queueing stop here, and PumpTcp closes the sockets once
    // they have drained or the deadline has passed.
    flow.resetting = true;
    flow.resetArmed = false;
    flow.resetDeadline = Clock::now() + ResetDrainLimit;
}

// One side failed or refused: the other side is reset, as if it were that.
void Relay::Abort(TcpFlow& flow, const std::string& why) {
    Note("client #" + std::to_string(flow.number) + ": " + why + "; connection reset");
    // Unlike StartReset this does not wait: bytes still queued are lost. The flow is only marked
    // done, since callers are still using it.
    ResetSocket(flow.client);
    ResetSocket(flow.server);
    flow.done = true;
    lastActivity_ = Clock::now();
}

void Relay::SideFailed(TcpFlow& flow, bool client, int error) {
    const char* side = client ? "client" : "destination";
    // A write into a connection the other side reset fails with EPIPE once
    // the reset has been taken in.
    if (error == ECONNRESET || error == EPIPE)
        LinkEvent("reset", flow.number, side);
    else
        LinkEvent("error", flow.number, side,
                  std::string(",\"error\":\"") + std::strerror(error) + "\"");
}

void Relay::Retire(TcpFlow& flow) {
    // Takes the last events and adds the counts, which has to happen once for each flow and just
    // before it is erased; a second call would count its units twice.
    TakeEvents(flow.up, flow.number);
    TakeEvents(flow.down, flow.number);
    totalUp_ += flow.up.Counts();
    totalDown_ += flow.down.Counts();
}

} // namespace

int RunRelay(const Options& options, const std::string& program) {
    // Lives outside the try block so that the handler can still report what was relayed before the
    // failure. If the constructor itself failed it is empty, and there is nothing to report.
    std::optional<Relay> relay;
    try {
        relay.emplace(options, program);
        return relay->Execute();
    } catch (const Failure& failure) {
        // A failure without a message just carries its exit status.
        if (!failure.message.empty())
            std::fprintf(stderr, "%s: %s\n", program.c_str(), failure.message.c_str());
        if (relay)
            relay->Report(false);
        return failure.status;
    }
}

} // namespace peer
