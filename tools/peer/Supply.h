#pragma once
// What a run sends on each of its outlets (a TCP connection, a UDP target),
// block by block, and when each block may go: built frames (--count), blocks
// of files (--raw), lines of standard input (--stdin), or a recording (replay).

#include "tools/peer/PeerCore.h"
#include "tools/peer/Recording.h"
#include "tools/peer/Sockets.h"

#include <deque>
#include <string>
#include <vector>

namespace peer {

class Supply {
public:
    // Reads the --raw files and the recording now, failing with ExitUsage on
    // one that cannot be read.
    explicit Supply(const Options& options);

    // Starts the clock of the recorded timing (replay) and of --rate.
    void Start(Clock::time_point now) { start_ = now; }

    // Blocks each outlet has to send, as far as known; no more come once Complete().
    long long Known() const;
    bool Complete() const;
    // Block k of an outlet (k < Known()); a built frame takes the next Index.
    std::string Block(long long k);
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

    std::string Frame(std::string_view text);
    void AddLine(std::string line);

    Options options_;
    Kind kind_;
    std::vector<std::string> rawBlocks_;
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
