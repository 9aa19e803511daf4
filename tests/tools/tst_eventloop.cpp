// The peer's event loop parts in-process: the wait bound and its clamp, and
// timers kept per owner (order, cancelling, periods that fall behind).

#include "tools/peer/EventLoop.h"

#include <QTest>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using peer::Clock;
using peer::Timers;

namespace {

using namespace std::chrono_literals;

// A fixed base of 1000 h past the clock's epoch. The tests pass their own "now" counted from here
// and never read the real clock, so results do not depend on timing, and T0 - 5 s still lies after
// the epoch.
const Clock::time_point T0 = Clock::time_point{} + 1000h;

} // namespace

class TestEventLoop : public QObject {
    Q_OBJECT

private slots:
    void waitBound_data();
    void waitBound();
    void soonerKeepsTheEarliest();
    void timersFireInOrderOfTimeThenOfAdding();
    void cancellingAnOwnerLeavesTheOthers();
    void aPeriodicTimerThatFellBehindFiresOnce();
    void actionsMayCancelAndAdd();
};

void TestEventLoop::waitBound_data() {
    QTest::addColumn<std::optional<Clock::duration>>("after");
    QTest::addColumn<std::optional<Clock::duration>>("bound");
    const auto none = std::optional<Clock::duration>{};
    QTest::newRow("no wake time: no bound") << none << none;
    QTest::newRow("due already: no wait")
        << std::optional<Clock::duration>(-5s) << std::optional<Clock::duration>(0s);
    QTest::newRow("due now") << std::optional<Clock::duration>(0s)
                             << std::optional<Clock::duration>(0s);
    QTest::newRow("to the nanosecond") << std::optional<Clock::duration>(1500us + 7ns)
                                       << std::optional<Clock::duration>(1500us + 7ns);
    QTest::newRow("beyond a day: a day")
        << std::optional<Clock::duration>(25h) << std::optional<Clock::duration>(24h);
}

// An empty `after` leaves `wake` empty, which must give an empty bound. Otherwise the offset is
// added to T0, so 25h becomes T0 + 25 h and the answer is cut to 24 h.
void TestEventLoop::waitBound() {
    QFETCH(std::optional<Clock::duration>, after);
    QFETCH(std::optional<Clock::duration>, bound);
    std::optional<Clock::time_point> wake;
    if (after)
        wake = T0 + *after;
    QCOMPARE(peer::WaitBound(wake, T0), bound);
}

// Sooner changes its first argument in place: an empty one takes the new time, a filled one gives
// way to an earlier time alone. Here 3 s is taken, 5 s ignored, 1 s taken, 2 s ignored.
void TestEventLoop::soonerKeepsTheEarliest() {
    std::optional<Clock::time_point> wake;
    peer::Sooner(wake, T0 + 3s);
    QCOMPARE(wake, std::optional(T0 + 3s));
    peer::Sooner(wake, T0 + 5s);
    peer::Sooner(wake, T0 + 1s);
    peer::Sooner(wake, T0 + 2s);
    QCOMPARE(wake, std::optional(T0 + 1s));
    // A wake time at the clock's far end cannot overflow the bound.
    QCOMPARE(peer::WaitBound(Clock::time_point::max(), T0), std::optional<Clock::duration>(24h));
}

void TestEventLoop::timersFireInOrderOfTimeThenOfAdding() {
    Timers timers;
    std::string order;
    // Added out of time order, with owner 1 both first and last, so "abcd" cannot come from the
    // order of adding or from the owner. 'a' and 'b' share 10 ms, where the order of adding
    // decides.
    timers.Add(1, T0 + 20ms, [&] { order += 'c'; });
    timers.Add(2, T0 + 10ms, [&] { order += 'a'; });
    timers.Add(3, T0 + 10ms, [&] { order += 'b'; });
    timers.Add(1, T0 + 30ms, [&] { order += 'd'; });
    QCOMPARE(timers.Next(), std::optional(T0 + 10ms));

    // Fire gets the present time and returns how many actions ran. At 9 ms nothing is due; at 20
    // ms the timer set for exactly 20 ms runs too, so three run and 'd' stays.
    QCOMPARE(timers.Fire(T0 + 9ms), 0);
    QCOMPARE(timers.Fire(T0 + 20ms), 3);
    QCOMPARE(order, std::string("abc"));
    QCOMPARE(timers.Next(), std::optional(T0 + 30ms));
    QCOMPARE(timers.Fire(T0 + 1h), 1);
    QCOMPARE(order, std::string("abcd"));
    QVERIFY(timers.Empty());
    QCOMPARE(timers.Next(), std::optional<Clock::time_point>{});
}

void TestEventLoop::cancellingAnOwnerLeavesTheOthers() {
    Timers timers;
    std::vector<int> fired;
    const auto once = timers.Add(7, T0 + 5ms, [&] { fired.push_back(1); });
    timers.Add(
        7, T0 + 1ms, [&] { fired.push_back(2); }, 10ms);
    timers.Add(
        8, T0 + 3ms, [&] { fired.push_back(3); }, 10ms);
    timers.Add(9, T0 + 4ms, [&] { fired.push_back(4); });
    QCOMPARE(timers.Count(7), std::size_t{2});

    timers.Cancel(once);
    timers.Cancel(once); // twice: harmless
    QCOMPARE(timers.Count(7), std::size_t{1});
    timers.CancelOwner(7);
    QCOMPARE(timers.Count(7), std::size_t{0});
    QCOMPARE(timers.Next(), std::optional(T0 + 3ms));

    // Owner 7's timers at 1 ms and 5 ms would both be due by now had the cancelling left them.
    // Only owner 8 at 3 ms and owner 9 at 4 ms remain.
    QCOMPARE(timers.Fire(T0 + 5ms), 2);
    QCOMPARE(fired, (std::vector<int>{3, 4}));
    // The other owner's periodic timer goes on.
    QCOMPARE(timers.Next(), std::optional(T0 + 13ms));
}

void TestEventLoop::aPeriodicTimerThatFellBehindFiresOnce() {
    Timers timers;
    int fired = 0;
    timers.Add(
        1, T0 + 100ms, [&] { ++fired; }, 100ms);
    QCOMPARE(timers.Fire(T0 + 100ms), 1);
    QCOMPARE(timers.Next(), std::optional(T0 + 200ms));

    // Half a second late: one firing, and the next one after now on the grid.
    QCOMPARE(timers.Fire(T0 + 750ms), 1);
    QCOMPARE(fired, 2);
    QCOMPARE(timers.Next(), std::optional(T0 + 800ms));

    // A period of zero is none: the timer fires once.
    const auto id = timers.Add(
        2, T0, [&] { ++fired; }, 0s);
    QCOMPARE(timers.Fire(T0 + 1ms), 1);
    QCOMPARE(timers.Count(2), std::size_t{0});
    timers.Cancel(id); // fired: harmless
}

void TestEventLoop::actionsMayCancelAndAdd() {
    Timers timers;
    std::string order;
    // The ids are captured by reference because Add returns them only after the action was made.
    // The action runs later, inside Fire, when both are set.
    Timers::Id self = 0;
    Timers::Id later = 0;
    // The first cancels its own periodic timer and the one after it, and adds
    // one that is due already: that waits for the next call.
    self = timers.Add(
        1, T0 + 1ms,
        [&] {
            order += 'a';
            timers.Cancel(self);
            timers.Cancel(later);
            timers.Add(2, T0, [&] { order += 'n'; });
        },
        1ms);
    later = timers.Add(1, T0 + 2ms, [&] { order += 'x'; });
    timers.Add(3, T0 + 3ms, [&] { order += 'b'; });

    // Two actions run, 'a' and 'b'. 'x' at 2 ms is due but was cancelled by 'a' during this same
    // call, and 'n', due since T0, is left for the second Fire with the same time.
    QCOMPARE(timers.Fire(T0 + 10ms), 2);
    QCOMPARE(order, std::string("ab"));
    QCOMPARE(timers.Count(1), std::size_t{0});
    QCOMPARE(timers.Fire(T0 + 10ms), 1);
    QCOMPARE(order, std::string("abn"));
    QVERIFY(timers.Empty());
}

QTEST_GUILESS_MAIN(TestEventLoop)
#include "tst_eventloop.moc"
