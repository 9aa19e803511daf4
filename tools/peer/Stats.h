#pragma once
// The counts wirelet-peer reports: frames and bytes each way, and for each
// sender how its Index runs (repeats and gaps), as --stats prints them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

// One sender's frames, by the Index each carries. A frame repeats when its
// Index is its predecessor's, and leaves a gap when it is neither that nor the
// next one (mod 65536); a block too short to hold an Index counts as neither
// and does not break the run of the next one.
struct SenderTally {
    long long frames = 0;
    long long bytes = 0;
    long long repeats = 0;
    long long gaps = 0;
    std::optional<std::uint16_t> lastIndex;

    void Add(std::string_view block, std::size_t size);
};

class Tally {
public:
    void Sent(std::size_t bytes) { sentBytes_ += static_cast<long long>(bytes); }
    void SentFrame() { ++sentFrames_; }
    // A connection the other side ended too soon: what was written on it is
    // taken back out of the counts sent, since nothing tells what of it arrived.
    void EndedEarly(long long frames, long long bytes) {
        sentFrames_ -= frames;
        sentBytes_ -= bytes;
        ++endedEarly_;
    }
    // `sender` names the peer ("a.b.c.d:port", with "#n" for TCP connection n).
    void Received(const std::string& sender, std::string_view block, std::size_t size);

    long long ReceivedFrames() const { return receivedFrames_; }
    int EndedEarly() const { return endedEarly_; } // connections

    // "sent F frames (B bytes), received F frames (B bytes) in S s, R frames/s
    // sent, R frames/s received", and ", N connections ended early" when some did
    std::string Summary(double seconds) const;
    // One line per sender, in the order they were first heard: "from SENDER:
    // F frames (B bytes), R index repeats, G index gaps".
    std::vector<std::string> SenderLines() const;

private:
    long long sentFrames_ = 0;
    long long sentBytes_ = 0;
    int endedEarly_ = 0;
    long long receivedFrames_ = 0;
    long long receivedBytes_ = 0;
    std::map<std::string, std::size_t> senderSlot_;
    std::vector<std::pair<std::string, SenderTally>> senders_;
};

} // namespace peer
