#pragma once
// The relay's impairment engine, socket-free: what a bad link does to the
// units (frames, or datagrams of any size) of one flow going one way, decided
// by a seeded generator so that the same seed and input give the same faults,
// and the events and counts of what was done.

#include "tools/peer/relay/Direction.h"
#include "tools/peer/relay/Random.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

using ImpairClock = std::chrono::steady_clock;

enum class Field { Any, OpCode, Index, Command, Text };

struct ImpairSettings {
    double drop = 0; // probabilities, per unit
    double dup = 0;
    double reorder = 0;
    int reorderDepth = 1; // a held unit goes out behind the next this many
    double delayMs = 0;
    double jitterMs = 0; // the delay varies uniformly within +-jitter, never below 0
    double corrupt = 0;
    Field corruptField = Field::Any;
    double rate = 0;                      // units per second at most; 0: no shaping
    std::size_t maxHeld = 100'000;        // units held at once; past it the oldest go early
    std::size_t maxHeldBytes = 64u << 20; // and their bytes: 64 KiB datagrams add up fast

    // Whether anything at all is done to the units.
    bool Active() const {
        return drop > 0 || dup > 0 || reorder > 0 || delayMs > 0 || jitterMs > 0 || corrupt > 0 ||
               rate > 0;
    }
};

// The bytes a corruption aims at in a unit of `size` bytes: [first, first+count),
// the field's span of the frame. A unit too short to hold the field gives the
// whole unit.
struct ByteRange {
    std::size_t first = 0;
    std::size_t count = 0;
};
ByteRange FieldBytes(Field field, std::size_t size);

// One impairment applied, as --json logs it.
struct ImpairEvent {
    enum class Kind { Drop, Dup, Reorder, Delay, Corrupt, Split, Reset, Early, Lost };
    Kind kind = Kind::Drop;
    long long seq = 0; // the unit's number in its flow and direction, from 0
    std::optional<std::uint16_t> index;
    std::size_t size = 0;
    double delayMs = 0;   // Delay
    std::size_t byte = 0; // Corrupt
    int bit = 0;          // Corrupt
    // Reorder: the unit that went out right before it, in its flow and direction.
    std::optional<long long> afterSeq;
    std::optional<std::uint16_t> afterIndex;
    std::vector<std::size_t> pieces; // Split: their sizes
    long long frames = 0;            // Reset: units passed before it; Lost: units of the record
    std::string_view why;            // Lost: what ended the flow with it
    std::size_t partial = 0;         // Reset: bytes of the next unit written
};

// What a set of impairers holds together (units waiting for their time or
// held back for reordering), against the bounds of the whole set: the relay
// shares one among all its flows, so that the bound is the relay's.
struct HoldBudget {
    std::size_t units = 0;
    std::size_t bytes = 0;
    std::size_t maxUnits = 0;
    std::size_t maxBytes = 0;

    bool Over() const { return units > maxUnits || bytes > maxBytes; }
    bool Full() const { return units >= maxUnits || bytes >= maxBytes; }
};

// Per direction, what went through and what was done to it.
struct ImpairCounts {
    long long in = 0;
    long long out = 0;
    long long dropped = 0;
    long long duplicated = 0;
    long long reordered = 0;
    long long delayed = 0;
    long long corrupted = 0;
    long long split = 0;
    long long early = 0; // let go before their time to keep within --max-held
    long long lost = 0;  // read, and never to go out: the flow was reset with it held

    ImpairCounts& operator+=(const ImpairCounts& other);
};

// The units of one flow going one way, through drop, corruption, duplication,
// reordering, delay with jitter and rate shaping, in that order.
//
// Pop hands the units out in the order they go to the wire, so that is where
// the order is judged: a unit is reordered when a later one (by seq) left
// before it, whatever made it so (the hold, jitter), and its record names the
// unit that left right before it. A held unit that nothing passed, let go by
// the hold's time limit, only went late: it is recorded as delayed, with the
// time it spent in the impairer.
class Impairer {
public:
    using Time = ImpairClock::time_point;

    // With `shared`, what the impairer holds counts into that budget and the
    // budget's owner keeps it within bounds (KeepWithin); otherwise the
    // impairer keeps to its settings' bounds by itself.
    Impairer(const ImpairSettings& settings, std::uint64_t seed, HoldBudget* shared = nullptr);

    // A unit arrives at `now`.
    void Push(std::string unit, Time now);
    // A unit on its way out, and its number in the flow and direction.
    struct Unit {
        std::string bytes;
        long long seq = 0;
    };
    // The next unit that may go at `now`, if any; the caller writes the units
    // in the order popped and counts each out once written (CountOut).
    std::optional<Unit> Pop(Time now);
    // When the next unit is due, if one is held.
    std::optional<Time> NextDue() const;
    // The input has ended: units held back for reordering go now, behind
    // what went last.
    void Finish(Time now);
    std::size_t Held() const;
    bool Empty() const { return Held() == 0; }
    // When the unit that would be let go early first is due, if one is held.
    std::optional<Time> SoonestHeld() const;
    // Lets that unit go at once (Pop hands it out next), counted as early.
    void LetSoonestGo(Time now);
    // Every unit still held is given up, never to go out: each recorded as
    // lost for `why` and counted so.
    void Abandon(std::string_view why);

    void CountOut(long long units = 1) { counts_.out += units; }
    const ImpairCounts& Counts() const { return counts_; }
    // The events since the last call, in the order applied.
    std::vector<ImpairEvent> TakeEvents();

    // Cut points for writing `size` bytes in 2 to 8 random pieces; their sizes.
    std::vector<std::size_t> SplitSizes(std::size_t size);
    // Where the partial unit before a reset ends: 1 to size-1 bytes (0 for an
    // empty unit, 1 for a unit of one byte).
    std::size_t PartialSize(std::size_t size);

private:
    struct Waiting {
        std::string bytes;
        long long seq = 0;
        bool dup = false;
        int waiting = 0; // reorder: units yet to pass it
        Time since{};    // reorder: when it was held back
    };
    struct Timed {
        std::string bytes;
        long long seq = 0;
        bool held = false; // it was held for reordering: recorded when it leaves
        bool copy = false; // the duplicate, right behind the first copy
        Time arrived{};
    };

    void Emit(Waiting unit, bool held, Time now);
    void Schedule(std::string bytes, long long seq, int copies, bool held, Time arrived, Time now);
    // Records how the unit leaving now stands to those gone before it.
    void Leave(const Timed& unit, Time now);
    // Lets the reorder holds go whose units have passed or whose time is up
    // (every one when `all`).
    void Release(Time now, bool all);
    void KeepWithinHold(Time now);
    void Hold(std::size_t bytes);
    void Unhold(std::size_t bytes);
    ImpairEvent Event(ImpairEvent::Kind kind, long long seq, std::string_view bytes) const;

    ImpairSettings settings_;
    Random random_;
    ImpairCounts counts_;
    std::vector<ImpairEvent> events_;
    long long nextSeq_ = 0;
    std::deque<Waiting> reorderHeld_;
    std::optional<long long> lastOutSeq_; // the unit popped last
    std::optional<std::uint16_t> lastOutIndex_;
    long long maxOutSeq_ = -1; // the latest unit popped so far
    // Units waiting for their time, by (due, order of scheduling).
    std::multimap<std::pair<Time, long long>, Timed> timed_;
    long long scheduled_ = 0;
    std::deque<Timed> early_; // let go before their time to keep within --max-held
    // What this impairer holds, as counted into the budget; given back when
    // it goes (a flow forgotten with units held), moved with the impairer.
    struct Share {
        HoldBudget* budget = nullptr;
        std::size_t units = 0;
        std::size_t bytes = 0;
        Share() = default;
        explicit Share(HoldBudget* b) : budget(b) {}
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { Release(); }
        void Release();
    };
    HoldBudget own_; // the bounds kept alone, without a shared budget
    Share share_;
    std::optional<Time> nextSlot_; // rate shaping: the next unit waits for this
};

// Lets the units due soonest, of whichever of `impairers` holds them, go
// early until `budget` is within its bounds again.
void KeepWithin(HoldBudget& budget, const std::vector<Impairer*>& impairers,
                ImpairClock::time_point now);

} // namespace peer
