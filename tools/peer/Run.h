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

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace peer {

// One place blocks go: a TCP connection, or the UDP socket's target. Writes
// never wait: what the socket does not take waits in the outlet's own queue,
// so a peer that does not read holds up nothing but its own outlet.
struct Outlet {
    Fd fd;                 // a TCP connection's own; none for the UDP target
    bool datagram = false; // the UDP target, sent to through the run's socket
    sockaddr_in peer{};
    int number = 0; // TCP: from 1, in order of connect or accept; UDP: 0
    wirelet::FrameAssembler assembler;
    long long produced = 0; // blocks of the supply queued so far
    std::deque<std::string> queue;
    std::size_t frontWritten = 0; // bytes of queue.front() already written
    std::size_t queuedBytes = 0;
    Clock::time_point lastProgress{}; // the last write, or when the queue filled from empty
    long long framesWritten = 0;      // what the tally counted as sent on this outlet
    long long bytesWritten = 0;
    bool open = true;
    // A client's connection the other side closed when all was written: kept
    // (unread) until the run ends, so that a reset that follows is still heard.
    bool peerClosed = false;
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

    void Show(const sockaddr_in& from, int connection, std::string_view bytes, std::size_t size);
    void ReadUdp();
    void AcceptAll();
    void ReadStream(Outlet& outlet);
    void ShowHeld(Outlet& outlet);
    void EndStream(Outlet& outlet, StreamEnd how);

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
    int acceptedCount_ = 0;
    std::optional<Clock::time_point> finishedAt_; // a client's sending done, lingering since
    Clock::time_point start_;
    Clock::time_point lastActivity_;
};

} // namespace peer
