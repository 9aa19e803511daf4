#include "net/FrameAssembler.h"

#include <algorithm>

namespace wirelet {

bool FrameAssembler::Commit(std::size_t count, Clock::time_point now) {
    held_ += std::min(count, Missing());
    lastArrival_ = now;
    return held_ == FrameSize;
}

std::size_t FrameAssembler::Append(const void* data, std::size_t size, Clock::time_point now) {
    const std::size_t count = std::min(size, Missing());
    if (count == 0)
        return 0; // nothing came: the quiet time runs on
    // copy_n, not memcpy: an empty piece may come with no data pointer at all.
    std::copy_n(static_cast<const std::uint8_t*>(data), count, Room());
    Commit(count, now);
    return count;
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
