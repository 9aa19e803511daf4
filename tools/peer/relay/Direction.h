#pragma once
// The two ways through the relay, and their names in its records.

#include <string_view>

namespace peer {

enum class Direction { Up, Down, Both }; // up: client to HOST

inline std::string_view DirectionName(Direction direction) {
    return direction == Direction::Down ? "down" : "up";
}

} // namespace peer
