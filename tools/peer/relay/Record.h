#pragma once
// What the relay tells: its --json records, one object a line (each
// impairment applied, each event of the link, each unit gone out), and the
// text of its counts.

#include "tools/peer/relay/Direction.h"
#include "tools/peer/relay/Impairer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peer {

std::string_view KindName(ImpairEvent::Kind kind);

// The records, each one JSON object on one line with '\n', its keys in the
// order given here and `elapsed` (seconds since the relay began, six decimals)
// last:
// an impairment: impairment, dir, flow, seq, index (null for a unit shorter
// than 3 bytes), size, and the kind's own keys;
std::string EventJson(const ImpairEvent& event, Direction direction, int flow, double elapsed);
// an event of the link: event, flow (null for a client never served), side, and `key` with its text
// when a key is given (address, reason, error);
std::string LinkEventJson(std::string_view event, std::optional<int> flow, std::string_view side,
                          std::string_view key, std::string_view text, double elapsed);
// a unit written in full (--log-all): event "out", dir, flow, seq, index, size.
std::string OutJson(Direction direction, int flow, long long seq,
                    std::optional<std::uint16_t> index, std::size_t size, double elapsed);

// "F frames in, F out, D dropped, D duplicated, R reordered, D delayed,
// C corrupted, S split, E sent early to keep within --max-held, L lost to a reset"
std::string CountsText(const ImpairCounts& counts);

} // namespace peer
