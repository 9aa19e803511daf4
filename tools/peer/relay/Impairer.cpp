// The impairment engine: drop, corruption, duplication, reordering, delay
// with jitter and rate shaping of one flow's units going one way.
#include "tools/peer/relay/Impairer.h"

#include "net/DataFrame.h"

#include <algorithm>
#include <set>
#include <utility>

namespace peer {

namespace {

// A unit held back for reordering goes out at the latest this long after it
// came, whether or not its units passed it: no wait is unbounded.
constexpr auto ReorderHoldLimit = std::chrono::seconds(1);

} // namespace

ByteRange FieldBytes(Field field, std::size_t size) {
    const auto span = [&]() -> std::optional<wirelet::FieldSpan> {
        switch (field) {
        case Field::OpCode:
            return wirelet::OpCodeField;
        case Field::Index:
            return wirelet::IndexField;
        case Field::Command:
            return wirelet::CommandField;
        case Field::Text:
            return wirelet::ContentField;
        case Field::Any:
            break;
        }
        return std::nullopt;
    }();
    if (!span || span->End() > size)
        return {0, size};
    return {span->offset, span->size};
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
    lost += o.lost;
    return *this;
}

Impairer::Share::Share(Share&& other) noexcept
    : budget(std::exchange(other.budget, nullptr)), units(std::exchange(other.units, 0)),
      bytes(std::exchange(other.bytes, 0)) {}

Impairer::Share& Impairer::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        Release();
        budget = std::exchange(other.budget, nullptr);
        units = std::exchange(other.units, 0);
        bytes = std::exchange(other.bytes, 0);
    }
    return *this;
}

void Impairer::Share::Release() {
    if (budget != nullptr) {
        budget->units -= units;
        budget->bytes -= bytes;
    }
    units = 0;
    bytes = 0;
}

Impairer::Impairer(const ImpairSettings& settings, std::uint64_t seed, HoldBudget* shared)
    : settings_(settings), random_(seed), share_(shared) {
    own_.maxUnits = settings.maxHeld;
    own_.maxBytes = settings.maxHeldBytes;
}

void Impairer::Hold(std::size_t bytes) {
    ++share_.units;
    share_.bytes += bytes;
    if (share_.budget != nullptr) {
        ++share_.budget->units;
        share_.budget->bytes += bytes;
    }
}

void Impairer::Unhold(std::size_t bytes) {
    --share_.units;
    share_.bytes -= bytes;
    if (share_.budget != nullptr) {
        --share_.budget->units;
        share_.budget->bytes -= bytes;
    }
}

ImpairEvent Impairer::Event(ImpairEvent::Kind kind, long long seq, std::string_view bytes) const {
    ImpairEvent e;
    e.kind = kind;
    e.seq = seq;
    e.index = wirelet::IndexOf(bytes);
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
        Hold(held.bytes.size());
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
        Hold(bytes.size()); // NOLINT(bugprone-use-after-move): moved on the last pass only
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
        Unhold(held.bytes.size());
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
    lastOutIndex_ = wirelet::IndexOf(unit.bytes);
    maxOutSeq_ = std::max(maxOutSeq_, unit.seq);
}

// Alone, the impairer keeps to its own bounds; with a shared budget, its
// owner does, over every impairer that shares it.
void Impairer::KeepWithinHold(Time now) {
    if (share_.budget != nullptr)
        return;
    own_.units = share_.units;
    own_.bytes = share_.bytes;
    while (own_.Over() && SoonestHeld()) {
        LetSoonestGo(now);
        own_.units = share_.units;
        own_.bytes = share_.bytes;
    }
}

std::optional<Impairer::Time> Impairer::SoonestHeld() const {
    if (!timed_.empty())
        return timed_.begin()->first.first;
    if (!reorderHeld_.empty())
        return reorderHeld_.front().since + ReorderHoldLimit;
    return std::nullopt;
}

// A unit waiting for its time goes first; with none, the oldest reorder hold
// is let go into the delay stage (from where a later call may take it).
void Impairer::LetSoonestGo(Time now) {
    if (!timed_.empty()) {
        auto first = timed_.begin();
        events_.push_back(Event(ImpairEvent::Kind::Early, first->second.seq, first->second.bytes));
        ++counts_.early;
        Unhold(first->second.bytes.size());
        early_.push_back(std::move(first->second));
        timed_.erase(first);
    } else if (!reorderHeld_.empty()) {
        reorderHeld_.front().waiting = 0;
        Release(now, false);
    }
}

void Impairer::Abandon(std::string_view why) {
    auto lose = [&](long long seq, std::string_view bytes) {
        ImpairEvent e = Event(ImpairEvent::Kind::Lost, seq, bytes);
        e.frames = 1;
        e.why = why;
        events_.push_back(std::move(e));
        ++counts_.lost;
    };
    for (const Timed& unit : early_)
        lose(unit.seq, unit.bytes);
    for (const auto& [due, unit] : timed_)
        lose(unit.seq, unit.bytes);
    for (const Waiting& unit : reorderHeld_) {
        lose(unit.seq, unit.bytes);
        if (unit.dup)
            lose(unit.seq, unit.bytes);
    }
    early_.clear();
    timed_.clear();
    reorderHeld_.clear();
    share_.Release();
}

void KeepWithin(HoldBudget& budget, const std::vector<Impairer*>& impairers,
                ImpairClock::time_point now) {
    while (budget.Over()) {
        Impairer* soonest = nullptr;
        std::optional<ImpairClock::time_point> due;
        for (Impairer* impairer : impairers) {
            const auto held = impairer->SoonestHeld();
            if (held && (!due || *held < *due)) {
                due = held;
                soonest = impairer;
            }
        }
        if (soonest == nullptr)
            return;
        soonest->LetSoonestGo(now);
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
    Unhold(unit.bytes.size());
    timed_.erase(first);
    Leave(unit, now);
    return Unit{std::move(unit.bytes), unit.seq};
}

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

void Impairer::Finish(Time now) {
    Release(now, true);
}

std::size_t Impairer::Held() const {
    return reorderHeld_.size() + timed_.size() + early_.size();
}

std::vector<ImpairEvent> Impairer::TakeEvents() {
    std::vector<ImpairEvent> events;
    events.swap(events_);
    return events;
}

std::vector<std::size_t> Impairer::SplitSizes(std::size_t size) {
    if (size < 2)
        return {size};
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
    return 1 + static_cast<std::size_t>(random_.Below(size - 1));
}

} // namespace peer
