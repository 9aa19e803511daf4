// wirelet-peer relay: its impairments in-process on a clock of the test's own,
// and the real binary between this test's sockets over loopback, every
// receiver's units held against what the relay's log and counts say it did.

#include "core/UniqueFd.h"
#include "net/DataFrame.h"
#include "tests/support/Child.h"
#include "tests/support/Loopback.h"
#include "tools/peer/relay/Impairer.h"
#include "tools/peer/relay/Record.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using peer::ImpairEvent;
using Kind = peer::ImpairEvent::Kind;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Bounds every long wait on a process or a socket, in milliseconds, so a relay that hangs ends in
// a failed check and not in a test that never returns.
constexpr int ProcessWaitMs = 20000;
// 4 << 20 is 4,194,304 bytes. The kernel may grant less than is asked for, so a sender still has
// to limit what it leaves unread.
constexpr int BigBuffer = 4 << 20;

// The text is the same in each frame and only the index differs. Tests rebuild Frame(i) to compare
// with what arrived, so the same index must give the same bytes at each call.
std::string Frame(int index) {
    const auto bytes = wirelet::DataFrame::Build("through the relay", index).ToBytes();
    return std::string(bytes.begin(), bytes.end());
}

// A socket of the test's own, on loopback; its receive buffer as large as the
// system allows, for the floods a relay passes on.
struct Socket : testsupport::Socket {
    explicit Socket(int type) : testsupport::Socket(type) { SetReceiveBuffer(BigBuffer); }
    explicit Socket(wirelet::UniqueFd owned) : testsupport::Socket(std::move(owned)) {}
};

// A relay in the background, its log (standard output) in a file.
class Relay {
public:
    Relay(const QStringList& arguments, const QString& logFile,
          std::function<void()> childSetup = {})
        : child_(QStringLiteral(WIRELET_PEER_PATH), QStringList{"relay"} + arguments,
                 {.outFile = logFile, .childSetup = std::move(childSetup)}) {}
    std::uint16_t ListeningPort() { return child_.ListeningPort(ProcessWaitMs); }
    bool Ended() { return child_.Ended(); }
    // Its exit status (-1 if it did not end in time); then Err() holds all of its stderr.
    int Finish() { return child_.Finish(ProcessWaitMs).exitCode; }
    QByteArray Err() const { return child_.Err(); }
    QByteArray Log() const { return child_.OutFile(); }
    qint64 Pid() { return child_.Process().processId(); }
    void Terminate() { child_.Process().terminate(); }
    // Reads what its stderr holds so far (kept for Err), so that it never blocks on it.
    void TakeErr() { child_.Process().waitForReadyRead(0); }

private:
    testsupport::Child child_;
};

std::optional<Kind> KindOf(const QString& name) {
    for (Kind kind : {Kind::Drop, Kind::Dup, Kind::Reorder, Kind::Delay, Kind::Corrupt, Kind::Split,
                      Kind::Reset, Kind::Early, Kind::Lost}) {
        if (name == QString::fromLatin1(peer::KindName(kind).data(),
                                        qsizetype(peer::KindName(kind).size())))
            return kind;
    }
    return std::nullopt;
}

// The log's lines of one direction as events; a line that is not one fails.
std::vector<ImpairEvent> ParseLog(const QByteArray& log, const QString& dir, QString* error) {
    std::vector<ImpairEvent> events;
    for (const QByteArray& line : log.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.contains("event"))
            continue; // the link's own (LinkEvents, OutRecords)
        const auto kind = KindOf(o["impairment"].toString());
        if (!kind || !o.contains("seq") || !o.contains("elapsed")) {
            *error = "not an impairment: " + QString::fromUtf8(line);
            return {};
        }
        if (o["dir"].toString() != dir)
            continue;
        ImpairEvent e;
        e.kind = *kind;
        e.seq = o["seq"].toInteger();
        e.size = std::size_t(o["size"].toInteger());
        e.delayMs = o["delay_ms"].toDouble();
        e.byte = std::size_t(o["byte"].toInteger());
        e.bit = o["bit"].toInt();
        if (!o["after_seq"].isNull() && o.contains("after_seq"))
            e.afterSeq = o["after_seq"].toInteger();
        for (const auto& piece : o["pieces"].toArray())
            e.pieces.push_back(std::size_t(piece.toInteger()));
        e.frames = o["frames"].toInteger();
        e.partial = std::size_t(o["partial"].toInteger());
        events.push_back(std::move(e));
    }
    return events;
}

// What a receiver sees of `sent` when the log's impairments were applied and
// no delay varied the order: drops missing, corrupted bits flipped, duplicates
// twice, each reordered unit right behind the one its log line names.
std::vector<std::string> Expected(const std::vector<std::string>& sent,
                                  const std::vector<ImpairEvent>& log) {
    std::vector<std::string> units = sent;
    std::set<long long> dropped, doubled, reordered;
    for (const ImpairEvent& e : log) {
        const auto seq = std::size_t(e.seq);
        if (e.kind == Kind::Drop)
            dropped.insert(e.seq);
        else if (e.kind == Kind::Dup)
            doubled.insert(e.seq);
        else if (e.kind == Kind::Reorder)
            reordered.insert(e.seq);
        else if (e.kind == Kind::Corrupt)
            units[seq][e.byte] = char(units[seq][e.byte] ^ (1 << e.bit));
    }
    std::vector<long long> order;
    for (long long seq = 0; seq < (long long)sent.size(); ++seq) {
        if (dropped.count(seq) || reordered.count(seq))
            continue;
        order.insert(order.end(), doubled.count(seq) ? 2 : 1, seq);
    }
    for (const ImpairEvent& e : log) {
        if (e.kind != Kind::Reorder)
            continue;
        auto at = order.begin();
        if (e.afterSeq) {
            const auto last = std::find(order.rbegin(), order.rend(), *e.afterSeq);
            at = last == order.rend() ? order.end() : last.base();
        }
        order.insert(at, doubled.count(e.seq) ? 2 : 1, e.seq);
    }
    std::vector<std::string> expected;
    expected.reserve(order.size());
    for (long long seq : order)
        expected.push_back(units[std::size_t(seq)]);
    return expected;
}

// Holds the order units left in (identified by their Index) against the
// reorder records: a unit is recorded as reordered exactly when a later one
// left before it, and its record names the unit that left right before it.
// A duplicate's second copy counts with its first. Empty when they agree.
QString OrderAgainstLog(const std::vector<std::string>& units,
                        const std::vector<ImpairEvent>& log) {
    std::map<long long, std::optional<long long>> recorded;
    for (const ImpairEvent& e : log) {
        if (e.kind == Kind::Reorder && !recorded.emplace(e.seq, e.afterSeq).second)
            return QString("unit %1 recorded reordered twice").arg(e.seq);
    }
    std::map<long long, std::optional<long long>> seen;
    std::set<long long> gone;
    long long latest = -1;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const long long seq = *wirelet::IndexOf(units[i]);
        if (!gone.insert(seq).second)
            continue;
        if (seq < latest)
            seen[seq] = *wirelet::IndexOf(units[i - 1]);
        latest = std::max(latest, seq);
    }
    for (const auto& [seq, after] : seen) {
        const auto found = recorded.find(seq);
        if (found == recorded.end())
            return QString("unit %1 went out behind %2, not recorded").arg(seq).arg(*after);
        if (found->second != after)
            return QString("unit %1 went out behind %2, recorded behind %3")
                .arg(seq)
                .arg(*after)
                .arg(found->second ? QString::number(*found->second) : "none");
    }
    for (const auto& [seq, after] : recorded) {
        if (!seen.count(seq))
            return QString("unit %1 recorded reordered, nothing passed it").arg(seq);
    }
    return {};
}

// The records of the link's own events, each as "EVENT SIDE FLOW" with
// " ADDRESS" or " REASON" when it has one; the units gone out left aside.
QStringList LinkEvents(const QByteArray& log) {
    QStringList events;
    for (const QByteArray& line : log.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.contains("event") || o["event"].toString() == "out")
            continue;
        QString text = o["event"].toString() + " " + o["side"].toString() + " " +
                       QString::number(o["flow"].toInt());
        for (const char* key : {"address", "reason", "error"}) {
            if (o.contains(key))
                text += " " + o[key].toString();
        }
        events << text;
    }
    return events;
}

// --log-all: the seq of each unit recorded gone out one way of one flow, in
// the order of the records.
std::vector<long long> OutRecords(const QByteArray& log, const QString& dir, int flow) {
    std::vector<long long> seqs;
    for (const QByteArray& line : log.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o["event"].toString() == "out" && o["dir"].toString() == dir &&
            o["flow"].toInt() == flow)
            seqs.push_back(o["seq"].toInteger());
    }
    return seqs;
}

std::string EndpointOf(const Socket& socket) {
    const sockaddr_in address = testsupport::localAddress(socket.fd.Get());
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Closes with a reset (RST) instead of an orderly end.
void ResetClose(Socket& socket) {
    const linger abort{1, 0};
    ::setsockopt(socket.fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.fd.Reset();
}

// A delay event of 0 ms is left out, since the result is held against the relay's number of units
// delayed.
long long CountOf(const std::vector<ImpairEvent>& log, Kind kind) {
    return std::count_if(log.begin(), log.end(), [kind](const ImpairEvent& e) {
        return e.kind == kind && (kind != Kind::Delay || e.delayMs > 0);
    });
}

// The --stats line of a direction: in, out, dropped, duplicated, reordered,
// delayed, corrupted, split, sent early, lost to a reset.
std::vector<long long> StatsLine(const QByteArray& err, const QString& dir) {
    const QRegularExpression line(
        "wirelet-peer: " + dir +
        R"(: (\d+) frames in, (\d+) out, (\d+) dropped, (\d+) duplicated, (\d+) reordered, )"
        R"((\d+) delayed, (\d+) corrupted, (\d+) split, (\d+) sent early to keep within --max-held, )"
        R"((\d+) lost to a reset\n)");
    const auto match = line.match(QString::fromUtf8(err));
    std::vector<long long> counts;
    for (int i = 1; match.hasMatch() && i <= 10; ++i)
        counts.push_back(match.captured(i).toLongLong());
    return counts;
}

// A size of the process's memory from /proc (VmRSS, VmHWM), in KiB; -1 if unread.
long long MemoryKiB(qint64 pid, const QByteArray& key) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key + ":"))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Bytes waiting to be read on the loopback UDP socket bound to `port`.
long long UdpQueued(std::uint16_t port) {
    QFile table("/proc/net/udp");
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray local =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields[1] == local)
            return fields[4].split(':').value(1).toLongLong(nullptr, 16);
    }
    return -1;
}

// Waits until the relay has read everything sent to its UDP port.
bool Drained(std::uint16_t port) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ProcessWaitMs) {
        if (UdpQueued(port) == 0)
            return true;
        QTest::qSleep(5);
    }
    return false;
}

// The two lists run in parallel: times[i] is when units[i] was read, so both have to be appended
// together.
struct Received {
    std::vector<std::string> units;
    std::vector<SteadyTime> times;
};

// Datagrams until the relay has ended and none is left.
Received ReceiveDatagrams(Socket& socket, Relay& relay) {
    // UDP has no end of stream, so the end is taken from the relay: once it has exited, whatever
    // it sent over loopback is already queued in the socket, and one empty look means that nothing
    // more will come.
    Received got;
    QElapsedTimer timer;
    timer.start();
    char buffer[65536];
    bool ended = false;
    while (timer.elapsed() < ProcessWaitMs) {
        // An exit is noted only after an empty wait, and the loop then goes round again. The relay
        // may have sent its last datagrams between that wait and its exit, and stopping at once
        // would lose them.
        if (!socket.Readable(ended ? 0 : 20)) {
            if (ended)
                break;
            ended = relay.Ended();
            continue;
        }
        // The buffer is larger than the largest UDP datagram, so none is cut short and each recv
        // gives exactly one unit.
        const ssize_t n = ::recv(socket.fd.Get(), buffer, sizeof buffer, 0);
        if (n < 0)
            break;
        got.units.emplace_back(buffer, std::size_t(n));
        got.times.push_back(std::chrono::steady_clock::now());
    }
    return got;
}

// A stream's frames until it ends (or is reset); the bytes kept whole.
Received ReceiveStream(Socket& socket, std::string* bytes, int* error = nullptr) {
    Received got;
    QElapsedTimer timer;
    timer.start();
    char buffer[65536];
    std::string all;
    // If time runs out, *error is left as the caller set it. Presetting it to 0 makes a stream
    // that never ended fail a comparison with ECONNRESET.
    while (timer.elapsed() < ProcessWaitMs) {
        if (!socket.Readable(20))
            continue;
        const ssize_t n = ::recv(socket.fd.Get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            // 0 stands for an orderly end and an errno value for a failure. errno is read right
            // after recv, before another call can change it.
            if (error)
                *error = n < 0 ? errno : 0;
            break;
        }
        all.append(buffer, std::size_t(n));
        // units.size() * FrameSize is how much has been cut off so far. With frames of 124 bytes,
        // a first read of 300 gives units at 0 and 124 and leaves 52 bytes, which stay until the
        // rest of that frame arrives.
        while (all.size() - got.units.size() * wirelet::FrameSize >= wirelet::FrameSize) {
            got.units.push_back(
                all.substr(got.units.size() * wirelet::FrameSize, wirelet::FrameSize));
            // Frames cut from one read get nearly the same time, as it tells when they were read
            // and not when each one arrived.
            got.times.push_back(std::chrono::steady_clock::now());
        }
    }
    // Holds a last incomplete frame as well, which got.units does not; the mid-frame reset is
    // checked by this.
    if (bytes)
        *bytes = all;
    return got;
}

QStringList RelayArguments(std::uint16_t devicePort, bool tcp, const QStringList& options) {
    // Listen port 0 lets tests run side by side. --json and --stats give the output that ParseLog
    // and StatsLine read. No test tells a relay to stop: Finish() relies on it ending by itself,
    // hence the short --timeout.
    QStringList arguments{"127.0.0.1", "0",       "127.0.0.1", QString::number(devicePort),
                          "--json",    "--stats", "--timeout", "1"};
    if (tcp)
        arguments << "--tcp";
    return arguments + options;
}

// Runs the impairer on units arriving 1 ms apart, taking what may go at each
// arrival and then until all has gone: the units out, and the events.
std::pair<std::vector<std::string>, std::vector<ImpairEvent>>
RunImpairer(peer::Impairer& impairer, const std::vector<std::string>& units) {
    using namespace std::chrono;
    // The time is only a number passed in, so seconds of delay cost no real waiting and a run does
    // not depend on the machine's speed.
    SteadyTime now{};
    std::vector<std::string> out;
    for (const std::string& unit : units) {
        now += milliseconds(1);
        impairer.Push(unit, now);
        // Asked until it gives nothing, since one arrival can release several units, such as a
        // duplicate or one held back for reordering.
        while (auto popped = impairer.Pop(now))
            out.push_back(popped->bytes);
    }
    // Tells the impairer that no more units will come. The loop below then only moves the clock
    // on.
    impairer.Finish(now);
    // The limit of 100,000 steps is 100 seconds of this clock. A unit that never left would end
    // the loop with too little output, which the caller's comparison catches, and not hang the
    // test.
    for (int step = 0; step < 100000 && !impairer.Empty(); ++step) {
        now += milliseconds(1);
        while (auto popped = impairer.Pop(now))
            out.push_back(popped->bytes);
    }
    // The impairer is told how many units really left, so its out count can be checked against the
    // other counts.
    impairer.CountOut(static_cast<long long>(out.size()));
    return {out, impairer.TakeEvents()};
}

} // namespace

class TestRelay : public QObject {
    Q_OBJECT

private slots:
    void impairerOutputMatchesItsLog_data();
    void impairerOutputMatchesItsLog();
    void impairerFollowsItsSeed();
    void impairerDelaysShapesAndHoldsWithinBounds();
    void impairerHoldLetGoByItsLimitIsDelayed();
    void impairersShareOneHold();

    void relayForwardsByteForByte_data();
    void relayForwardsByteForByte();
    void relayImpairsAsLogged_data();
    void relayImpairsAsLogged();
    void corruptedBitOnTheWireInItsField_data();
    void corruptedBitOnTheWireInItsField();
    void sameSeedSameImpairments();
    void delayKeptToTheMicrosecond();
    void tcpLinkEventsTold_data();
    void tcpLinkEventsTold();
    void udpClientsComingAndGoingTold();
    void everyUnitGoneOutRecorded_data();
    void everyUnitGoneOutRecorded();
    void tcpResetAfterFrames_data();
    void tcpResetAfterFrames();
    void badEndpointsFailClearly();
    void holdBoundedRelayWide();
    void tcpClientPastTheCapReset();
    void udpClientUnservedAlone();
    void everyFrameReadBeforeAResetAccounted_data();
    void everyFrameReadBeforeAResetAccounted();
};

void TestRelay::impairerOutputMatchesItsLog_data() {
    QTest::addColumn<double>("drop");
    QTest::addColumn<double>("dup");
    QTest::addColumn<double>("reorder");
    QTest::addColumn<int>("depth");
    QTest::addColumn<double>("corrupt");
    QTest::addColumn<int>("field");
    QTest::addColumn<int>("unitSize"); // 124: frames; less: units too short for some fields
    // The bytes a corrupted bit may lie in, [first, first + count): the frame's
    // layout, written out here rather than asked of the code under test.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");

    const int any = int(peer::Field::Any);
    QTest::newRow("drop") << 0.3 << 0.0 << 0.0 << 1 << 0.0 << any << 124 << 0 << 124;
    QTest::newRow("dup") << 0.0 << 0.3 << 0.0 << 1 << 0.0 << any << 124 << 0 << 124;
    QTest::newRow("reorder behind 1") << 0.0 << 0.0 << 0.3 << 1 << 0.0 << any << 124 << 0 << 124;
    QTest::newRow("reorder behind 5") << 0.0 << 0.0 << 0.3 << 5 << 0.0 << any << 124 << 0 << 124;
    QTest::newRow("corrupt anywhere") << 0.0 << 0.0 << 0.0 << 1 << 0.5 << any << 124 << 0 << 124;
    QTest::newRow("corrupt opcode")
        << 0.0 << 0.0 << 0.0 << 1 << 0.5 << int(peer::Field::OpCode) << 124 << 0 << 1;
    QTest::newRow("corrupt index")
        << 0.0 << 0.0 << 0.0 << 1 << 0.5 << int(peer::Field::Index) << 124 << 1 << 2;
    QTest::newRow("corrupt command")
        << 0.0 << 0.0 << 0.0 << 1 << 0.5 << int(peer::Field::Command) << 124 << 3 << 1;
    QTest::newRow("corrupt text") << 0.0 << 0.0 << 0.0 << 1 << 0.5 << int(peer::Field::Text) << 124
                                  << 4 << 120;
    QTest::newRow("corrupt text of units too short for it")
        << 0.0 << 0.0 << 0.0 << 1 << 1.0 << int(peer::Field::Text) << 3 << 0 << 3;
    QTest::newRow("all at once") << 0.1 << 0.1 << 0.2 << 3 << 0.1 << any << 124 << 0 << 124;
}

void TestRelay::impairerOutputMatchesItsLog() {
    QFETCH(double, drop);
    QFETCH(double, dup);
    QFETCH(double, reorder);
    QFETCH(int, depth);
    QFETCH(double, corrupt);
    QFETCH(int, field);
    QFETCH(int, unitSize);
    QFETCH(int, first);
    QFETCH(int, count);

    peer::ImpairSettings settings;
    settings.drop = drop;
    settings.dup = dup;
    settings.reorder = reorder;
    settings.reorderDepth = depth;
    settings.corrupt = corrupt;
    settings.corruptField = peer::Field(field);
    peer::Impairer impairer(settings, 42);
    constexpr int Units = 3000;
    std::vector<std::string> sent;
    sent.reserve(Units);
    for (int i = 0; i < Units; ++i)
        sent.push_back(Frame(i).substr(0, std::size_t(unitSize)));

    const auto [out, log] = RunImpairer(impairer, sent);
    QVERIFY(out == Expected(sent, log));

    const peer::ImpairCounts& counts = impairer.Counts();
    QCOMPARE(counts.in, Units);
    QCOMPARE(counts.dropped, CountOf(log, Kind::Drop));
    QCOMPARE(counts.duplicated, CountOf(log, Kind::Dup));
    QCOMPARE(counts.reordered, CountOf(log, Kind::Reorder));
    QCOMPARE(counts.corrupted, CountOf(log, Kind::Corrupt));
    QCOMPARE(counts.out, counts.in - counts.dropped + counts.duplicated);
    // Each probability is what it says, give or take what chance allows.
    const auto near = [](long long count, double p) {
        return std::abs(double(count) - p * Units) <= 5 * std::sqrt(Units * p * (1 - p)) + 1;
    };
    QVERIFY2(near(counts.dropped, drop), qPrintable(QString::number(counts.dropped)));
    QVERIFY(near(counts.duplicated, dup * (1 - drop)));
    QVERIFY(near(counts.corrupted, corrupt * (1 - drop)));

    // A corrupted bit lies in the field asked for, or anywhere in a unit too
    // short for it; a narrow field has each of its bytes hit.
    std::set<std::size_t> hit;
    for (const ImpairEvent& e : log) {
        if (e.kind != Kind::Corrupt)
            continue;
        QVERIFY2(e.byte >= std::size_t(first) && e.byte < std::size_t(first + count),
                 qPrintable(QString::number(e.byte)));
        QVERIFY(e.bit >= 0 && e.bit < 8);
        hit.insert(e.byte);
    }
    if (corrupt > 0 && count <= 3)
        QCOMPARE(int(hit.size()), count);
    // A unit held back goes behind one that came after it, or behind another
    // held one.
    std::set<long long> reorderedSeqs;
    for (const ImpairEvent& e : log) {
        if (e.kind != Kind::Reorder)
            continue;
        QVERIFY(e.afterSeq);
        QVERIFY2(*e.afterSeq > e.seq || reorderedSeqs.count(*e.afterSeq),
                 qPrintable(QString::number(e.seq)));
        reorderedSeqs.insert(e.seq);
    }
}

void TestRelay::impairerFollowsItsSeed() {
    peer::ImpairSettings settings;
    settings.drop = 0.2;
    settings.dup = 0.2;
    settings.reorder = 0.2;
    settings.corrupt = 0.2;
    settings.jitterMs = 5;
    std::vector<std::string> sent;
    sent.reserve(500);
    for (int i = 0; i < 500; ++i)
        sent.push_back(Frame(i));
    auto run = [&](std::uint64_t seed) {
        peer::Impairer impairer(settings, seed);
        auto [out, log] = RunImpairer(impairer, sent);
        QString text;
        for (const ImpairEvent& e : log)
            text += QString::fromStdString(peer::EventJson(e, peer::Direction::Up, 1, 0));
        return std::make_pair(out, text);
    };
    const auto first = run(7);
    QVERIFY(first == run(7));
    QVERIFY(first.second != run(8).second);
    // Every flow and direction draws from a seed of its own.
    QVERIFY(peer::FlowSeed(7, 1, peer::Direction::Up) !=
            peer::FlowSeed(7, 1, peer::Direction::Down));
    QVERIFY(peer::FlowSeed(7, 1, peer::Direction::Up) != peer::FlowSeed(7, 2, peer::Direction::Up));
    QCOMPARE(peer::FlowSeed(7, 3, peer::Direction::Down),
             peer::FlowSeed(7, 3, peer::Direction::Down));
}

void TestRelay::impairerDelaysShapesAndHoldsWithinBounds() {
    using namespace std::chrono;
    // Delay with jitter: no unit goes before its logged delay, none later than
    // the step of this clock, each delay within +-jitter.
    {
        peer::ImpairSettings settings;
        settings.delayMs = 50;
        settings.jitterMs = 20;
        peer::Impairer impairer(settings, 3);
        SteadyTime now{};
        std::map<long long, SteadyTime> arrived;
        std::map<std::string, long long> seqOf;
        std::vector<std::pair<std::string, SteadyTime>> out;
        for (int step = 0; step < 2000; ++step) {
            now += microseconds(100);
            if (step < 1000 && step % 2 == 0) {
                const std::string unit = Frame(step / 2);
                arrived[step / 2] = now;
                impairer.Push(unit, now);
            }
            while (auto popped = impairer.Pop(now))
                out.emplace_back(popped->bytes, now);
        }
        const auto log = impairer.TakeEvents();
        QCOMPARE(int(out.size()), 500);
        QCOMPARE(CountOf(log, Kind::Delay), 500);
        std::map<long long, double> delayOf;
        std::map<long long, long long> behind; // reorder records: seq, after_seq
        for (const ImpairEvent& e : log) {
            if (e.kind == Kind::Reorder) {
                QVERIFY(e.afterSeq);
                behind[e.seq] = *e.afterSeq;
                continue;
            }
            QCOMPARE(e.kind, Kind::Delay);
            QVERIFY2(e.delayMs >= 30 && e.delayMs <= 70, qPrintable(QString::number(e.delayMs)));
            delayOf[e.seq] = e.delayMs;
        }
        // Units the jitter let pass each other are recorded as reordered, each
        // behind the unit that left right before it, and only those.
        long long latest = -1;
        std::map<long long, long long> passed;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const long long seq = *wirelet::IndexOf(out[i].first);
            const double taken = duration<double, std::milli>(out[i].second - arrived[seq]).count();
            QVERIFY2(taken >= delayOf[seq] - 1e-6 && taken < delayOf[seq] + 0.1001,
                     qPrintable(QString("%1: %2 ms for %3").arg(seq).arg(taken).arg(delayOf[seq])));
            if (seq < latest)
                passed[seq] = *wirelet::IndexOf(out[i - 1].first);
            latest = std::max(latest, seq);
        }
        QVERIFY(!passed.empty()); // jitter wider than the spacing lets units pass each other
        QVERIFY(behind == passed);
        QCOMPARE(impairer.Counts().reordered, (long long)passed.size());
    }
    // Rate: 100 units a second, never two within 10 ms, a late turn catching up
    // one interval only.
    {
        peer::ImpairSettings settings;
        settings.rate = 100;
        peer::Impairer impairer(settings, 3);
        SteadyTime now{};
        for (int i = 0; i < 50; ++i)
            impairer.Push(Frame(i), now);
        std::vector<SteadyTime> times;
        for (int step = 0; step < 1000 && !impairer.Empty(); ++step) {
            now += milliseconds(step == 100 ? 50 : 1); // one turn of the loop comes late
            while (auto popped = impairer.Pop(now))
                times.push_back(now);
        }
        QCOMPARE(int(times.size()), 50);
        int together = 0;
        for (std::size_t i = 1; i < times.size(); ++i)
            together += times[i] - times[i - 1] < milliseconds(10) ? 1 : 0;
        QVERIFY2(together <= 1, qPrintable(QString::number(together)));
        QVERIFY(times.back() - times.front() >= milliseconds(480));
    }
    // Past the hold, the oldest go at once and are counted; a unit held back
    // for reordering goes within a second, whatever follows.
    {
        peer::ImpairSettings settings;
        settings.delayMs = 10'000;
        settings.maxHeld = 10;
        peer::Impairer impairer(settings, 3);
        SteadyTime now{};
        for (int i = 0; i < 50; ++i)
            impairer.Push(Frame(i), now);
        int early = 0;
        while (auto popped = impairer.Pop(now)) {
            QCOMPARE(*wirelet::IndexOf(popped->bytes), std::uint16_t(early));
            ++early;
        }
        QCOMPARE(early, 40);
        QCOMPARE(impairer.Counts().early, 40);
        QCOMPARE(CountOf(impairer.TakeEvents(), Kind::Early), 40);
        QCOMPARE(int(impairer.Held()), 10);
    }
    {
        peer::ImpairSettings settings;
        settings.reorder = 1;
        settings.reorderDepth = 100;
        peer::Impairer impairer(settings, 3);
        SteadyTime now{};
        impairer.Push(Frame(0), now);
        QVERIFY(!impairer.Pop(now + milliseconds(999)));
        QCOMPARE(*impairer.NextDue(), now + seconds(1));
        QVERIFY(impairer.Pop(now + seconds(1)));
    }
}

void TestRelay::impairerHoldLetGoByItsLimitIsDelayed() {
    using namespace std::chrono;
    // Units further apart than the hold's limit: each is held, nothing passes
    // it, so they go in order, a second late each, recorded and counted as
    // delayed, not reordered.
    {
        peer::ImpairSettings settings;
        settings.reorder = 1;
        peer::Impairer impairer(settings, 3);
        SteadyTime now{};
        std::vector<long long> out;
        for (int step = 0; step <= 6000; ++step, now += milliseconds(1)) {
            if (step % 1400 == 0 && step < 5600)
                impairer.Push(Frame(step / 1400), now);
            while (auto popped = impairer.Pop(now))
                out.push_back(popped->seq);
        }
        QCOMPARE(out, (std::vector<long long>{0, 1, 2, 3}));
        QCOMPARE(impairer.Counts().reordered, 0);
        QCOMPARE(impairer.Counts().delayed, 4);
        const auto log = impairer.TakeEvents();
        QCOMPARE(CountOf(log, Kind::Delay), 4);
        for (const ImpairEvent& e : log)
            QCOMPARE(e.delayMs, 1000.0);
    }
}

void TestRelay::impairersShareOneHold() {
    // Impairers sharing a hold: past its bound the unit due soonest, of
    // whichever impairer, goes early; what an impairer gives up or takes with
    // it when it goes leaves the hold, so that a flow gone never keeps room.
    using namespace std::chrono;
    peer::HoldBudget hold;
    hold.maxUnits = 3;
    hold.maxBytes = 1 << 20;
    peer::ImpairSettings settings;
    settings.delayMs = 1000;
    peer::Impairer a(settings, 1, &hold);
    auto b = std::make_unique<peer::Impairer>(settings, 2, &hold);
    const std::vector<peer::Impairer*> both{&a, b.get()};
    SteadyTime now{};
    b->Push(Frame(0), now); // due first
    a.Push(Frame(1), now += milliseconds(1));
    a.Push(Frame(2), now += milliseconds(1));
    a.Push(Frame(3), now += milliseconds(1));
    QCOMPARE(hold.units, std::size_t(4));
    peer::KeepWithin(hold, both, now);
    QCOMPARE(hold.units, std::size_t(3));
    QVERIFY(!a.Pop(now)); // a's are due later than b's
    const auto early = b->Pop(now);
    QVERIFY(early);
    QCOMPARE(early->seq, 0LL);
    QCOMPARE(b->Counts().early, 1LL);
    QCOMPARE(hold.bytes, 3 * wirelet::FrameSize);

    b->Push(Frame(4), now);
    b.reset(); // a flow forgotten with a unit held
    QCOMPARE(hold.units, std::size_t(3));
    a.Abandon("reset");
    QCOMPARE(hold.units, std::size_t(0));
    QCOMPARE(hold.bytes, std::size_t(0));
    QVERIFY(a.Empty());
    QCOMPARE(a.Counts().lost, 3LL);
    std::vector<long long> lost;
    for (const ImpairEvent& e : a.TakeEvents()) {
        if (e.kind == Kind::Lost) {
            QCOMPARE(e.why, std::string_view("reset"));
            lost.push_back(e.seq);
        }
    }
    QCOMPARE(lost, (std::vector<long long>{0, 1, 2}));
}

void TestRelay::relayForwardsByteForByte_data() {
    QTest::addColumn<bool>("tcp");
    QTest::newRow("udp") << false;
    QTest::newRow("tcp") << true;
}

void TestRelay::relayForwardsByteForByte() {
    QFETCH(bool, tcp);
    const int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
    QTemporaryDir dir;
    Socket device(type);
    const std::uint16_t devicePort = device.BindLoopback();
    QVERIFY(devicePort != 0);
    if (tcp)
        QCOMPARE(::listen(device.fd.Get(), 16), 0);
    Relay relay(RelayArguments(devicePort, tcp, {"--seed", "1"}), dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);

    // Three clients each send a frame; the device answers each where it came
    // from, the answer carrying the frame's Index: each client gets its own.
    constexpr int Clients = 3;
    std::vector<std::unique_ptr<Socket>> clients;
    std::vector<std::unique_ptr<Socket>> accepted;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<Socket>(type));
        QVERIFY(clients.back()->Connect(port));
        if (tcp) {
            QVERIFY(device.Readable(ProcessWaitMs));
            accepted.push_back(std::make_unique<Socket>(
                wirelet::UniqueFd(::accept(device.fd.Get(), nullptr, nullptr))));
        }
        QVERIFY(clients.back()->SendAll(Frame(100 + i)));
    }
    for (int i = 0; i < Clients; ++i) {
        Socket& from = tcp ? *accepted[std::size_t(i)] : device;
        QVERIFY(from.Readable(ProcessWaitMs));
        char buffer[2048];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = ::recvfrom(from.fd.Get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        QCOMPARE(n, ssize_t(wirelet::FrameSize));
        const int index = *wirelet::IndexOf(std::string(buffer, 3));
        const std::string answer = Frame(index + 1000);
        if (tcp)
            QVERIFY(from.SendAll(answer));
        else
            from.SendTo(answer, sender);
    }
    for (int i = 0; i < Clients; ++i) {
        QVERIFY(clients[std::size_t(i)]->Readable(ProcessWaitMs));
        char buffer[2048];
        const ssize_t n = ::recv(clients[std::size_t(i)]->fd.Get(), buffer, sizeof buffer, 0);
        QCOMPARE(std::string(buffer, std::size_t(std::max<ssize_t>(n, 0))), Frame(1100 + i));
    }

    // 10,000 frames from the first client, in windows the buffers hold whole.
    constexpr int Count = 10000, Window = 500;
    Socket& receiver = tcp ? *accepted[0] : device;
    std::string stream;
    std::vector<std::string> got;
    char buffer[65536];
    for (int sent = 0; sent < Count; sent += Window) {
        std::string window;
        for (int i = sent; i < sent + Window; ++i) {
            if (tcp)
                window += Frame(i);
            else
                clients[0]->SendAll(Frame(i));
        }
        if (tcp)
            QVERIFY(clients[0]->SendAll(window));
        QElapsedTimer timer;
        timer.start();
        while (int(got.size()) < sent + Window && timer.elapsed() < ProcessWaitMs) {
            if (!receiver.Readable(100))
                continue;
            const ssize_t n = ::recv(receiver.fd.Get(), buffer, sizeof buffer, 0);
            QVERIFY(n > 0);
            if (!tcp) {
                got.emplace_back(buffer, std::size_t(n));
                continue;
            }
            stream.append(buffer, std::size_t(n));
            while (stream.size() >= wirelet::FrameSize) {
                got.push_back(stream.substr(0, wirelet::FrameSize));
                stream.erase(0, wirelet::FrameSize);
            }
        }
        QCOMPARE(int(got.size()), sent + Window);
    }
    for (int i = 0; i < Count; ++i) {
        if (got[std::size_t(i)] != Frame(i))
            QFAIL(qPrintable(QString("frame %1 is not the one sent").arg(i)));
    }
    QVERIFY(stream.empty());
    QCOMPARE(relay.Finish(), 0);
    const auto up = StatsLine(relay.Err(), "up");
    QCOMPARE(up,
             (std::vector<long long>{Count + Clients, Count + Clients, 0, 0, 0, 0, 0, 0, 0, 0}));
    QCOMPARE(StatsLine(relay.Err(), "down").at(1), Clients);
    QString error;
    QVERIFY(ParseLog(relay.Log(), "up", &error).empty()); // nothing done, nothing logged
    QVERIFY(ParseLog(relay.Log(), "down", &error).empty());
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestRelay::relayImpairsAsLogged_data() {
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("down"); // the device sends, the client receives
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("frames");
    QTest::addColumn<double>("delay"); // ms; with jitter: latency checked, not order
    QTest::addColumn<double>("jitter");
    QTest::addColumn<int>("early"); // units the hold let go early, -1: none checked

    QTest::newRow("udp drop") << false << false << QStringList{"--drop", "0.2"} << 500 << 0.0 << 0.0
                              << 0;
    QTest::newRow("udp dup") << false << false << QStringList{"--dup", "0.2"} << 500 << 0.0 << 0.0
                             << 0;
    QTest::newRow("udp reorder behind 2")
        << false << false << QStringList{"--reorder", "0.2", "--reorder-depth", "2"} << 500 << 0.0
        << 0.0 << 0;
    QTest::newRow("udp corrupt the command")
        << false << false << QStringList{"--corrupt", "0.3", "--corrupt-field", "command"} << 500
        << 0.0 << 0.0 << 0;
    QTest::newRow("udp down only: replies dropped and corrupted")
        << false << true << QStringList{"--direction", "down", "--drop", "0.2", "--corrupt", "0.2"}
        << 500 << 0.0 << 0.0 << 0;
    QTest::newRow("udp delay with jitter")
        << false << false << QStringList{"--delay", "100", "--jitter", "40"} << 200 << 100.0 << 40.0
        << 0;
    QTest::newRow("udp hold full: the oldest go early")
        << false << false << QStringList{"--delay", "1500", "--max-held", "10"} << 50 << 1500.0
        << 0.0 << 40;
    QTest::newRow("tcp all but delay")
        << true << false
        << QStringList{"--drop", "0.1", "--dup", "0.1", "--reorder", "0.1", "--corrupt", "0.1"}
        << 1000 << 0.0 << 0.0 << 0;
    QTest::newRow("tcp down: split into pieces and corrupted")
        << true << true << QStringList{"--direction", "down", "--split", "--corrupt", "0.2"} << 30
        << 0.0 << 0.0 << 0;
    QTest::newRow("tcp delay with jitter")
        << true << false << QStringList{"--delay", "50", "--jitter", "50"} << 200 << 50.0 << 50.0
        << 0;
    // The record of a reorder names what left before it after every later stage.
    QTest::newRow("udp reorder, delay and jitter")
        << false << false << QStringList{"--reorder", "0.3", "--delay", "5", "--jitter", "3"} << 300
        << 5.0 << 3.0 << 0;
    QTest::newRow("udp reorder behind 3, dup and rate")
        << false << false
        << QStringList{"--reorder", "0.3", "--reorder-depth", "3", "--dup", "0.2", "--rate", "500"}
        << 150 << 0.0 << 0.0 << 0;
    QTest::newRow("udp reorder, drop, hold full")
        << false << false
        << QStringList{"--reorder", "0.3", "--drop", "0.1", "--delay", "200", "--max-held", "20"}
        << 200 << 200.0 << 0.0 << -1;
    QTest::newRow("tcp reorder, delay and jitter")
        << true << false << QStringList{"--reorder", "0.3", "--delay", "5", "--jitter", "3"} << 300
        << 5.0 << 3.0 << 0;
    QTest::newRow("tcp down: reorder behind 2, dup and rate")
        << true << true
        << QStringList{"--direction", "down",  "--reorder", "0.3",    "--reorder-depth",
                       "2",           "--dup", "0.2",       "--rate", "500"}
        << 150 << 0.0 << 0.0 << 0;
}

void TestRelay::relayImpairsAsLogged() {
    QFETCH(bool, tcp);
    QFETCH(bool, down);
    QFETCH(QStringList, options);
    QFETCH(int, frames);
    QFETCH(double, delay);
    QFETCH(double, jitter);
    QFETCH(int, early);

    const int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
    QTemporaryDir dir;
    Socket device(type);
    const std::uint16_t devicePort = device.BindLoopback();
    QVERIFY(devicePort != 0);
    if (tcp)
        QCOMPARE(::listen(device.fd.Get(), 1), 0);
    Relay relay(RelayArguments(devicePort, tcp,
                               options << "--seed"
                                       << "11"),
                dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);

    Socket client(type);
    QVERIFY(client.Connect(port));
    std::optional<Socket> connection; // the device's end of a TCP link
    sockaddr_in relaySide{};          // UDP: where the device answers
    if (tcp) {
        QVERIFY(device.Readable(ProcessWaitMs));
        connection.emplace(wirelet::UniqueFd(::accept(device.fd.Get(), nullptr, nullptr)));
    } else if (down) {
        client.SendAll(Frame(9999)); // makes the client known; the device answers it
        QVERIFY(device.Readable(ProcessWaitMs));
        char buffer[256];
        socklen_t length = sizeof relaySide;
        ::recvfrom(device.fd.Get(), buffer, sizeof buffer, 0,
                   reinterpret_cast<sockaddr*>(&relaySide), &length);
    }
    Socket& sender = down ? (tcp ? *connection : device) : client;
    Socket& receiver = down ? client : (tcp ? *connection : device);

    std::vector<std::string> sent;
    std::vector<SteadyTime> sentAt;
    std::string stream;
    for (int i = 0; i < frames; ++i) {
        sent.push_back(Frame(i));
        sentAt.push_back(std::chrono::steady_clock::now());
        if (tcp)
            stream += sent.back();
        else if (down)
            sender.SendTo(sent.back(), relaySide);
        else
            sender.SendAll(sent.back());
    }
    if (tcp)
        QVERIFY(sender.SendAll(stream));
    std::string bytes;
    const Received got = tcp ? ReceiveStream(receiver, &bytes) : ReceiveDatagrams(receiver, relay);
    QCOMPARE(relay.Finish(), 0);

    const QString way = down ? "down" : "up";
    QString error;
    const auto log = ParseLog(relay.Log(), way, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!log.empty());
    const auto counts = StatsLine(relay.Err(), way);
    QVERIFY2(counts.size() == 10, relay.Err().constData());
    QCOMPARE(counts[0], frames);
    QCOMPARE(counts[1], (long long)got.units.size());
    QCOMPARE(counts[2], CountOf(log, Kind::Drop));
    QCOMPARE(counts[3], CountOf(log, Kind::Dup));
    QCOMPARE(counts[4], CountOf(log, Kind::Reorder));
    QCOMPARE(counts[5], CountOf(log, Kind::Delay));
    QCOMPARE(counts[6], CountOf(log, Kind::Corrupt));
    QCOMPARE(counts[7], CountOf(log, Kind::Split));
    QCOMPARE(counts[8], CountOf(log, Kind::Early));
    if (early >= 0)
        QCOMPARE(counts[8], early);
    QCOMPARE(counts[9], 0LL); // no reset, nothing lost
    // The other way is left alone.
    const auto other = StatsLine(relay.Err(), down ? "up" : "down");
    QCOMPARE(std::count(other.begin() + 2, other.end(), 0LL), 8);
    QCOMPARE(other[0], other[1]);

    if (!options.contains("--corrupt")) { // a flipped Index would hide which unit it is
        const QString wrong = OrderAgainstLog(got.units, log);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }
    const auto expected = Expected(sent, log);
    if (jitter == 0) {
        QCOMPARE(int(got.units.size()), int(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (got.units[i] != expected[i])
                QFAIL(qPrintable(QString("unit %1 is not what the log says").arg(i)));
        }
    } else {
        auto sortedGot = got.units, sortedExpected = expected;
        std::sort(sortedGot.begin(), sortedGot.end());
        std::sort(sortedExpected.begin(), sortedExpected.end());
        QVERIFY(sortedGot == sortedExpected);
    }
    for (const ImpairEvent& e : log) {
        if (e.kind == Kind::Split) {
            QVERIFY(e.pieces.size() >= 2 && e.pieces.size() <= 8);
            std::size_t sum = 0;
            for (std::size_t piece : e.pieces)
                sum += piece;
            QCOMPARE(sum, wirelet::FrameSize);
        }
    }
    if (delay > 0) {
        // Each unit arrives no sooner than its logged delay after it was sent,
        // and that delay lies within the jitter; early ones came at once.
        std::map<long long, double> delayOf;
        std::set<long long> earlyOnes;
        for (const ImpairEvent& e : log) {
            if (e.kind == Kind::Delay) {
                // A held unit that nothing passed is recorded with the time it was kept.
                QVERIFY2(options.contains("--reorder") ||
                             (e.delayMs >= delay - jitter && e.delayMs <= delay + jitter),
                         qPrintable(QString::number(e.delayMs)));
                delayOf[e.seq] = e.delayMs;
            } else if (e.kind == Kind::Early) {
                earlyOnes.insert(e.seq);
            }
        }
        for (std::size_t i = 0; i < got.units.size(); ++i) {
            const long long seq = *wirelet::IndexOf(got.units[i]);
            const double taken =
                std::chrono::duration<double, std::milli>(got.times[i] - sentAt[std::size_t(seq)])
                    .count();
            if (earlyOnes.count(seq)) {
                QVERIFY2(taken < delay, qPrintable(QString::number(taken)));
                continue;
            }
            // Slack above for a busy machine; none below.
            QVERIFY2(
                taken >= delayOf[seq] - 1 && taken <= delayOf[seq] + 500,
                qPrintable(QString("%1: %2 ms, delay %3").arg(seq).arg(taken).arg(delayOf[seq])));
        }
    }
}

void TestRelay::delayKeptToTheMicrosecond() {
    // A quarter of a millisecond stays one: not rounded up to the loop's next
    // whole millisecond. Each datagram goes alone, so each waits its own time;
    // the quickest shows the rounding (a busy machine only adds to some).
    QTemporaryDir dir;
    Socket device(SOCK_DGRAM);
    const std::uint16_t devicePort = device.BindLoopback();
    Relay relay(RelayArguments(devicePort, false, {"--delay", "0.25"}), dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    Socket client(SOCK_DGRAM);
    QVERIFY(client.Connect(port));
    client.SendAll(Frame(0)); // the relay's flow and its socket made before timing
    QVERIFY(device.Readable(ProcessWaitMs));
    char buffer[256];
    QCOMPARE(::recv(device.fd.Get(), buffer, sizeof buffer, 0), ssize_t(wirelet::FrameSize));
    double quickest = 1e9;
    for (int i = 1; i <= 40; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        client.SendAll(Frame(i));
        QVERIFY(device.Readable(ProcessWaitMs));
        const auto taken =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count();
        QCOMPARE(::recv(device.fd.Get(), buffer, sizeof buffer, 0), ssize_t(wirelet::FrameSize));
        QVERIFY2(taken >= 0.25, qPrintable(QString::number(taken)));
        quickest = std::min(quickest, taken);
    }
    QVERIFY2(quickest < 0.9, qPrintable(QString::number(quickest)));
    QCOMPARE(relay.Finish(), 0);
    QString error;
    const auto log = ParseLog(relay.Log(), "up", &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(CountOf(log, Kind::Delay), 41);
    for (const ImpairEvent& e : log)
        QCOMPARE(e.delayMs, 0.25);
}

enum class Ending { ClientFin, ClientReset, DestinationFin, DestinationReset, Refused };

void TestRelay::tcpLinkEventsTold_data() {
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QStringList>("events"); // C: the client's address, D: the device's
    QTest::addColumn<QStringList>("told");   // stderr lines without -q

    const QStringList opened{"open client 1 C", "open destination 1 D"};
    QTest::newRow("the client ends, then the device")
        << int(Ending::ClientFin) << false
        << opened + QStringList{"close client 1", "close destination 1"}
        << QStringList{"client #1: connected to D", "client #1: the client closed its end (FIN)",
                       "client #1: the destination closed its end (FIN)"};
    QTest::newRow("the device ends, then the client, quietly")
        << int(Ending::DestinationFin) << true
        << opened + QStringList{"close destination 1", "close client 1"} << QStringList{};
    QTest::newRow("the client resets")
        << int(Ending::ClientReset) << false << opened + QStringList{"reset client 1"}
        << QStringList{"client #1: client connection: Connection reset by peer; connection reset"};
    QTest::newRow("the device resets")
        << int(Ending::DestinationReset) << false << opened + QStringList{"reset destination 1"}
        << QStringList{"client #1: server connection: Connection reset by peer; connection reset"};
    QTest::newRow("the device refuses")
        << int(Ending::Refused) << false << QStringList{"open client 1 C", "reset destination 1"}
        << QStringList{"client #1: cannot connect to D: Connection refused; connection reset"};
}

// A relay run with -q tells nothing, not even its port: it is given a free one
// found here, once it holds it, or another should something take that first.
std::unique_ptr<Relay> QuietRelay(const QStringList& arguments, const QString& logFile,
                                  std::uint16_t* port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::uint16_t probe = Socket(SOCK_STREAM).BindLoopback();
        auto relay = std::make_unique<Relay>(QStringList{"127.0.0.1", QString::number(probe)} +
                                                 arguments + QStringList{"-q"},
                                             logFile);
        // Listening shows in the system's table of TCP sockets (state 0A),
        // without a connection that the relay would take for a client.
        const QByteArray listening =
            QByteArray(":") + QByteArray::number(probe, 16).toUpper().rightJustified(4, '0') +
            " 00000000:0000 0A";
        QElapsedTimer timer;
        timer.start();
        while (!relay->Ended() && timer.elapsed() < ProcessWaitMs) {
            QFile table("/proc/net/tcp");
            if (table.open(QIODevice::ReadOnly) && table.readAll().contains(listening)) {
                *port = probe;
                return relay;
            }
            QTest::qWait(5);
        }
    }
    return nullptr;
}

void TestRelay::tcpLinkEventsTold() {
    QFETCH(int, ending);
    QFETCH(bool, quiet);
    QFETCH(QStringList, events);
    QFETCH(QStringList, told);
    const auto end = Ending(ending);

    QTemporaryDir dir;
    Socket device(SOCK_STREAM);
    const std::uint16_t devicePort = device.BindLoopback();
    QVERIFY(devicePort != 0);
    if (end != Ending::Refused)
        QCOMPARE(::listen(device.fd.Get(), 1), 0);
    std::unique_ptr<Relay> relay;
    std::uint16_t port = 0;
    if (quiet) {
        relay = QuietRelay(
            {"127.0.0.1", QString::number(devicePort), "--tcp", "--json", "--timeout", "1"},
            dir.filePath("log"), &port);
    } else {
        relay = std::make_unique<Relay>(RelayArguments(devicePort, true, {}), dir.filePath("log"));
        port = relay->ListeningPort();
    }
    QVERIFY(port != 0);

    Socket client(SOCK_STREAM);
    QVERIFY(client.Connect(port));
    const QString clientAddress = QString::fromStdString(EndpointOf(client));
    int error = -1;
    if (end == Ending::Refused) {
        ReceiveStream(client, nullptr, &error);
        QCOMPARE(error, ECONNRESET);
    } else {
        QVERIFY(device.Readable(ProcessWaitMs));
        Socket connection(wirelet::UniqueFd(::accept(device.fd.Get(), nullptr, nullptr)));
        QVERIFY(client.SendAll(Frame(1)));
        QVERIFY(connection.Readable(ProcessWaitMs)); // open on both sides, a frame through
        char buffer[wirelet::FrameSize];
        QCOMPARE(::recv(connection.fd.Get(), buffer, sizeof buffer, MSG_WAITALL),
                 ssize_t(sizeof buffer));
        // Each end waits until the other side has seen it, so the order is the test's.
        const bool byClient = end == Ending::ClientFin || end == Ending::ClientReset;
        Socket& ender = byClient ? client : connection;
        Socket& other = byClient ? connection : client;
        if (end == Ending::ClientReset || end == Ending::DestinationReset) {
            ResetClose(ender);
            ReceiveStream(other, nullptr, &error);
            QCOMPARE(error, ECONNRESET);
        } else {
            QCOMPARE(::shutdown(ender.fd.Get(), SHUT_WR), 0);
            ReceiveStream(other, nullptr, &error);
            QCOMPARE(error, 0);
            other.fd.Reset();
            ReceiveStream(ender, nullptr, &error);
            QCOMPARE(error, 0);
        }
    }
    QCOMPARE(relay->Finish(), 0);

    const QString deviceAddress = "127.0.0.1:" + QString::number(devicePort);
    events.replaceInStrings(QRegularExpression(" C$"), " " + clientAddress);
    events.replaceInStrings(QRegularExpression(" D$"), " " + deviceAddress);
    QCOMPARE(LinkEvents(relay->Log()), events);
    for (QString line : told) {
        line.replace(QRegularExpression(" D(:|$)"), " " + deviceAddress + "\\1");
        QVERIFY2(relay->Err().contains(("wirelet-peer: " + line + "\n").toUtf8()),
                 qPrintable(line + "\n" + relay->Err()));
    }
    if (quiet)
        QVERIFY2(relay->Err().isEmpty(), relay->Err().constData());
}

void TestRelay::udpClientsComingAndGoingTold() {
    // Each new client is told; past 1000 at once the idlest is forgotten, told too.
    QTemporaryDir dir;
    Socket device(SOCK_DGRAM);
    const std::uint16_t devicePort = device.BindLoopback();
    Relay relay(RelayArguments(devicePort, false, {}), dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    constexpr int Clients = 1001;
    std::vector<std::unique_ptr<Socket>> clients;
    QStringList expected;
    char buffer[256];
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<Socket>(SOCK_DGRAM));
        QVERIFY(clients.back()->Connect(port));
        clients.back()->SendAll(Frame(i));
        // One at a time, so that the relay meets them in this order.
        QVERIFY(device.Readable(ProcessWaitMs));
        QCOMPARE(::recv(device.fd.Get(), buffer, sizeof buffer, 0), ssize_t(wirelet::FrameSize));
        expected << QString("new client %1 %2").arg(i + 1).arg(EndpointOf(*clients.back()).c_str());
        if (i + 1 == Clients)
            expected.insert(expected.size() - 1, "forgotten client 1 room");
    }
    QCOMPARE(relay.Finish(), 0);
    QCOMPARE(LinkEvents(relay.Log()), expected);
    QVERIFY(relay.Err().contains(
        ("wirelet-peer: client #1001 " + EndpointOf(*clients.back()) + "\n").c_str()));
    QVERIFY(relay.Err().contains("wirelet-peer: client #1 forgotten: 1000 clients at once\n"));
}

void TestRelay::everyUnitGoneOutRecorded_data() {
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("frames");
    const QStringList impaired{"--direction", "up",  "--drop",    "0.1",
                               "--dup",       "0.1", "--reorder", "0.2"};
    QTest::newRow("udp, up impaired") << false << impaired << 200;
    QTest::newRow("tcp, up impaired") << true << impaired << 200;
    QTest::newRow("tcp, up impaired and split") << true << impaired + QStringList{"--split"} << 20;
    QTest::newRow("tcp, left alone") << true << QStringList{} << 200;
}

void TestRelay::everyUnitGoneOutRecorded() {
    // With --log-all each unit written is recorded, in the order written: the
    // records of a way are the receiver's units, one for one.
    QFETCH(bool, tcp);
    QFETCH(QStringList, options);
    QFETCH(int, frames);
    const int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
    QTemporaryDir dir;
    Socket device(type);
    const std::uint16_t devicePort = device.BindLoopback();
    if (tcp)
        QCOMPARE(::listen(device.fd.Get(), 1), 0);
    // UDP: the device answers after 1.5 s of quiet, so the relay waits longer.
    Relay relay(RelayArguments(devicePort, tcp,
                               options << "--log-all"
                                       << "--seed"
                                       << "3"
                                       << "--timeout" << (tcp ? "1" : "3")),
                dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    Socket client(type);
    QVERIFY(client.Connect(port));
    const int Up = frames;
    constexpr int Down = 20;
    std::string stream;
    for (int i = 0; i < Up; ++i) {
        if (tcp)
            stream += Frame(i);
        else
            client.SendAll(Frame(i));
    }
    std::optional<Socket> connection;
    if (tcp) {
        QVERIFY(client.SendAll(stream));
        QCOMPARE(::shutdown(client.fd.Get(), SHUT_WR), 0);
        QVERIFY(device.Readable(ProcessWaitMs));
        connection.emplace(wirelet::UniqueFd(::accept(device.fd.Get(), nullptr, nullptr)));
    }
    Socket& receiver = tcp ? *connection : device;
    // The device answers once what came up has come; the way down is left alone.
    Received up;
    sockaddr_in relaySide{};
    if (tcp) {
        up = ReceiveStream(receiver, nullptr);
        std::string answers;
        for (int i = 0; i < Down; ++i)
            answers += Frame(1000 + i);
        QVERIFY(receiver.SendAll(answers));
        receiver.fd.Reset();
    } else {
        char buffer[256];
        while (receiver.Readable(1500)) {
            socklen_t length = sizeof relaySide;
            const ssize_t n = ::recvfrom(receiver.fd.Get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&relaySide), &length);
            up.units.emplace_back(buffer, std::size_t(n));
        }
        for (int i = 0; i < Down; ++i)
            receiver.SendTo(Frame(1000 + i), relaySide);
    }
    const Received down = tcp ? ReceiveStream(client, nullptr) : ReceiveDatagrams(client, relay);
    QCOMPARE(relay.Finish(), 0);

    auto seqs = [](const Received& got, int first) {
        std::vector<long long> out;
        for (const std::string& unit : got.units)
            out.push_back(*wirelet::IndexOf(unit) - first);
        return out;
    };
    QVERIFY(!up.units.empty());
    QCOMPARE(OutRecords(relay.Log(), "up", 1), seqs(up, 0));
    QCOMPARE(int(down.units.size()), Down);
    QCOMPARE(OutRecords(relay.Log(), "down", 1), seqs(down, 1000));
    QCOMPARE(StatsLine(relay.Err(), "up")[1], (long long)up.units.size());
}

void TestRelay::corruptedBitOnTheWireInItsField_data() {
    QTest::addColumn<QString>("field");
    // The field's bytes in the frame, [first, first + count).
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");

    QTest::newRow("opcode") << "opcode" << 0 << 1;
    QTest::newRow("index") << "index" << 1 << 2;
    QTest::newRow("command") << "command" << 3 << 1;
    QTest::newRow("text") << "text" << 4 << 120;
}

void TestRelay::corruptedBitOnTheWireInItsField() {
    // Every frame corrupted: each arrives with exactly one bit flipped, in the
    // field asked for, and it is the bit its record names.
    QFETCH(QString, field);
    QFETCH(int, first);
    QFETCH(int, count);

    QTemporaryDir dir;
    Socket device(SOCK_DGRAM);
    const std::uint16_t devicePort = device.BindLoopback();
    QVERIFY(devicePort != 0);
    Relay relay(RelayArguments(devicePort, false,
                               {"--corrupt", "1", "--corrupt-field", field, "--seed", "3"}),
                dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    Socket client(SOCK_DGRAM);
    QVERIFY(client.Connect(port));
    constexpr int Frames = 100;
    std::vector<std::string> sent;
    for (int i = 0; i < Frames; ++i) {
        sent.push_back(Frame(i));
        QVERIFY(client.SendAll(sent.back()));
    }
    const Received got = ReceiveDatagrams(device, relay);
    QCOMPARE(relay.Finish(), 0);
    QCOMPARE(int(got.units.size()), Frames);

    QString error;
    std::map<long long, std::pair<std::size_t, int>> recorded; // seq: byte, bit
    for (const ImpairEvent& e : ParseLog(relay.Log(), "up", &error)) {
        if (e.kind == Kind::Corrupt)
            recorded[e.seq] = {e.byte, e.bit};
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    std::set<std::size_t> hit;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::string& unit = got.units[i];
        QCOMPARE(unit.size(), sent[i].size());
        std::vector<std::pair<std::size_t, int>> flipped;
        for (std::size_t at = 0; at < unit.size(); ++at) {
            const auto diff = static_cast<unsigned char>(unit[at] ^ sent[i][at]);
            for (int bit = 0; bit < 8; ++bit) {
                if (diff & (1u << bit))
                    flipped.emplace_back(at, bit);
            }
        }
        QVERIFY2(flipped.size() == 1,
                 qPrintable(QString("frame %1: %2 bits flipped").arg(i).arg(flipped.size())));
        const auto [byte, bit] = flipped.front();
        QVERIFY2(byte >= std::size_t(first) && byte < std::size_t(first + count),
                 qPrintable(QString("frame %1: byte %2 flipped").arg(i).arg(byte)));
        QCOMPARE(recorded[static_cast<long long>(i)], flipped.front());
        hit.insert(byte);
    }
    if (count <= 3)
        QCOMPARE(int(hit.size()), count);
}

void TestRelay::sameSeedSameImpairments() {
    // Two runs with one seed and the same input log the same impairments.
    auto run = [](QString* log) {
        QTemporaryDir dir;
        Socket device(SOCK_DGRAM);
        const std::uint16_t devicePort = device.BindLoopback();
        Relay relay(RelayArguments(devicePort, false,
                                   {"--seed", "5", "--drop", "0.1", "--dup", "0.1", "--reorder",
                                    "0.1", "--corrupt", "0.1"}),
                    dir.filePath("log"));
        const std::uint16_t port = relay.ListeningPort();
        Socket client(SOCK_DGRAM);
        if (port == 0 || !client.Connect(port))
            return false;
        for (int i = 0; i < 300; ++i)
            client.SendAll(Frame(i));
        ReceiveDatagrams(device, relay);
        if (relay.Finish() != 0)
            return false;
        // The times are the clock's; the last units held go by the hold's
        // time limit, recorded as delayed for as long as they waited.
        static const QRegularExpression times(",\"(elapsed|delay_ms)\":[0-9.]+");
        static const QRegularExpression linkEvents("\\{\"event\":[^\n]*\n");
        *log = QString::fromUtf8(relay.Log()).remove(times).remove(linkEvents);
        return true;
    };
    QString first, second;
    QVERIFY(run(&first));
    QVERIFY(run(&second));
    QVERIFY(first.count('\n') > 100);
    QCOMPARE(first, second);
}

void TestRelay::tcpResetAfterFrames_data() {
    QTest::addColumn<bool>("midFrame");
    QTest::newRow("between frames") << false;
    QTest::newRow("mid-frame") << true;
}

void TestRelay::tcpResetAfterFrames() {
    QFETCH(bool, midFrame);
    QTemporaryDir dir;
    Socket device(SOCK_STREAM);
    const std::uint16_t devicePort = device.BindLoopback();
    QVERIFY(devicePort != 0);
    QCOMPARE(::listen(device.fd.Get(), 1), 0);
    QStringList options{"--reset-after", "5", "--seed", "2"};
    if (midFrame)
        options << "--mid-frame";
    Relay relay(RelayArguments(devicePort, true, options), dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    Socket client(SOCK_STREAM);
    QVERIFY(client.Connect(port));
    QVERIFY(device.Readable(ProcessWaitMs));
    Socket connection(wirelet::UniqueFd(::accept(device.fd.Get(), nullptr, nullptr)));
    std::string stream;
    for (int i = 0; i < 20; ++i)
        stream += Frame(i);
    QVERIFY(client.SendAll(stream));

    std::string bytes;
    int error = 0;
    ReceiveStream(connection, &bytes, &error);
    QCOMPARE(error, ECONNRESET); // a reset, not an orderly end
    int clientError = 0;
    ReceiveStream(client, nullptr, &clientError);
    QCOMPARE(clientError, ECONNRESET);
    QCOMPARE(relay.Finish(), 0);

    QString parseError;
    const auto log = ParseLog(relay.Log(), "up", &parseError);
    QVERIFY2(parseError.isEmpty(), qPrintable(parseError));
    // The reset first; every frame read after the one it cut or followed is
    // recorded lost, in order, and counted so.
    QVERIFY(!log.empty());
    QCOMPARE(log[0].kind, Kind::Reset);
    QCOMPARE(log[0].frames, 5);
    const auto counts = StatsLine(relay.Err(), "up");
    QVERIFY2(counts.size() == 10, relay.Err().constData());
    QCOMPARE(counts[9], (long long)log.size() - 1);
    QCOMPARE(counts[9], counts[0] - log[0].seq - 1);
    for (std::size_t k = 1; k < log.size(); ++k) {
        QCOMPARE(log[k].kind, Kind::Lost);
        QCOMPARE(log[k].seq, log[0].seq + (long long)k);
    }
    if (midFrame)
        QVERIFY(log[0].partial > 0 && log[0].partial < wirelet::FrameSize);
    else
        QCOMPARE(log[0].partial, std::size_t(0));
    // What came before the reset: five whole frames and the logged part of the sixth.
    QCOMPARE(bytes, stream.substr(0, 5 * wirelet::FrameSize + log[0].partial));
}

void TestRelay::badEndpointsFailClearly() {
    QTemporaryDir dir;
    // A port in use.
    Socket taken(SOCK_DGRAM);
    // The socket stays open until the test returns, so the port is still in use when the relay
    // tries to bind it.
    const std::uint16_t port = taken.BindLoopback();
    QVERIFY(port != 0);
    {
        // The destination port does not matter here, as the relay has to fail at binding. An exit
        // status of 1 tells this from -1, which Finish() gives for a hang or a crash.
        Relay relay({"127.0.0.1", QString::number(port), "127.0.0.1", "9"}, dir.filePath("a"));
        QCOMPARE(relay.Finish(), 1);
        QVERIFY2(relay.Err().contains("cannot bind 127.0.0.1:" + QByteArray::number(port) +
                                      ": Address already in use"),
                 relay.Err().constData());
    }
    // A host that does not resolve: asked in a network namespace of its own,
    // so the question leaves no trace outside this machine.
    {
        QProcess process;
        // Runs in the child between fork and exec. A new namespace has no route to the network.
        // Where creating one is not permitted, the child leaves with 99, so the test fails on the
        // exit code and no query goes out. _exit skips the exit handlers copied from the parent.
        process.setChildProcessModifier([] {
            if (::unshare(CLONE_NEWNET) != 0)
                ::_exit(99);
        });
        // The top-level domain .invalid is reserved and never resolves.
        process.start(QStringLiteral(WIRELET_PEER_PATH),
                      {"relay", "0", "no-such-host.invalid", "9"});
        QVERIFY(process.waitForFinished(ProcessWaitMs));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY2(process.readAllStandardError().contains("cannot resolve 'no-such-host.invalid'"),
                 "no message");
    }
    // A TCP destination that refuses: the client's connection is reset, the
    // relay says why and serves on.
    {
        // Bound for the whole block, so no other program can take the port and start listening on
        // it.
        Socket closed(SOCK_STREAM); // bound, not listening: it refuses
        const std::uint16_t refusing = closed.BindLoopback();
        Relay relay(
            {"127.0.0.1", "0", "127.0.0.1", QString::number(refusing), "--tcp", "--timeout", "1"},
            dir.filePath("b"));
        const std::uint16_t relayPort = relay.ListeningPort();
        QVERIFY(relayPort != 0);
        // The second round shows that the relay still accepts clients after the first failure.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Socket client(SOCK_STREAM);
            // Connecting succeeds even though the destination refuses, because the relay accepts
            // the client itself. The failure reaches the client afterwards, as a reset.
            QVERIFY(client.Connect(relayPort));
            int error = 0;
            ReceiveStream(client, nullptr, &error);
            QCOMPARE(error, ECONNRESET);
        }
        // A refused destination concerns one client only, so the relay still ends with status 0.
        QCOMPARE(relay.Finish(), 0);
        QCOMPARE(relay.Err().count("cannot connect to 127.0.0.1:" + QByteArray::number(refusing) +
                                   ": Connection refused; connection reset"),
                 2);
    }
}

void TestRelay::holdBoundedRelayWide() {
    // Many clients, a long delay: --max-held bounds what the whole relay holds
    // (and so its memory); past it the soonest due of any flow goes early.
    QTemporaryDir dir;
    Socket device(SOCK_DGRAM);
    const std::uint16_t devicePort = device.BindLoopback();
    constexpr int Clients = 16, Each = 40, MaxHeld = 40;
    Relay relay(RelayArguments(devicePort, false,
                               {"--delay", "3600000", "--max-held", QString::number(MaxHeld)}),
                dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    const long long before = MemoryKiB(relay.Pid(), "VmRSS");
    QVERIFY(before > 0);
    const std::string datagram(60000, 'x');
    std::vector<std::unique_ptr<Socket>> clients;
    for (int c = 0; c < Clients; ++c) {
        clients.push_back(std::make_unique<Socket>(SOCK_DGRAM));
        QVERIFY(clients.back()->Connect(port));
        for (int i = 0; i < Each; ++i)
            QVERIFY(clients.back()->SendAll(datagram));
        QVERIFY(Drained(port)); // within the relay's receive buffer, none lost
    }
    QTest::qSleep(100); // the last batch taken in
    const long long peak = MemoryKiB(relay.Pid(), "VmHWM");
    relay.Terminate();
    QCOMPARE(relay.Finish(), 130);
    const auto up = StatsLine(relay.Err(), "up");
    QVERIFY2(up.size() == 10, relay.Err().constData());
    QCOMPARE(up[0], (long long)Clients * Each);
    QCOMPARE(up[8], (long long)Clients * Each - MaxHeld); // early, of every flow
    QCOMPARE(up[1], up[8]);
    // What is held is 2.4 MB, against 38 MB had each flow its own bound; the
    // rest is the receive batch's buffers and the relay's own. Under
    // AddressSanitizer freed memory waits in its quarantine and the resident
    // size says nothing of what the relay holds: there the count of frames
    // sent early above is the bound's whole check.
    const long long grown = peak - before;
    qInfo("the relay's peak resident size grew by %lld KiB", grown);
#if !defined(__SANITIZE_ADDRESS__)
    QVERIFY2(grown < 16 * 1024LL, qPrintable(QString("grew by %1 KiB").arg(grown)));
#endif
}

void TestRelay::tcpClientPastTheCapReset() {
    // TCP clients are capped as UDP ones are: one past the cap is accepted and
    // reset at once, told; those served go on.
    QTemporaryDir dir;
    Socket device(SOCK_STREAM);
    const std::uint16_t devicePort = device.BindLoopback();
    QCOMPARE(::listen(device.fd.Get(), 2048), 0);
    Relay relay(RelayArguments(devicePort, true, {}), dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    constexpr int Cap = 1000;
    std::vector<std::unique_ptr<Socket>> clients, accepted;
    auto acceptAll = [&] {
        while (device.Readable(0))
            accepted.push_back(std::make_unique<Socket>(
                wirelet::UniqueFd(::accept(device.fd.Get(), nullptr, nullptr))));
    };
    for (int i = 0; i <= Cap; ++i) {
        clients.push_back(std::make_unique<Socket>(SOCK_STREAM));
        QVERIFY(clients.back()->Connect(port));
        acceptAll();
        relay.TakeErr(); // its lines, a few per client, would fill the pipe
    }
    int error = 0;
    ReceiveStream(*clients.back(), nullptr, &error);
    QCOMPARE(error, ECONNRESET);
    acceptAll();
    QCOMPARE(int(accepted.size()), Cap);
    QVERIFY(!clients.front()->Readable(0)); // served: neither ended nor reset
    QCOMPARE(relay.Finish(), 0);
    const QString last = EndpointOf(*clients.back()).c_str();
    QVERIFY2(relay.Err().contains(("wirelet-peer: client " + last +
                                   " refused: 1000 clients at once; connection reset\n")
                                      .toUtf8()),
             relay.Err().right(400).constData());
    QVERIFY(LinkEvents(relay.Log()).contains("refused client 0 " + last));
}

void TestRelay::udpClientUnservedAlone() {
    // Out of descriptors, a new UDP client cannot be served: its datagrams are
    // dropped, counted, told once; the clients served before go on.
    QTemporaryDir dir;
    Socket device(SOCK_DGRAM);
    const std::uint16_t devicePort = device.BindLoopback();
    Relay relay(RelayArguments(devicePort, false, {}), dir.filePath("log"), [] {
        const rlimit few{16, 16};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    constexpr int Clients = 30;
    std::vector<std::unique_ptr<Socket>> clients;
    for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<Socket>(SOCK_DGRAM));
        QVERIFY(clients.back()->Connect(port));
        QVERIFY(clients.back()->SendAll(Frame(i)));
        QVERIFY(Drained(port));
    }
    // The first client again: still served, after every refusal.
    QVERIFY(clients.front()->SendAll(Frame(100)));
    std::set<int> got;
    char buffer[256];
    while (device.Readable(300)) {
        if (::recv(device.fd.Get(), buffer, sizeof buffer, 0) == ssize_t(wirelet::FrameSize))
            got.insert(*wirelet::IndexOf(std::string_view(buffer, wirelet::FrameSize)));
    }
    QCOMPARE(relay.Finish(), 0);
    QVERIFY(got.count(100));
    const int served = int(got.size()) - 1;
    QVERIFY2(served > 0 && served < Clients, qPrintable(QString::number(served)));
    for (int i = 0; i < served; ++i)
        QVERIFY(got.count(i)); // the first ones, in order, until the descriptors ran out
    QCOMPARE(relay.Err().count("not served: socket: Too many open files; its datagrams are "
                               "dropped (told once a cause)\n"),
             1);
    const auto up = StatsLine(relay.Err(), "up");
    QVERIFY2(up.size() == 10, relay.Err().constData());
    QCOMPARE(up[0], (long long)Clients + 1);
    QCOMPARE(up[1], (long long)served + 1);
    QCOMPARE(up[2], (long long)Clients - served);
}

void TestRelay::everyFrameReadBeforeAResetAccounted_data() {
    QTest::addColumn<bool>("midFrame");
    QTest::newRow("between frames") << false;
    QTest::newRow("mid-frame") << true;
}

void TestRelay::everyFrameReadBeforeAResetAccounted() {
    // Frames held back for reordering when the reset comes: each frame read
    // goes out or is recorded with why it did not. Each client is a flow with
    // a seed of its own, so one relay tries many seeds.
    QFETCH(bool, midFrame);
    QTemporaryDir dir;
    Socket device(SOCK_STREAM);
    const std::uint16_t devicePort = device.BindLoopback();
    QCOMPARE(::listen(device.fd.Get(), 64), 0);
    QStringList options{"--direction", "up",  "--reorder",     "0.4", "--dup",  "0.1",
                        "--drop",      "0.1", "--reset-after", "5",   "--seed", "4"};
    if (midFrame)
        options << "--mid-frame";
    Relay relay(RelayArguments(devicePort, true, options), dir.filePath("log"));
    const std::uint16_t port = relay.ListeningPort();
    QVERIFY(port != 0);
    constexpr int Clients = 40, Each = 20;
    std::map<int, std::set<int>> accounted; // client: seqs delivered or recorded
    for (int c = 0; c < Clients; ++c) {
        Socket client(SOCK_STREAM);
        QVERIFY(client.Connect(port));
        QVERIFY(device.Readable(ProcessWaitMs));
        Socket connection(wirelet::UniqueFd(::accept(device.fd.Get(), nullptr, nullptr)));
        std::string stream;
        for (int i = 0; i < Each; ++i)
            stream += Frame(c * 100 + i); // the Index tells the client and the seq
        QVERIFY(client.SendAll(stream));
        for (const std::string& unit : ReceiveStream(connection, nullptr).units)
            accounted[c].insert(*wirelet::IndexOf(unit) % 100);
    }
    QCOMPARE(relay.Finish(), 0);
    long long lost = 0;
    for (const QByteArray& line : relay.Log().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString kind = o["impairment"].toString();
        if (kind != "drop" && kind != "lost" && kind != "reset")
            continue;
        QVERIFY2(!o["index"].isNull(), line.constData());
        const int index = o["index"].toInt();
        accounted[index / 100].insert(index % 100);
        if (kind == "lost") {
            QCOMPARE(o["why"].toString(), "reset");
            ++lost;
        }
    }
    // Each flow's frames read are seqs 0 to n-1: none of them unaccounted.
    long long read = 0;
    for (const auto& [c, seqs] : accounted) {
        QVERIFY2(*seqs.rbegin() + 1 == int(seqs.size()),
                 qPrintable(QString("client %1: %2 of %3 seqs accounted")
                                .arg(c)
                                .arg(seqs.size())
                                .arg(*seqs.rbegin() + 1)));
        read += (long long)seqs.size();
    }
    const auto up = StatsLine(relay.Err(), "up");
    QVERIFY2(up.size() == 10, relay.Err().constData());
    QCOMPARE(up[0], read);
    QCOMPARE(up[9], lost);
    QVERIFY(lost > 0);
}

// Supplies a main with a QCoreApplication, so no display is needed. The moc file has to be
// included here because the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
