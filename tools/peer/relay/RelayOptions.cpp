// The relay's command-line options: its long options and their values.
#include "tools/peer/relay/RelayOptions.h"

#include "tools/peer/NumberText.h"

#include <limits>

namespace peer {

namespace {

enum RelayOption : int {
    OptDirection = RelayOptionBase,
    OptDrop,
    OptDup,
    OptReorder,
    OptReorderDepth,
    OptDelay,
    OptJitter,
    OptCorrupt,
    OptCorruptField,
    OptSplit,
    OptResetAfter,
    OptMidFrame,
    OptSeed,
    OptMaxHeld,
    OptLogAll,
};

constexpr double MaxDelayMs = 3'600'000; // an hour
constexpr int MaxReorderDepth = 10'000;

std::string Quoted(std::string_view arg) {
    return "'" + std::string(arg) + "'";
}

} // namespace

const std::vector<option>& RelayLongOptions() {
    static const std::vector<option> options{
        {"direction", required_argument, nullptr, OptDirection},
        {"drop", required_argument, nullptr, OptDrop},
        {"dup", required_argument, nullptr, OptDup},
        {"reorder", required_argument, nullptr, OptReorder},
        {"reorder-depth", required_argument, nullptr, OptReorderDepth},
        {"delay", required_argument, nullptr, OptDelay},
        {"jitter", required_argument, nullptr, OptJitter},
        {"corrupt", required_argument, nullptr, OptCorrupt},
        {"corrupt-field", required_argument, nullptr, OptCorruptField},
        {"split", no_argument, nullptr, OptSplit},
        {"reset-after", required_argument, nullptr, OptResetAfter},
        {"mid-frame", no_argument, nullptr, OptMidFrame},
        {"seed", required_argument, nullptr, OptSeed},
        {"max-held", required_argument, nullptr, OptMaxHeld},
        {"log-all", no_argument, nullptr, OptLogAll},
    };
    return options;
}

std::optional<std::string> ParseRelayOption(int code, std::string_view arg, RelaySettings& relay) {
    ImpairSettings& s = relay.impair;
    auto probability = [&](const char* name, double& into) -> std::optional<std::string> {
        const auto value = ParseReal(arg, 0, 1);
        if (!value)
            return std::string(name) + " needs a probability from 0 to 1, not " + Quoted(arg);
        into = *value;
        return std::nullopt;
    };
    auto millis = [&](const char* name, double& into) -> std::optional<std::string> {
        const auto value = ParseReal(arg, 0, MaxDelayMs);
        if (!value)
            return std::string(name) + " needs milliseconds from 0 to 3600000, not " + Quoted(arg);
        into = *value;
        return std::nullopt;
    };
    switch (code) {
    case OptDirection:
        if (arg == "up")
            relay.direction = Direction::Up;
        else if (arg == "down")
            relay.direction = Direction::Down;
        else if (arg == "both")
            relay.direction = Direction::Both;
        else
            return "--direction needs up, down or both, not " + Quoted(arg);
        return std::nullopt;
    case OptDrop:
        return probability("--drop", s.drop);
    case OptDup:
        return probability("--dup", s.dup);
    case OptReorder:
        return probability("--reorder", s.reorder);
    case OptCorrupt:
        return probability("--corrupt", s.corrupt);
    case OptReorderDepth: {
        const auto value = ParseDecimal<int>(arg, 1, MaxReorderDepth);
        if (!value)
            return "--reorder-depth needs a number from 1 to 10000, not " + Quoted(arg);
        s.reorderDepth = *value;
        return std::nullopt;
    }
    case OptDelay:
        return millis("--delay", s.delayMs);
    case OptJitter:
        return millis("--jitter", s.jitterMs);
    case OptCorruptField:
        if (arg == "opcode")
            s.corruptField = Field::OpCode;
        else if (arg == "index")
            s.corruptField = Field::Index;
        else if (arg == "command")
            s.corruptField = Field::Command;
        else if (arg == "text")
            s.corruptField = Field::Text;
        else
            return "--corrupt-field needs opcode, index, command or text, not " + Quoted(arg);
        return std::nullopt;
    case OptSplit:
        relay.split = true;
        return std::nullopt;
    case OptResetAfter: {
        const auto value = ParseDecimal<long long>(arg, 0, std::numeric_limits<long long>::max());
        if (!value)
            return "--reset-after needs a number of 0 or more, not " + Quoted(arg);
        relay.resetAfter = *value;
        return std::nullopt;
    }
    case OptMidFrame:
        relay.midFrame = true;
        return std::nullopt;
    case OptSeed: {
        const auto value =
            ParseDecimal<std::uint64_t>(arg, 0, std::numeric_limits<std::uint64_t>::max());
        if (!value)
            return "--seed needs a number from 0 to 18446744073709551615, not " + Quoted(arg);
        relay.seed = *value;
        return std::nullopt;
    }
    case OptMaxHeld: {
        const auto value = ParseDecimal<std::size_t>(arg, 1, 10'000'000);
        if (!value)
            return "--max-held needs a number from 1 to 10000000, not " + Quoted(arg);
        s.maxHeld = *value;
        return std::nullopt;
    }
    case OptLogAll:
        relay.logAll = true;
        return std::nullopt;
    default:
        return "unknown relay option";
    }
}

bool AnyRelayOption(const RelaySettings& r) {
    const ImpairSettings& s = r.impair;
    const ImpairSettings none;
    return r.direction != Direction::Both || s.drop > 0 || s.dup > 0 || s.reorder > 0 ||
           s.reorderDepth != none.reorderDepth || s.delayMs > 0 || s.jitterMs > 0 ||
           s.corrupt > 0 || s.corruptField != Field::Any || s.maxHeld != none.maxHeld || r.split ||
           r.resetAfter || r.midFrame || r.seed || r.logAll;
}

} // namespace peer
