/*
 * Fills one fixed buffer by count; taking a frame rewinds held_ but leaves the old bytes there.
 */
#include "net/FrameAssembler.h"

#include <algorithm>

namespace wirelet {

bool FrameAssembler::Commit(std::size_t count, Clock::time_point now) {
    held_ += std::min(count, Missing());
    lastArrival_ = now;
    return held_ == FrameSize;
}

DataFrame FrameAssembler::Take() {
    const DataFrame frame = DataFrame::Decode(bytes_.data(), held_);
    held_ = 0;
    return frame;
}

const FrameBytes& FrameAssembler::TakeBytes() {
    // Without this, a short frame would show the tail of an earlier one.
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(held_), bytes_.end(), std::uint8_t{0});
    held_ = 0;
    return bytes_;
}

} // namespace wirelet
