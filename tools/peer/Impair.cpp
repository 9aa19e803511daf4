#include "tools/peer/Impair.h"

#include "net/DataFrame.h"
#include "tools/peer/NumberText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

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

// A unit held back for reordering goes out at the latest this long after it
// came, whether or not its units passed it: no wait is unbounded.
constexpr auto ReorderHoldLimit = std::chrono::seconds(1);
// Bytes held at once, beside the count of --max-held: 64 KiB datagrams would
// otherwise make that count a great deal of memory.
constexpr std::size_t MaxHeldBytes = 64u << 20;
// The error texts in ParseRelayOption spell this limit and the next one out as digits, so a change
// here needs the same change there.
constexpr double MaxDelayMs = 3'600'000; // an hour
constexpr int MaxReorderDepth = 10'000;

std::string Quoted(std::string_view arg) {
    return "'" + std::string(arg) + "'";
}

// The text starts with a comma, so the object must already hold a member. The key goes in
// unescaped and has to be plain text.
void AppendNumber(std::string& out, const char* key, double value) {
    char text[64];
    std::snprintf(text, sizeof text, ",\"%s\":%.6f", key, value);
    out += text;
}

void AppendInteger(std::string& out, const char* key, long long value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

// An empty value still writes its key, with null, so a reader of the log finds the same keys on
// every event of a kind.
template <typename T> void AppendOptional(std::string& out, const char* key, std::optional<T> v) {
    if (v) {
        AppendInteger(out, key, static_cast<long long>(*v));
    } else {
        out += ",\"";
        out += key;
        out += "\":null";
    }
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

double Random::Uniform() {
    // The top 53 bits fill a double's precision exactly. The largest result is 1 - 2^-53, never 1,
    // so Chance(1) always succeeds.
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

// The limit is a multiple of n, and draws at or above it are thrown away. For n = 10 the largest
// 64-bit value ends in 5, so the limit ends in 0 and the top six values are redrawn; a bare x % n
// would favour the low remainders. An n of 0 would divide by zero, so callers must rule it out.
std::uint64_t Random::Below(std::uint64_t n) {
    // Rejection keeps every value equally likely; at most a few draws.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    for (;;) {
        const std::uint64_t x = engine_();
        if (x < limit)
            return x % n;
    }
}

// Flow 0 up takes multiplier 1, flow 0 down 2, flow 1 up 3, and so on. The mixing steps can each
// be undone, so different multipliers under one seed give different results. The unsigned
// arithmetic is meant to wrap.
std::uint64_t FlowSeed(std::uint64_t seed, int flow, Direction direction) {
    // splitmix64 over the seed and the flow's own number.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (2 * static_cast<std::uint64_t>(flow) +
                                                      (direction == Direction::Down ? 1 : 0) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The offsets are the frame's layout: one byte of opcode, two of index, one of command, then the
// text.
ByteRange FieldBytes(Field field, std::size_t size) {
    ByteRange range{0, size};
    switch (field) {
    case Field::Any:
        return range;
    case Field::OpCode:
        range = {0, 1};
        break;
    case Field::Index:
        range = {1, 2};
        break;
    case Field::Command:
        range = {3, 1};
        break;
    case Field::Text:
        range = {4, wirelet::ContentSize};
        break;
    }
    // A 3-byte unit has no byte 3, so Field::Command gives {0, 3} for it. An empty unit gives a
    // count of 0, which must not reach Random::Below.
    if (range.first + range.count > size)
        return {0, size};
    return range;
}

std::optional<std::uint16_t> UnitIndex(std::string_view unit) {
    if (unit.size() < 3)
        return std::nullopt;
    // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended over the
    // other half. Bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(unit[1]) |
                                      (static_cast<unsigned char>(unit[2]) << 8));
}

std::string_view KindName(ImpairEvent::Kind kind) {
    switch (kind) {
    case ImpairEvent::Kind::Drop:
        return "drop";
    case ImpairEvent::Kind::Dup:
        return "dup";
    case ImpairEvent::Kind::Reorder:
        return "reorder";
    case ImpairEvent::Kind::Delay:
        return "delay";
    case ImpairEvent::Kind::Corrupt:
        return "corrupt";
    case ImpairEvent::Kind::Split:
        return "split";
    case ImpairEvent::Kind::Reset:
        return "reset";
    case ImpairEvent::Kind::Early:
        return "early";
    }
    return "?";
}

std::string_view DirectionName(Direction direction) {
    // Direction::Both also comes out as "up"; a log line is expected to name one real direction.
    return direction == Direction::Down ? "down" : "up";
}

std::string EventJson(const ImpairEvent& e, Direction direction, int flow, double elapsed) {
    std::string out = "{\"impairment\":\"";
    out += KindName(e.kind);
    out += "\",\"dir\":\"";
    out += DirectionName(direction);
    out += '"';
    AppendInteger(out, "flow", flow);
    AppendInteger(out, "seq", e.seq);
    AppendOptional(out, "index", e.index);
    AppendInteger(out, "size", static_cast<long long>(e.size));
    // Drop, Dup and Early have no keys of their own and end up in the default branch.
    switch (e.kind) {
    case ImpairEvent::Kind::Delay:
        AppendNumber(out, "delay_ms", e.delayMs);
        break;
    case ImpairEvent::Kind::Corrupt:
        AppendInteger(out, "byte", static_cast<long long>(e.byte));
        AppendInteger(out, "bit", e.bit);
        break;
    case ImpairEvent::Kind::Reorder:
        // Both are null when the held unit is the first to go out, as when it waits out the hold
        // limit with nothing behind it.
        AppendOptional(out, "after_seq", e.afterSeq);
        AppendOptional(out, "after_index", e.afterIndex);
        break;
    case ImpairEvent::Kind::Split: {
        out += ",\"pieces\":[";
        for (std::size_t i = 0; i < e.pieces.size(); ++i) {
            if (i > 0)
                out += ',';
            out += std::to_string(e.pieces[i]);
        }
        out += ']';
        break;
    }
    case ImpairEvent::Kind::Reset:
        AppendInteger(out, "frames", e.frames);
        AppendInteger(out, "partial", static_cast<long long>(e.partial));
        break;
    default:
        break;
    }
    AppendNumber(out, "elapsed", elapsed);
    out += "}\n";
    return out;
}

ImpairCounts& ImpairCounts::operator+=(const ImpairCounts& o) {
    in += o.in;
    out += o.out;
    dropped += o.dropped;
    duplicated += o.duplicated;
    reordered += o.reordered;
    delayed += o.delayed;
    corrupted += o.corrupted;
    split += o.split;
    early += o.early;
    return *this;
}

std::string CountsText(const ImpairCounts& c) {
    return std::to_string(c.in) + " frames in, " + std::to_string(c.out) + " out, " +
           std::to_string(c.dropped) + " dropped, " + std::to_string(c.duplicated) +
           " duplicated, " + std::to_string(c.reordered) + " reordered, " +
           std::to_string(c.delayed) + " delayed, " + std::to_string(c.corrupted) + " corrupted, " +
           std::to_string(c.split) + " split, " + std::to_string(c.early) +
           " sent early to keep within --max-held";
}

Impairer::Impairer(const ImpairSettings& settings, std::uint64_t seed)
    : settings_(settings), random_(seed) {}

// The index is read from the bytes as passed in. Once a unit's index has been corrupted, its later
// events therefore show the changed index, and seq is what ties them together.
ImpairEvent Impairer::Event(ImpairEvent::Kind kind, long long seq, std::string_view bytes) const {
    ImpairEvent e;
    e.kind = kind;
    e.seq = seq;
    e.index = UnitIndex(bytes);
    e.size = bytes.size();
    return e;
}

void Impairer::Push(std::string unit, Time now) {
    const long long seq = nextSeq_++;
    ++counts_.in;
    if (random_.Chance(settings_.drop)) {
        ++counts_.dropped;
        events_.push_back(Event(ImpairEvent::Kind::Drop, seq, unit));
        return;
    }
    if (random_.Chance(settings_.corrupt) && !unit.empty()) {
        const ByteRange range = FieldBytes(settings_.corruptField, unit.size());
        ImpairEvent e = Event(ImpairEvent::Kind::Corrupt, seq, unit); // the Index as it came
        e.byte = range.first + static_cast<std::size_t>(random_.Below(range.count));
        e.bit = static_cast<int>(random_.Below(8));
        unit[e.byte] = static_cast<char>(static_cast<unsigned char>(unit[e.byte]) ^ (1u << e.bit));
        ++counts_.corrupted;
        events_.push_back(std::move(e));
    }
    Waiting held{std::move(unit), seq, false, 0, now};
    if (random_.Chance(settings_.dup)) {
        held.dup = true;
        ++counts_.duplicated;
        events_.push_back(Event(ImpairEvent::Kind::Dup, seq, held.bytes));
    }
    if (random_.Chance(settings_.reorder)) {
        held.waiting = settings_.reorderDepth;
        heldBytes_ += held.bytes.size();
        reorderHeld_.push_back(std::move(held));
        KeepWithinHold(now);
        return;
    }
    Emit(std::move(held), false, now);
    for (Waiting& h : reorderHeld_)
        --h.waiting;
    Release(now, false);
    KeepWithinHold(now);
}

void Impairer::Emit(Waiting unit, bool held, Time now) {
    Schedule(std::move(unit.bytes), unit.seq, unit.dup ? 2 : 1, held, unit.since, now);
}

void Impairer::Schedule(std::string bytes, long long seq, int copies, bool held, Time arrived,
                        Time now) {
    double delay = settings_.delayMs;
    if (settings_.jitterMs > 0)
        delay += (2 * random_.Uniform() - 1) * settings_.jitterMs;
    delay = std::max(delay, 0.0);
    // A held unit's record waits until it leaves (Leave): only then is it known
    // whether it was passed or only late.
    if (!held && (settings_.delayMs > 0 || settings_.jitterMs > 0)) {
        ImpairEvent e = Event(ImpairEvent::Kind::Delay, seq, bytes);
        e.delayMs = delay;
        events_.push_back(std::move(e));
        if (delay > 0)
            ++counts_.delayed;
    }
    const Time due = now + std::chrono::duration_cast<ImpairClock::duration>(
                               std::chrono::duration<double, std::milli>(delay));
    for (int i = 0; i < copies; ++i) {
        heldBytes_ += bytes.size(); // NOLINT(bugprone-use-after-move): moved on the last pass only
        timed_.emplace(std::make_pair(due, scheduled_++),
                       Timed{i + 1 < copies ? bytes : std::move(bytes), seq, held, i > 0, arrived});
    }
}

// Holds go in the order they were taken, into the delay stage like any other.
void Impairer::Release(Time now, bool all) {
    while (!reorderHeld_.empty()) {
        Waiting& front = reorderHeld_.front();
        if (!all && front.waiting > 0 && now - front.since < ReorderHoldLimit)
            break;
        Waiting held = std::move(front);
        reorderHeld_.pop_front();
        heldBytes_ -= held.bytes.size();
        Emit(std::move(held), true, now);
    }
}

void Impairer::Leave(const Timed& unit, Time now) {
    if (!unit.copy) {
        if (unit.seq < maxOutSeq_) {
            ImpairEvent e = Event(ImpairEvent::Kind::Reorder, unit.seq, unit.bytes);
            e.afterSeq = lastOutSeq_;
            e.afterIndex = lastOutIndex_;
            events_.push_back(std::move(e));
            ++counts_.reordered;
        } else if (unit.held && now > unit.arrived) {
            ImpairEvent e = Event(ImpairEvent::Kind::Delay, unit.seq, unit.bytes);
            e.delayMs = std::chrono::duration<double, std::milli>(now - unit.arrived).count();
            events_.push_back(std::move(e));
            ++counts_.delayed;
        }
    }
    lastOutSeq_ = unit.seq;
    lastOutIndex_ = UnitIndex(unit.bytes);
    maxOutSeq_ = std::max(maxOutSeq_, unit.seq);
}

void Impairer::KeepWithinHold(Time now) {
    // Units in early_ count towards neither limit, so moving one there always makes room. The loop
    // ends because units only move forward, from reorderHeld_ to timed_ to early_.
    while (reorderHeld_.size() + timed_.size() > settings_.maxHeld || heldBytes_ > MaxHeldBytes) {
        if (!timed_.empty()) {
            auto first = timed_.begin();
            ImpairEvent e = Event(ImpairEvent::Kind::Early, first->second.seq, first->second.bytes);
            events_.push_back(std::move(e));
            ++counts_.early;
            heldBytes_ -= first->second.bytes.size();
            early_.push_back(std::move(first->second));
            timed_.erase(first);
        } else if (!reorderHeld_.empty()) {
            // Zeroing the count makes Release free at least this unit; otherwise nothing would
            // move and the loop would not end. The unit lands in timed_, where the next round can
            // send it early if the hold is still too full.
            reorderHeld_.front().waiting = 0;
            Release(now, false);
        } else {
            break;
        }
    }
}

std::optional<Impairer::Unit> Impairer::Pop(Time now) {
    if (!reorderHeld_.empty())
        Release(now, false);
    if (!early_.empty()) {
        Timed unit = std::move(early_.front());
        early_.pop_front();
        Leave(unit, now);
        return Unit{std::move(unit.bytes), unit.seq};
    }
    if (timed_.empty())
        return std::nullopt;
    auto first = timed_.begin();
    if (first->first.first > now)
        return std::nullopt;
    if (settings_.rate > 0) {
        const auto interval = std::chrono::duration_cast<ImpairClock::duration>(
            std::chrono::duration<double>(1 / settings_.rate));
        if (nextSlot_ && now < *nextSlot_)
            return std::nullopt;
        // A late turn of the loop catches up one interval, not a burst.
        nextSlot_ = std::max(nextSlot_.value_or(now), now - interval) + interval;
    }
    Timed unit = std::move(first->second);
    heldBytes_ -= unit.bytes.size();
    timed_.erase(first);
    Leave(unit, now);
    return Unit{std::move(unit.bytes), unit.seq};
}

// Time::min() means that a unit can go right away. A time that comes from a reorder hold only says
// when Pop should run again: the freed unit is then scheduled with its own delay, so that Pop may
// still return nothing.
std::optional<Impairer::Time> Impairer::NextDue() const {
    if (!early_.empty())
        return Time::min();
    std::optional<Time> due;
    if (!timed_.empty()) {
        due = timed_.begin()->first.first;
        if (settings_.rate > 0 && nextSlot_)
            due = std::max(*due, *nextSlot_);
    }
    if (!reorderHeld_.empty()) {
        const Time limit = reorderHeld_.front().since + ReorderHoldLimit;
        due = due ? std::min(*due, limit) : limit;
    }
    return due;
}

// This only schedules the holds. Delay and rate still apply, so the caller has to go on popping
// until Empty().
void Impairer::Finish(Time now) {
    Release(now, true);
}

std::size_t Impairer::Held() const {
    // The two copies of a duplicate count as one unit while held for reordering and as two once
    // scheduled.
    return reorderHeld_.size() + timed_.size() + early_.size();
}

std::vector<ImpairEvent> Impairer::TakeEvents() {
    std::vector<ImpairEvent> events;
    events.swap(events_);
    return events;
}

// Draws from the same generator as the faults, so each call shifts the decisions that follow. Cuts
// lie from 1 to size - 1 and the set keeps them distinct and sorted, so no piece is empty: size 10
// with cuts 3 and 7 gives 3, 4, 3.
std::vector<std::size_t> Impairer::SplitSizes(std::size_t size) {
    if (size < 2)
        return {size};
    // Capping the pieces at size leaves enough distinct cut points for the loop below to finish: 3
    // bytes have two of them, which is 3 pieces at most.
    const std::size_t pieces = std::min<std::size_t>(2 + random_.Below(7), size);
    std::set<std::size_t> cuts;
    while (cuts.size() < pieces - 1)
        cuts.insert(1 + static_cast<std::size_t>(random_.Below(size - 1)));
    std::vector<std::size_t> sizes;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        sizes.push_back(cut - from);
        from = cut;
    }
    sizes.push_back(size - from);
    return sizes;
}

std::size_t Impairer::PartialSize(std::size_t size) {
    if (size < 2)
        return size;
    // For 10 bytes this gives 1 to 9, so the unit is started but never completed.
    return 1 + static_cast<std::size_t>(random_.Below(size - 1));
}

} // namespace peer
