#pragma once
// One run of wirelet-peer in one of its roles: the sockets each role opens
// (Roles.cpp), the one poll() loop that runs until the run is over (Run.cpp),
// its sending (Sending.cpp) and its receiving (Receiving.cpp).

#include "net/FrameAssembler.h"
#include "tools/peer/EventLoop.h"
#include "tools/peer/Output.h"
#include "tools/peer/PeerCore.h"
#include "tools/peer/Sockets.h"
#include "tools/peer/Stats.h"
#include "tools/peer/Supply.h"
#include "tools/peer/rules/Responder.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peer {

// A block waiting in an outlet's queue, and whether writing it whole ends
// what the tally counts as one frame sent.
struct Queued {
    std::string bytes;
    bool endsFrame = true;
};

// One place blocks go: a TCP connection, or the UDP socket's target (with
// --rules, each UDP sender a listener answers). Writes
// never wait: what the socket does not take waits in the outlet's own queue,
// so a peer that does not read holds up nothing but its own outlet.
struct Outlet {
    Fd fd;                 // a TCP connection's own; none for the UDP target
    bool datagram = false; // the UDP target, sent to through the run's socket
    sockaddr_in peer{};
    int number = 0; // TCP: from 1, in order of connect or accept; UDP: 0
    wirelet::FrameAssembler assembler;
    std::uint64_t owner = 0; // its timers' owner, never reused in the run
    bool supplied = true; // takes the supply's blocks; a UDP sender answered by rules only does not
    long long produced = 0; // blocks of the supply queued so far
    std::deque<Queued> queue;
    std::size_t frontWritten = 0; // bytes of queue.front() already written
    std::size_t queuedBytes = 0;
    Clock::time_point lastProgress{}; // the last write, or when the queue filled from empty
    long long framesWritten = 0;      // what the tally counted as sent on this outlet
    long long bytesWritten = 0;
    bool open = true;
    // A client's connection the other side closed when all was written: kept
    // (unread) until the run ends, so that a reset that follows is still heard.
    bool peerClosed = false;

    // --rules: this connection's (or UDP sender's) device, the time its last
    // reply is due (a later reply goes after it, whatever its delay), the
    // replies still waiting for their time, its [[every]] timers, and when a
    // UDP sender was last heard.
    std::unique_ptr<rules::Responder> device;
    Clock::time_point repliesUntil{};
    std::size_t repliesPending = 0;
    std::vector<Timers::Id> everyTimers;
    bool closing = false; // a rule's close: once its queue is written
    Clock::time_point lastHeard{};
};

// How a TCP connection ended.
enum class StreamEnd {
    Closed,     // the other side's orderly close (end of file)
    Reset,      // a reset, or another error of the connection
    SendFailed, // a listener's send that failed (already told)
};

class Run {
public:
    Run(const Options& options, std::string program);

    // Sets the role up and loops to the end: the exit status. A Failure may
    // end it as well.
    int Execute();

    // The summary line on stderr (unless --quiet), and with --stats or when
    // `asked` (SIGUSR1) a line per sender.
    void Report(bool asked) const;

private:
    bool UsesStreams() const;
    bool IsListener() const;
    bool ExpectMet() const;
    bool Reading() const { return !ExpectMet() || options_.stay; }
    bool SendingLeft() const;
    bool SendingLeft(const Outlet& outlet) const;
    bool Finished() const;
    bool IsClient() const;
    bool Lingering(Clock::time_point now);
    std::string Progress(const Outlet& outlet) const;
    long long Slowest() const;
    std::string Name(const Outlet& outlet) const;
    std::string TimeoutText() const;
    void Note(const std::string& line) const; // "program: line" on stderr

    void OpenUdp(const sockaddr_in& address, bool listen);
    void ConnectAll(const sockaddr_in& address);
    void OpenListener(const sockaddr_in& address);

    int Loop();
    void CheckStalls(Clock::time_point now) const;
    std::optional<Clock::duration> WaitTime(Clock::time_point now) const;
    void Poll(std::optional<Clock::duration> bound);

    void Produce();
    std::optional<std::size_t> NextOutlet(long long known) const;
    void Flush(Outlet& outlet);
    void SendFailed(Outlet& outlet);
    void CheckDatagramError();

    // A block received, shown and counted; with --rules and `answering`,
    // first put to that outlet's device, which answers after.
    void Show(const sockaddr_in& from, int connection, std::string_view bytes, std::size_t size,
              std::optional<std::size_t> answering = std::nullopt);
    void ReadUdp();
    std::optional<std::size_t> UdpDevice(const sockaddr_in& from);
    bool DatagramsWaiting() const;
    void FlushDatagrams();
    void AcceptAll();
    void ReadStream(Outlet& outlet);
    void ShowHeld(Outlet& outlet, bool answering = true);
    void EndStream(Outlet& outlet, StreamEnd how);
    void Forget(Outlet& outlet); // closed: its queue and timers go

    // The scripted device (Device.cpp).
    void LoadRulesFile();
    void OpenDevice(std::size_t outlet, bool greet);
    void StartEvery(std::size_t outlet);
    void Answer(std::size_t outlet, rules::Decision decision);
    void SendFrame(std::size_t outlet, const std::vector<std::uint8_t>& bytes,
                   const RuleNote& note);
    void EndByRule(std::size_t outlet, rules::Action action);
    void CloseByRule(Outlet& outlet, bool reset);
    void Reload();

    Options options_;
    std::string program_;
    OutputForm form_;
    Supply supply_;
    Tally tally_;
    Fd udp_;
    Fd listener_;
    std::vector<Outlet> outlets_; // the UDP target alone, or the TCP connections
    std::size_t cursor_ = 0;      // where the round robin over the outlets goes on
    long long producedTotal_ = 0;
    std::optional<Clock::time_point> nextDue_; // the next block waits for this
    Acceptor acceptor_;
    // Wake times of what answers on a connection (delayed replies, periodic
    // frames), owned by the connection's number: they go when it ends.
    Timers timers_;
    std::uint64_t nextOwner_ = 0;
    std::shared_ptr<const rules::RuleSet> rules_; // --rules: the file in force
    std::optional<rules::RuleCounts> ruleCounts_;
    std::map<std::string, std::size_t> udpSenders_; // --rules, udp-listen: outlet of each sender
    int acceptedCount_ = 0;
    std::optional<Clock::time_point> finishedAt_; // a client's sending done, lingering since
    Clock::time_point start_;
    Clock::time_point lastActivity_;
};

} // namespace peer
