#pragma once
// What a run sends on each of its outlets (a TCP connection, a UDP target),
// block by block, and when each block may go: built frames (--count), blocks
// of files (--raw; over TCP in pieces of 64 KiB), lines of standard input
// (--stdin), or a recording (replay).

#include "tools/peer/PeerCore.h"
#include "tools/peer/Recording.h"
#include "tools/peer/Sockets.h"

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace peer {

class Supply {
public:
    // Opens the --raw files and reads the recording now, failing with
    // ExitUsage on one that cannot be read, is neither a regular file nor a
    // pipe, or is too large to be sent (a datagram) or held (a piped block).
    explicit Supply(const Options& options);

    // Starts the clock of the recorded timing (replay) and of --rate.
    void Start(Clock::time_point now) { start_ = now; }

    // Blocks each outlet has to send, as far as known; no more come once Complete().
    long long Known() const;
    bool Complete() const;
    // Block k of an outlet (k < Known()); a built frame takes the next Index.
    std::string Block(long long k);
    // Whether block k ends what the tally counts as one frame sent: always,
    // but for a --raw block sent in pieces, its last piece.
    bool EndsBlock(long long k) const;
    // When block k of an outlet may go, `produced` blocks having gone on all
    // outlets before it.
    Clock::time_point DueAt(long long k, long long produced) const;

    // --stdin: whether to read more now, the slowest outlet being at block
    // `slowest` (a bound on the lines held); ReadInput makes one read().
    bool WantsInput(long long slowest) const;
    void ReadInput();
    // Lets go of the lines every outlet has taken.
    void Release(long long slowest);

private:
    enum class Kind { Frames, Raw, Lines, Replay };

    // A --raw block: its bytes held, or over TCP a file of a known size read
    // piece by piece.
    struct RawBlock {
        std::string path;
        Fd file;     // owned unless it is standard input
        int fd = -1; // when read piece by piece: the file's, or standard input's
        long long size = 0;
        std::string held;
        long long pieces = 1;     // RawPiece bytes each, the last one shorter
        long long firstPiece = 0; // of the round
    };

    std::string Frame(std::string_view text);
    void AddLine(std::string line);
    void AddRaw(const std::string& path);
    // The --raw block piece k of an outlet belongs to, and which piece of it.
    std::pair<const RawBlock*, long long> RawPieceAt(long long k) const;
    std::string RawBytes(long long k);

    Options options_;
    Kind kind_;
    std::vector<RawBlock> raw_;
    long long piecesPerRound_ = 0;
    long long rawPieces_ = 0;   // over the --count rounds
    long long blocksBegun_ = 0; // --raw blocks begun on all outlets, for --rate
    std::vector<RecordedBlock> recording_;
    std::int32_t indexCounter_;
    Clock::time_point start_{};
    // --stdin: lines_ holds lines from number linesBase_ on; partial_ the
    // start of a line still being read.
    std::deque<std::string> lines_;
    long long linesBase_ = 0;
    std::string partial_;
    bool inputEnded_ = false;
};

} // namespace peer
