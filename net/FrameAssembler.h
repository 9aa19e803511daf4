#pragma once
// One stream connection's bytes cut into 124-byte frames, in the order they
// arrive. The caller receives straight into Room(), at most Missing() bytes, so
// that one receive never reaches past the current frame, and reports what came
// with Commit; or it receives into a buffer of its own and hands it over with
// Append, a frame at a time. No sockets and no clock of its own: the caller passes the time,
// so the quiet rule below is as deterministic as the bytes.
//
// A rest short of a frame is not kept for ever: once nothing has arrived for
// QuietLimit it is due (Due, Deadline), and the caller shows it as one short
// frame with Take, as it does with a rest still held when the connection ends.
// A stream of whole frames is shown exactly, however the network cuts it; a
// device that sends other sizes is shown as best the quiet rule can.

#include "net/DataFrame.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wirelet {

class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;
    // How long a rest short of a frame waits for more before it is shown alone.
    static constexpr std::chrono::milliseconds QuietLimit{1000};

    // Where the next receive writes, and how much it may write: what the
    // current frame still lacks (never 0: a whole frame is taken at once).
    std::uint8_t* Room() { return bytes_.data() + held_; }
    std::size_t Missing() const { return FrameSize - held_; }

    // `count` bytes, at most Missing(), were written at Room() at `now`. True
    // when they complete the frame: the caller takes it with Take before the
    // next receive. Otherwise the rest is due QuietLimit after `now`.
    bool Commit(std::size_t count, Clock::time_point now);

    // The same for bytes already received elsewhere (a buffer that holds many
    // frames): copies what the current frame lacks from `data`, at most
    // `size` bytes, and returns how many it took. When Whole(), the caller
    // takes the frame before it appends the rest.
    std::size_t Append(const void* data, std::size_t size, Clock::time_point now);
    bool Whole() const { return held_ == FrameSize; }

    // Bytes of the current frame held so far.
    std::size_t Held() const { return held_; }
    bool Holding() const { return held_ > 0; }
    // When the rest held is due as a short frame (meaningful while Holding).
    Clock::time_point Deadline() const { return lastArrival_ + QuietLimit; }
    bool Due(Clock::time_point now) const { return Holding() && now >= Deadline(); }

    // The frame held, whole or short (bytes that did not arrive read as zero);
    // the next byte starts a new frame.
    DataFrame Take();
    // The same frame's bytes, in place: good until the next receive into
    // Room(). What did not arrive is zero.
    const FrameBytes& TakeBytes();
    // Forgets what is held: a connection that ended without it being shown,
    // or a slot freed for the next connection.
    void Reset() { held_ = 0; }

private:
    FrameBytes bytes_{};
    std::size_t held_ = 0;
    Clock::time_point lastArrival_{};
};

} // namespace wirelet
