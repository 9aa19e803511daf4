#pragma once
// The TCP relay's parts, for its two files: the flows and their pipes, and
// the relay that reads (TcpRelay.cpp) and writes (TcpWrite.cpp) them.

#include "net/FrameAssembler.h"
#include "tools/peer/relay/RelayCore.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer::tcp {

constexpr std::size_t StreamQueueBytes = 256 << 10; // queued before reading pauses
// --split: a piece goes this long after the one before it, once that one was
// taken, so that even a receiver that reads only now and then meets each cut.
constexpr auto SplitGap = std::chrono::milliseconds(20);
constexpr auto ResetDrainLimit = std::chrono::seconds(1);

// Closes with a reset (RST) instead of an orderly end.
void ResetSocket(Fd& fd);
// Bytes written to a stream that the peer has not acknowledged yet (TIOCOUTQ).
int Queued(const Fd& fd);

struct Chunk {
    std::string bytes;
    long long units = 0; // whole units it ends
    bool alone = false;  // a piece of a split unit: it goes to the wire by itself
    // --log-all: a chunk holds one unit, whose record is written once it went.
    long long seq = -1;
    std::optional<std::uint16_t> index;
    std::size_t size = 0;
};

// Bytes one way between the two sockets of a TCP flow.
struct Pipe {
    wirelet::FrameAssembler cutter; // the start of a frame not yet complete
    bool ended = false;             // the source sent its end
    bool shut = false;              // and the destination was told
    std::deque<Chunk> out;
    std::size_t outBytes = 0;
    std::size_t frontWritten = 0;
    bool waitingForWire = false; // a piece waits until the one before it was taken
    Clock::time_point lastPiece{};
};

struct TcpFlow {
    int number = 0;
    Fd client, server;
    bool connected = false;
    Clock::time_point since{};
    Way up, down;
    Pipe toServer, toClient;
    long long passed = 0;    // units written in the impaired directions
    bool resetArmed = false; // --mid-frame: the next unit is cut, then the reset
    bool resetting = false;
    Clock::time_point resetDeadline{};
    bool done = false;
};

class TcpRelay final : public RelayCore {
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

    // A client's connection accepted: its flow, and the connection onward
    // begun. False when no socket onward could be had.
    bool Accepted(Fd client, const sockaddr_in& peer);
    void Connected(TcpFlow& flow);
    void ReadStream(TcpFlow& flow, bool fromClient);
    // A unit of a stream into its way's impairer, and on as it may go.
    void StreamUnit(TcpFlow& flow, bool toServer, std::string unit);
    void WriteUnit(TcpFlow& flow, bool toServer, Impairer::Unit unit);
    void EndInput(TcpFlow& flow, bool fromClient);
    void PumpFlow(TcpFlow& flow, Clock::time_point now);
    void FlushPipe(TcpFlow& flow, bool toServer);
    void StartReset(TcpFlow& flow);
    // The flow is reset: what either way still held, or had queued and not
    // written in full, never goes out; each unit is recorded lost for `why`.
    void LoseHeld(TcpFlow& flow, std::string_view why);
    // A unit that came out of its impairer after the reset began.
    void LoseUnit(Way& way, int flow, const Impairer::Unit& unit, std::string_view why);
    void Abort(TcpFlow& flow, const std::string& why);
    // A side's socket failed with `error`: recorded as its reset or error.
    void SideFailed(TcpFlow& flow, bool client, int error);

    std::vector<std::unique_ptr<TcpFlow>> connections_;
    std::vector<char> buffer_ = std::vector<char>(65536); // one receive
    Acceptor acceptor_{[this](const std::string& line) { Note(line); }};
};

} // namespace peer::tcp
