#pragma once
// The relay role's settings beyond the peer's common options, and the long
// options that set them, for the peer's one command-line parser.

#include "tools/peer/relay/Direction.h"
#include "tools/peer/relay/Impairer.h"

#include <getopt.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

// Everything the relay role takes beyond the peer's common options.
struct RelaySettings {
    bool tcp = false;
    Direction direction = Direction::Both;
    ImpairSettings impair;
    bool split = false;                  // TCP: each unit written in random pieces
    std::optional<long long> resetAfter; // TCP: reset a connection after this many units
    bool midFrame = false;               // with resetAfter: part of the next unit first
    std::optional<std::uint64_t> seed;
    bool logAll = false; // with --json: every unit that goes out is recorded too

    bool Impairs(Direction d) const { return direction == Direction::Both || direction == d; }
};

// The relay's long options, their codes from RelayOptionBase up, for the
// peer's one getopt_long table.
inline constexpr int RelayOptionBase = 512;
const std::vector<option>& RelayLongOptions();
// Applies one of them; the message of a bad value, otherwise nothing.
std::optional<std::string> ParseRelayOption(int code, std::string_view arg, RelaySettings& relay);
// Whether any relay option other than --tcp and --rate was given.
bool AnyRelayOption(const RelaySettings& relay);

} // namespace peer
