// wirelet-peer: its command line, stream cutting, output forms, counts and
// recordings against the frame code, and the real binary over loopback
// (against this test's own sockets and against itself), its faults and errors.

#include "core/UniqueFd.h"
#include "net/DataFrame.h"
#include "tests/support/Child.h"
#include "tests/support/Loopback.h"
#include "tools/peer/Output.h"
#include "tools/peer/PeerCore.h"
#include "tools/peer/Recording.h"
#include "tools/peer/Stats.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using wirelet::DataFrame;

namespace {

// The ceiling in milliseconds for one wait in the helpers and tests below. A wait ends as soon as
// its condition holds, so a passing test does not spend it; it only keeps a failing one from
// hanging.
constexpr int ProcessWaitMs = 10000;

QString PeerPath() {
    return QStringLiteral(WIRELET_PEER_PATH);
}

// The frame's 124 bytes on the wire. They can hold zero bytes (the padding, an Index of 0), so the
// string is built from the iterator range and callers must use its size, not a zero-terminated
// pointer.
std::string Bytes(const DataFrame& frame) {
    const auto bytes = frame.ToBytes();
    return std::string(bytes.begin(), bytes.end());
}

// The same bytes as Bytes gives, in the type that QtTest's data tables and hex comparisons take.
// fromStdString copies by length, so zero bytes survive.
QByteArray Block(const DataFrame& frame) {
    return QByteArray::fromStdString(Bytes(frame));
}

// Build lays out text and Index and sets OpCode 2 and Command 3; the two header bytes are replaced
// afterwards. Apart from them the frame is the same as a plain Build with this text and index.
DataFrame Shaped(std::string_view text, int index, std::uint8_t opCode, std::uint8_t command) {
    DataFrame frame = DataFrame::Build(text, index);
    frame.OpCode = opCode;
    frame.Command = command;
    return frame;
}

using testsupport::Socket;

sockaddr_in Loopback(std::uint16_t port) {
    return testsupport::loopback(port);
}

sockaddr_in LocalAddress(const Socket& socket) {
    return testsupport::localAddress(socket.fd.Get());
}

using Result = testsupport::ChildResult;

// Starts the peer, feeds it `input` and returns once it has ended, so it fits runs that need
// nothing from the test meanwhile. A UDP test can still read its socket afterwards: the kernel
// keeps the datagrams queued on the bound socket until then. A peer that waits for an answer needs
// Background instead.
Result RunPeer(const QStringList& arguments, const QByteArray& input = {}) {
    return testsupport::RunToEnd(PeerPath(), arguments, input, ProcessWaitMs);
}

// A peer left running in the background (a listener); killed when dropped.
// With `outFile` its standard output goes straight to that file.
class Background : public testsupport::Child {
public:
    // The optional arguments are positional, so a caller that wants only the input file or the
    // environment passes {} for those before it. The peer path is fixed here; everything else goes
    // on to Child.
    explicit Background(const QStringList& arguments, const QString& outFile = {},
                        const std::function<void()>& childSetup = {}, const QString& inFile = {},
                        const QProcessEnvironment& environment = {})
        : Child(PeerPath(), arguments, {outFile, inFile, childSetup, environment}) {}
};

// Lines of a file that is still being written, as far as they are complete.
class Follower {
public:
    explicit Follower(const QString& path) : file_(path) {}
    // Waits (bounded) until the file holds at least `count` lines.
    bool WaitLines(int count) {
        // The time limit covers the whole call, opening included, and starts anew with each call.
        // The line count does not: it carries on from the call before, so WaitLines(200) after
        // WaitLines(100) waits for 100 more.
        QElapsedTimer timer;
        timer.start();
        while (lines_ < count && timer.elapsed() < ProcessWaitMs) {
            // The file may not be there yet, so a failed open is tried again after a short sleep
            // until the time is up. Once open it stays open for later calls.
            if (!file_.isOpen() && !file_.open(QIODevice::ReadOnly)) {
                QThread::msleep(5);
                continue;
            }
            // file_ keeps its position, so readAll returns just what was appended since the last
            // read. Counting line ends means a line written halfway is not counted until its end
            // arrives.
            const QByteArray more = file_.readAll();
            lines_ += int(more.count('\n'));
            if (more.isEmpty())
                QThread::msleep(2);
        }
        return lines_ >= count;
    }

private:
    QFile file_;
    // A running total over the life of the object, matching the read position kept in file_.
    // Resetting one without the other would break the count.
    int lines_ = 0;
};

// Picks the JSON lines out of a peer's standard output; a hex dump's lines and the empty piece
// after the last line end do not start with '{'. A broken object is still appended, as an empty
// one, so it shows up in the caller's count and field checks and is not silently dropped.
QList<QJsonObject> JsonLines(const QByteArray& out) {
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith('{'))
            objects.append(QJsonDocument::fromJson(line).object());
    }
    return objects;
}

// Waits (bounded) until a running child's standard error, read on into
// `err`, holds `text`.
bool WaitErr(testsupport::Child& child, QByteArray& err, const QByteArray& text) {
    // `err` is only ever added to, so a text that arrives split over two reads is still found, and
    // a caller can wait for a second text in the same buffer. A text already seen makes the wait
    // return at once.
    QElapsedTimer timer;
    timer.start();
    while (!err.contains(text) && timer.elapsed() < ProcessWaitMs) {
        // The short slice bounds how long each round sleeps, so standard error is looked at again
        // soon even when this wait reports nothing.
        child.Process().waitForReadyRead(50);
        err += child.Process().readAllStandardError();
    }
    return err.contains(text);
}

// The texts of the frames in a stream's bytes, or of one datagram, in order.
QStringList FrameTexts(const QByteArray& bytes) {
    QStringList texts;
    constexpr auto Whole = qsizetype(wirelet::FrameSize);
    // Steps by whole frames. mid() gives a shorter piece at the end, which Decode takes as a short
    // block; empty input gives an empty list, so an answer that never came appears as a mismatch
    // of lists rather than a crash.
    for (qsizetype at = 0; at < bytes.size(); at += Whole) {
        const QByteArray one = bytes.mid(at, Whole);
        texts.append(QString::fromStdString(
            DataFrame::Decode(reinterpret_cast<const std::uint8_t*>(one.constData()),
                              std::size_t(one.size()))
                .Text()));
    }
    return texts;
}

// Dropping empty parts removes the piece after the last line end, so "a\nb\n" gives two lines.
// Blank lines in the middle vanish as well; a test that cares about those must look at the bytes.
QStringList Lines(const QByteArray& text) {
    return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
}

// Every line matches its pattern, whole, and there are as many of each.
bool LinesMatch(const QStringList& lines, const QStringList& patterns, QString* why) {
    // The counts are compared first because the loop below indexes both lists by the line number.
    // The message holds the full output, since with a line too many or too few the position alone
    // says little.
    if (lines.size() != patterns.size()) {
        *why = QString("%1 lines, %2 expected:\n%3")
                   .arg(lines.size())
                   .arg(patterns.size())
                   .arg(lines.join('\n'));
        return false;
    }
    for (int i = 0; i < lines.size(); ++i) {
        // anchoredPattern makes the pattern cover the whole line, so text before or after what was
        // expected is a failure and not a lucky partial match.
        const QRegularExpression pattern(QRegularExpression::anchoredPattern(patterns[i]));
        if (!pattern.match(lines[i]).hasMatch()) {
            *why =
                "line " + QString::number(i) + ": '" + lines[i] + "' is not /" + patterns[i] + "/";
            return false;
        }
    }
    return true;
}

// User plus system CPU time of a running process, in seconds.
double CpuSeconds(qint64 pid) {
    // A negative result means the process is gone. The caller must check for it before subtracting
    // two readings.
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QByteArray text = stat.readAll();
    // Searches for the last ')' because the command name may hold that character itself. Two more
    // characters skip the ") " and leave the state as field 0, which is field 3 of the whole line;
    // hence the shift by 3 in the indices.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(::sysconf(_SC_CLK_TCK));
}

// Waits (bounded) until a running process has its own handlers of SIGINT and
// SIGTERM: from then on they end it as it chooses, not the default way.
bool WaitStopSignalsCaught(qint64 pid) {
    // SigCgt is a bit mask in hex where signal n is bit n - 1. SIGINT is 2 and SIGTERM 15, so the
    // mask is 0x4002, and both bits must be set: a process caught between installing the two
    // handlers does not count yet.
    const quint64 both = (quint64(1) << (SIGINT - 1)) | (quint64(1) << (SIGTERM - 1));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ProcessWaitMs) {
        // Opened anew each round, since /proc writes the text at reading time. If it cannot be
        // opened the process has gone, and waiting on would be pointless.
        QFile status(QString("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigCgt:") &&
                (line.mid(7).trimmed().toULongLong(nullptr, 16) & both) == both)
                return true;
        }
        QThread::msleep(5);
    }
    return false;
}

// The address space, in KiB, of a peer that holds no block yet: one blocked
// reading a --raw block from its standard input (read(0, ...) in
// /proc/PID/syscall). -1 if it never got there.
qint64 IdlePeerAddressSpaceKb() {
    QProcess peer;
    // QProcess keeps the child's standard input open and nothing is written to it, so the peer
    // stays blocked in its read of the --raw block. That gives a steady moment at which to
    // measure.
    peer.start(PeerPath(), {"tcp-connect", "127.0.0.1", "9", "--raw", "-"});
    if (!peer.waitForStarted(ProcessWaitMs))
        return -1;
    const qint64 pid = peer.processId();
    qint64 kb = -1;
    QElapsedTimer timer;
    timer.start();
    while (kb < 0 && timer.elapsed() < ProcessWaitMs) {
        QFile syscall(QString("/proc/%1/syscall").arg(pid));
        // The line starts with the system call's number and then its arguments. On x86-64 read is
        // number 0 and descriptor 0 is standard input, hence "0 0x0 ". Elsewhere the prefix does
        // not match a read, the wait runs out and -1 comes back.
        if (syscall.open(QIODevice::ReadOnly) && syscall.readAll().startsWith("0 0x0 ")) {
            QFile status(QString("/proc/%1/status").arg(pid));
            if (status.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : status.readAll().split('\n')) {
                    // The line reads like "VmSize:    12345 kB"; cutting the 7-character label,
                    // trimming and taking the first word leaves the number of KiB.
                    if (line.startsWith("VmSize:"))
                        kb = line.mid(7).trimmed().split(' ').value(0).toLongLong();
                }
            }
        }
        QThread::msleep(5);
    }
    // The peer would go on waiting for its input, so it is killed, then waited for, so that no
    // running child is left when the QProcess is destroyed.
    peer.kill();
    peer.waitForFinished(ProcessWaitMs);
    return kb;
}

// A shell line that runs the peer (its arguments after the line) with the
// address space held to `limitKb` (no limit at 0), standard input from `input`
// (a shell command whose output is piped in; none when empty).
QStringList ShellRunningPeer(qint64 limitKb, const QString& input, const QStringList& arguments) {
    // ulimit -v counts in KiB and holds for the shell and whatever it starts, so exec hands the
    // limit on to the peer. With a pipe the input command runs under the same limit.
    QString line = limitKb > 0 ? QString("ulimit -v %1; ").arg(limitKb) : QString();
    line += input.isEmpty() ? QString("exec \"$0\" \"$@\"") : input + " | exec \"$0\" \"$@\"";
    // The first argument after the line becomes $0 and the rest become "$@". The path and
    // arguments so reach the peer unchanged by the shell, whatever spaces they hold; only `input`
    // is shell text and must be quoted by the caller.
    return QStringList{"-c", line, PeerPath()} + arguments;
}

// The byte at `offset` of the --raw file of rawStreamsInPieces: zero but for
// a few marks, at the start, around the first piece's end, and at the end.
char RawMark(qint64 offset, qint64 size) {
    // The marks get the values 1 to 5, so each is told from the zeros and from the others. 65535
    // and 65536 sit on both sides of a 64 KiB border: a byte lost, doubled or moved there shifts a
    // mark. The size must be above 131073 for the five offsets to differ.
    const qint64 marks[] = {0, 65535, 65536, 131072, size - 1};
    for (int i = 0; i < 5; ++i) {
        if (offset == marks[i])
            return char(i + 1);
    }
    return 0;
}

// A TCP server of the test's own that a client peer connects to. It keeps
// `keeps` connections and turns any beyond them away at once (closes it, as
// a server with no slot left does). A kept connection is read until `frames`
// frames came, then ended as `end` says: "reset", "close" (orderly), "reply"
// (one frame back, then close), "drain" (read on until the peer closes), or
// "stall" (never read; reset after 300 ms).
struct ServerPlan {
    // How many of the accepted connections are kept; the ones after that are closed on arrival. It
    // is compared with the number accepted so far, so the first to come are the ones that stay.
    int keeps = 1;
    // Whole frames of 124 bytes to read before the end. "drain" and "stall" do not look at it, and
    // the rows that use those pass 0.
    int frames = 0;
    QString end;
};

// Runs in the test's own thread until `clients` connections were accepted (those turned away
// included) and the kept ones are all closed again, or until the time is up. The peer must already
// be running in the background, or nothing would ever connect.
void Serve(Socket& listener, const ServerPlan& plan, int clients) {
    struct Connection {
        wirelet::UniqueFd fd;
        qsizetype got = 0;
        QElapsedTimer since;
    };
    // Ended connections stay in the vector with an empty descriptor; nothing is erased. That is
    // why the loops below test c.fd before they use an entry.
    std::vector<Connection> kept;
    int accepted = 0;
    auto end = [&plan](Connection& c) {
        // SO_LINGER switched on with a time of zero makes the close that follows send a reset
        // instead of an orderly end. It has to be set before Reset closes the descriptor.
        if (plan.end == "reset") {
            const linger abort{1, 0};
            ::setsockopt(c.fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (plan.end == "reply") {
            const std::string frame = Bytes(DataFrame::Build("reply", 0));
            ::send(c.fd.Get(), frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        // Common to each way of ending: "close" is this line alone, "reset" and "reply" only
        // prepare for it.
        c.fd.Reset();
    };
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ProcessWaitMs) {
        std::vector<pollfd> fds;
        // Rebuilt each round from what is still open. Once the expected number was accepted the
        // listener is left out, so it cannot wake the loop any more.
        if (accepted < clients)
            fds.push_back({listener.fd.Get(), POLLIN, 0});
        for (const Connection& c : kept) {
            // A stalled connection is never put in the set and so never read. Its frames pile up
            // unread until the time limit below ends it.
            if (c.fd && plan.end != "stall")
                fds.push_back({c.fd.Get(), POLLIN, 0});
        }
        const bool open =
            std::any_of(kept.begin(), kept.end(), [](const Connection& c) { return bool(c.fd); });
        // Both conditions are needed: with nothing accepted yet there is no open connection
        // either, and returning then would leave the clients unserved.
        if (accepted == clients && !open)
            return;
        ::poll(fds.data(), fds.size(), 10);
        for (const pollfd& p : fds) {
            if (p.revents == 0)
                continue;
            // The listener, when present, is the first entry, so an accept is handled before any
            // connection of this round is closed.
            if (p.fd == listener.fd.Get()) {
                wirelet::UniqueFd fd(::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (!fd)
                    continue;
                // Counts also the connections it turns away. With keeps 3 and five clients, the
                // first three are kept and the fourth and fifth are closed here, after which
                // accepted is 5 and the listener is done.
                if (++accepted > plan.keeps)
                    continue; // turned away: closed as it goes out of scope
                kept.push_back({std::move(fd), 0, {}});
                // The time runs from the accept, so the 300 ms of "stall" are each connection's
                // own.
                kept.back().since.start();
                continue;
            }
            // Looked up by descriptor because an accept in this same round may have grown the
            // vector and moved its entries; a pointer remembered from before the poll could be
            // stale.
            auto c = std::find_if(kept.begin(), kept.end(),
                                  [&p](const Connection& k) { return k.fd.Get() == p.fd; });
            char buffer[4096];
            // Never asks for more than the frames planned, so with 3 frames at most 372 bytes are
            // taken and anything sent beyond them stays unread when the connection ends. It cannot
            // reach 0 here, because a connection that has its full count was already ended.
            const qsizetype left = plan.end == "drain" ? qsizetype(sizeof buffer)
                                                       : qsizetype(plan.frames) * 124 - c->got;
            const ssize_t n =
                ::recv(c->fd.Get(), buffer, std::min<qsizetype>(left, sizeof buffer), 0);
            // Zero is the peer's orderly close, a negative value an error; both finish the
            // connection. For "drain" this is the only way out.
            if (n <= 0) {
                c->fd.Reset();
                continue;
            }
            c->got += n;
            if (plan.end != "drain" && c->got >= qsizetype(plan.frames) * 124)
                end(*c);
        }
        for (Connection& c : kept) {
            if (c.fd && plan.end == "stall" && c.since.elapsed() >= 300)
                end(c);
        }
    }
}

} // namespace

// The slots up to recordingReadsBack call the peer's code directly in this process; those after it
// start the real binary and talk to it over loopback, the last group with a rules file. A slot
// with a `_data` partner runs once per row, and QFETCH picks up the row's columns by name.
class TestPeer : public QObject {
    Q_OBJECT

private slots:
    void formatsBlockAsWindowShowsIt_data();
    void formatsBlockAsWindowShowsIt();
    void hexDumpLinesUpAsXxd_data();
    void hexDumpLinesUpAsXxd();
    void marksWhatTerminalWouldObey_data();
    void marksWhatTerminalWouldObey();
    void outputFollowsTheLocale_data();
    void outputFollowsTheLocale();
    void jsonKeepsEveryField();
    void statsCountRepeatsAndGaps_data();
    void statsCountRepeatsAndGaps();
    void recordingReadsBack_data();
    void recordingReadsBack();

    void udpSendProducesFramesTheFrameCodeDecodes();
    void udpListenShowsFramesBuiltByTheFrameCode();
    void tcpListenReassemblesAnySegmentation();
    void rawSendsBlocksAsGiven();
    void peerTalksToItself_data();
    void peerTalksToItself();
    void rateSpacesFramesOut();
    void optionsShapeWhatIsSentAndShown_data();
    void optionsShapeWhatIsSentAndShown();
    void replayDeliversARecordingByteForByte();
    void replayKeepsTheRecordedTiming_data();
    void replayKeepsTheRecordedTiming();

    void errorsExitNonZero_data();
    void errorsExitNonZero();
    void refusedConnectionFails();
    void clientFailsWhenItsConnectionEndsEarly_data();
    void clientFailsWhenItsConnectionEndsEarly();
    void tcpListenerTellsEachConnection();
    void helpReadmeAndVersionAgree();
    void reportSignalPrintsTheCountsAndGoesOn();
    void stopSignalExits130_data();
    void stopSignalExits130();
    void blockedWriteEndsByInterruptOrTimeout_data();
    void blockedWriteEndsByInterruptOrTimeout();
    void connectionThatDoesNotReadStallsNoOther();
    void listenerOutOfDescriptorsWaitsIdle();
    void quietListenerTellsItsPort_data();
    void quietListenerTellsItsPort();
    void rawStreamsInPieces_data();
    void rawStreamsInPieces();
    void outOfMemoryExits1();

    void checkPrintsTheRulesAsUnderstood();
    void rulesAnswerInOrderWhateverTheirDelays_data();
    void rulesAnswerInOrderWhateverTheirDelays();
    void rulesGreetAndBeat_data();
    void rulesGreetAndBeat();
    void ruleEndsTheConnection_data();
    void ruleEndsTheConnection();
    void repliesToAClosedConnectionAreDropped();
    void hangupReloadsTheRules();

private:
    // A file of the test's own, written now; its path.
    QString File(const QString& name, const QByteArray& content);
    // One directory for the whole run, removed with the object. A second File call with the same
    // name overwrites the first, which the reload test relies on; other tests should pick names of
    // their own.
    QTemporaryDir files_;
};

// Called from `_data` functions as well as from tests, and it returns a value, so QVERIFY (which
// returns from a void function) is no use here and a failed write ends the program. WriteOnly
// truncates, so a shorter new content leaves nothing of the old.
QString TestPeer::File(const QString& name, const QByteArray& content) {
    QFile file(files_.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    return file.fileName();
}

void TestPeer::formatsBlockAsWindowShowsIt_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("text");

    // Build gives an empty text the content "123", which is why this frame shows that and not an
    // empty text.
    QTest::newRow("empty text sends 123") << Block(DataFrame::Build("", 0)) << "02 0 03 123";
    QTest::newRow("index wraps at 16 bits")
        << Block(DataFrame::Build("hello", 65537)) << "02 1 03 hello";
    // Bytes 01 02 of the Index with the low byte first are 0x0201, that is 513. The block ends
    // after its header, so the text is empty and the line ends in a space.
    QTest::newRow("index is little-endian") << QByteArray("\x02\x01\x02\x03", 4) << "02 513 03 ";
    // A block shorter than the header: the fields that did not arrive read as 0, so Index shows 0
    // and Command 00.
    QTest::newRow("one byte holding 7") << QByteArray("\x07", 1) << "07 0 00 ";
    QTest::newRow("three-digit opcode") << QByteArray("\xc8", 1) << "200 0 00 ";
    QTest::newRow("control bytes and backslash escaped")
        << Block(DataFrame::Build("a\nb\\c\x7f", 5)) << "02 5 03 a\\x0ab\\\\c\\x7f";
    QTest::newRow("120 text bytes without zero")
        << Block(DataFrame::Build(std::string(130, 'x'), 9)) << "02 9 03 " + QString(120, 'x');
    QTest::newRow("UTF-8 text passes unchanged")
        << Block(DataFrame::Build("收到", 1)) << "02 1 03 收到";
}

// Feeds one Reception through the text form and checks what each option adds or takes away.
// `r.bytes` is only a view of `block`, which must stay unchanged as long as `r` is used.
void TestPeer::formatsBlockAsWindowShowsIt() {
    QFETCH(QByteArray, block);
    QFETCH(QString, text);

    peer::Reception r;
    r.from = Loopback(4000);
    r.bytes = std::string_view(block.constData(), static_cast<std::size_t>(block.size()));
    r.size = r.bytes.size();
    // The braces given as an OutputForm are, in order, JSON, hex dump, quiet and, as used further
    // down, ASCII only. An empty pair is the plain line.
    auto shown = [&](peer::OutputForm form) {
        return QString::fromStdString(peer::FormatReception(form, r));
    };
    // Connection 0 stands for a block that belongs to no connection, as over UDP, and shows no
    // '#'. Further down connection 3 adds "#3" after the port and changes nothing else.
    QCOMPARE(shown({}), "127.0.0.1:4000 " + text + "\n");
    QCOMPARE(shown({false, false, true}), QString()); // --quiet: no line
    r.connection = 3;
    QCOMPARE(shown({}), "127.0.0.1:4000#3 " + text + "\n");
    // --hex: the same line, then the dump, with --quiet as well.
    const QString dump = QString::fromStdString(peer::HexDump(r.bytes));
    QCOMPARE(shown({false, true, false}), "127.0.0.1:4000#3 " + text + "\n" + dump);
    QCOMPARE(shown({false, true, true}), "127.0.0.1:4000#3 " + text + "\n" + dump);
}

void TestPeer::hexDumpLinesUpAsXxd_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("dump");

    QTest::newRow("nothing") << QByteArray() << "";
    QTest::newRow("an odd count of bytes")
        << QByteArray("\x02\x05\x00\x03hi3", 7)
        << "00000000: 0205 0003 6869 33                        ....hi3\n";
    QTest::newRow("one full line and one byte")
        << QByteArray("0123456789abcdef\x7f", 17)
        << "00000000: 3031 3233 3435 3637 3839 6162 6364 6566  0123456789abcdef\n"
           "00000010: 7f                                       .\n";
    // Index 258 is 0x0102, so its bytes on the wire are 02 01 and the dump starts "0202 0103". The
    // text of an empty frame gives 31 32 33.
    QByteArray frame = Block(DataFrame::Build("", 258));
    // The very last byte is made visible, so a dump that stops one byte short would show.
    frame[123] = '~';
    QString frameDump = "00000000: 0202 0103 3132 3300 0000 0000 0000 0000  ....123.........\n";
    // Rows 1 to 6 are all zero at offsets 0x10 to 0x60. With the first and the last row that makes
    // 8: 124 bytes are 7 rows of 16 and one of 12.
    for (int row = 1; row < 7; ++row)
        frameDump += QString("%1: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n")
                         .arg(row * 16, 8, 16, QChar('0'));
    frameDump += "00000070: 0000 0000 0000 0000 0000 007e            ...........~\n";
    QTest::newRow("a frame: 8 lines, the last of 12 bytes") << frame << frameDump;
}

void TestPeer::hexDumpLinesUpAsXxd() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, dump);
    const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    QCOMPARE(QString::fromStdString(peer::HexDump(view)), dump);
}

// Nothing a terminal would act on: well-formed UTF-8 without C0 (but the line's
// end), DEL or C1 characters.
bool TerminalSafe(const std::string& out) {
    // Bytes that are not well-formed UTF-8 decode to a replacement character, so turning the
    // result back gives other bytes and the comparison below fails. A U+FFFD that was really in
    // the text comes back the same and passes.
    const QString decoded = QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
    if (decoded.toStdString() != out)
        return false;
    for (QChar c : decoded) {
        const char16_t u = c.unicode();
        // The range from 0x7F up to 0x9F covers DEL and the C1 characters in one test. Of the
        // characters below 0x20 only the line end is let through.
        if ((u < 0x20 && u != '\n') || (u >= 0x7F && u < 0xA0))
            return false;
    }
    return true;
}

// The cast matters where char is signed: byte 0x80 would then be negative and count as smaller
// than 0x80.
bool Ascii(std::string_view out) {
    return std::all_of(out.begin(), out.end(),
                       [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
}

// The mark for one byte, in lower case and padded to two digits: 7 gives \x07 and 0x9B gives \x9b.
QByteArray Mark(unsigned byte) {
    return QByteArray("\\x") + QByteArray::number(byte, 16).rightJustified(2, '0');
}

// Three columns per row: the bytes sent, the same text in the plain line, and the value a JSON
// reader gets. Each content has at least 3 bytes, so nothing of Build's "123" filling shows up in
// the expected texts.
void TestPeer::marksWhatTerminalWouldObey_data() {
    QTest::addColumn<QByteArray>("content"); // the frame's text bytes
    QTest::addColumn<QByteArray>("line");    // TEXT as the line shows it
    QTest::addColumn<QString>("json");       // `text` as a JSON reader gets it

    // One row for each possible byte value, set between 'a' and 'b' so that both neighbours can be
    // seen to survive. Unless a branch below changes them, the byte is expected to pass as it is.
    for (unsigned byte = 0; byte < 0x100; ++byte) {
        const QByteArray content = "a" + QByteArray(1, static_cast<char>(byte)) + "b";
        QByteArray line = content;
        QString json = QString("a") + QChar(byte) + "b";
        if (byte == 0) {
            line = "a"; // a zero byte ends the text
            json = "a";
        } else if (byte == '\\') {
            line = "a\\\\b";
        } else if (byte < 0x20 || byte == 0x7F || byte >= 0x80) {
            line = "a" + Mark(byte) + "b";
            // A byte that is not part of a character becomes the lone surrogate U+DC00 plus its
            // value, for example 0x9B gives U+DC9B. No well-formed UTF-8 decodes to that, so a
            // reader can tell it from a real character and get the byte back.
            if (byte >= 0x80) // alone, never well-formed UTF-8
                json = QString("a") + QChar(0xDC00 + byte) + "b";
        }
        QTest::addRow("byte 0x%02x", byte) << content << line << json;
    }
    // The C1 characters, properly encoded: U+0085 is the bytes C2 85. The line marks both bytes
    // one by one, the second being equal to the code itself, while JSON keeps the character, since
    // a reader's value is no danger to a terminal.
    for (unsigned code = 0x80; code < 0xA0; ++code) {
        const QByteArray encoded = QString(QChar(code)).toUtf8();
        QTest::addRow("U+%04X", code)
            << "a" + encoded + "b"
            << "a\\xc2" + Mark(code) + "b" << QString("a") + QChar(code) + "b";
    }
    // The expected JSON text for a run of stray bytes: one lone surrogate per byte, in order. The
    // cast keeps a signed char from being added as a negative number.
    const auto surrogates = [](const QByteArray& bytes) {
        QString out;
        for (char byte : bytes)
            out += QChar(0xDC00 + static_cast<unsigned char>(byte));
        return out;
    };
    // Sequences that resemble UTF-8 but are not well formed. Each byte must be marked on its own,
    // with no byte swallowed and the 'b' that follows left intact.
    const QByteArray lookalikes[] = {
        "\xc0\x80",         // overlong zero
        "\xe0\x80\xaf",     // overlong slash
        "\xed\xa0\x80",     // a surrogate
        "\xf4\x90\x80\x80", // past U+10FFFF
        "\xe2\x82",         // cut short
        "\xf8\x88\x80\x80\x80",
    };
    for (const QByteArray& bytes : lookalikes) {
        QByteArray line;
        for (char byte : bytes)
            line += Mark(static_cast<unsigned char>(byte));
        QTest::addRow("stray %s", bytes.toHex().constData()) << "a" + bytes + "b"
                                                             << "a" + line + "b"
                                                             << "a" + surrogates(bytes) + "b";
    }
    // Here the unfinished character is followed by the frame's zero padding instead of another
    // letter, so the decoder must stop at the end of the text and not read on past it.
    QTest::newRow("cut short by the text's end")
        << QByteArray("ab\xe2\x82") << QByteArray("ab\\xe2\\x82") << "ab" + surrogates("\xe2\x82");
    // Only 0x85 is stray; C2 A0 right after it is a whole character. The decoder must start afresh
    // one byte further on instead of rejecting all three.
    QTest::newRow("a stray byte before a character")
        << QByteArray("\x85\xc2\xa0") << QByteArray("\\x85\xc2\xa0")
        << QChar(0xDC85) + QString(QChar(0xA0));
    QTest::newRow("characters of 2, 3 and 4 bytes pass")
        << QByteArray("\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80")
        << QByteArray("\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80")
        << QString::fromUtf8("\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80");
    QTest::newRow("a sent U+FFFD is not a mark")
        << QByteArray("\xef\xbf\xbd") << QByteArray("\xef\xbf\xbd") << QString(QChar(0xFFFD));
    // A sender may write the characters of a mark itself. Its backslashes are doubled, so the text
    // \x85 shows as \\x85 and cannot be taken for a marked byte. In JSON, after parsing, it is the
    // plain text again.
    QTest::newRow("a sent mark is not a mark")
        << QByteArray("\\x85\\u0085") << QByteArray("\\\\x85\\\\u0085") << QString("\\x85\\u0085");
}

// Each row goes through the plain line, the dump and JSON, and then through the ASCII-only
// variants of the line and JSON. The ASCII expectations are worked out from the same row, so no
// further columns are needed.
void TestPeer::marksWhatTerminalWouldObey() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, line);
    QFETCH(QString, json);

    // `r.bytes` looks into this string, so it has to live until the last FormatReception below.
    const std::string block = Bytes(DataFrame::Build(content.toStdString(), 1));
    peer::Reception r;
    r.from = Loopback(4000);
    r.bytes = block;
    r.size = block.size();
    const std::string shown = peer::FormatReception({}, r);
    QCOMPARE(QByteArray::fromStdString(shown), "127.0.0.1:4000 02 1 03 " + line + "\n");
    QVERIFY(TerminalSafe(shown));
    QCOMPARE(peer::FormatReception({false, true, false}, r), shown + peer::HexDump(block));
    QVERIFY(TerminalSafe(peer::HexDump(block)));

    const std::string object = peer::FormatReception({true, false, false}, r);
    QVERIFY2(TerminalSafe(object), object.c_str());
    QJsonParseError error{};
    // Parsing with an error object tells a malformed line from one that merely holds a wrong text;
    // without it both would give an empty value.
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromStdString(object), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.object()["text"].toString(), json);
    // Up to the zero byte that ends the text, exactly.
    QCOMPARE(document.object()["text_hex"].toString(), QByteArray(content.constData()).toHex());

    // Where the output is ASCII only, a terminal takes each byte for a character:
    // the same line with every byte >= 0x80 marked, and the same JSON value.
    QByteArray asciiLine;
    // The marks already in `line` are ASCII and stay. Only characters that passed whole are taken
    // apart, so the bytes C2 A0 turn into \xc2\xa0.
    for (char byte : line) {
        const auto value = static_cast<unsigned char>(byte);
        asciiLine += value >= 0x80 ? Mark(value) : QByteArray(1, byte);
    }
    const std::string asciiShown = peer::FormatReception({false, false, false, true}, r);
    QCOMPARE(QByteArray::fromStdString(asciiShown), "127.0.0.1:4000 02 1 03 " + asciiLine + "\n");
    const std::string asciiObject = peer::FormatReception({true, false, false, true}, r);
    QVERIFY2(Ascii(asciiObject), asciiObject.c_str());
    // The objects are compared after parsing: the ASCII form writes escapes where the other has
    // the characters, yet each field must have the same value.
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(asciiObject)).object(),
             document.object());
}

void TestPeer::outputFollowsTheLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("options");

    // Two locales times three output forms. Neither locale depends on a language being installed
    // for the peer's messages, and they differ in just the encoding that matters here.
    for (const char* locale : {"C", "C.UTF-8"}) {
        QTest::addRow("%s, line", locale) << QString(locale) << QStringList{};
        QTest::addRow("%s, --hex", locale) << QString(locale) << QStringList{"--hex"};
        QTest::addRow("%s, --json", locale) << QString(locale) << QStringList{"--json"};
    }
}

// The real peer decides from its environment's locale: in one that is not
// UTF-8 it writes ASCII bytes only, in a UTF-8 one characters pass as they are.
void TestPeer::outputFollowsTheLocale() {
    QFETCH(QString, locale);
    QFETCH(QStringList, options);
    const bool ascii = locale == "C";
    const bool json = options.contains("--json");

    struct Sent {
        // What is sent, then how the line and the JSON source show it under each locale. The JSON
        // columns are the text inside the quotes, escapes unparsed, because the test looks at the
        // raw output first.
        QByteArray text, utf8Line, asciiLine, utf8Json, asciiJson;
    };
    const Sent sent[] = {
        // "ě": its second byte, 9B, is CSI to a terminal that reads bytes.
        {"\xc4\x9b", "\xc4\x9b", "\\xc4\\x9b", "\xc4\x9b", "\\u011b"},
        {"\xc2\x9b", "\\xc2\\x9b", "\\xc2\\x9b", "\\u009b", "\\u009b"}, // U+009B, CSI itself
        {"\x9b", "\\x9b", "\\x9b", "\\udc9b", "\\udc9b"},               // a stray byte
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\\xf0\\x9f\\x98\\x80", "\xf0\x9f\x98\x80",
         "\\ud83d\\ude00"}, // beyond U+FFFF: a surrogate pair
    };
    // Taken from the table, so a row added to `sent` also raises the number the listener waits
    // for.
    const int count = int(std::size(sent));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LC_ALL overrides LANG and the other LC_ variables, so what the test's own environment sets
    // for them does not matter.
    environment.insert("LC_ALL", locale);
    Background listener(QStringList{"udp-listen", "127.0.0.1", "0", "--expect",
                                    QString::number(count), "--timeout", "10"} +
                            options,
                        {}, {}, {}, environment);
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);
    Socket sender(SOCK_DGRAM);
    // The sender's port is remembered because the plain lines begin with it, which lets each be
    // compared whole instead of by pattern.
    const std::uint16_t senderPort = sender.BindLoopback();
    QVERIFY(sender.Connect(port));
    for (int i = 0; i < count; ++i) {
        // Bracketed: a text of 3 bytes or more leaves nothing of the "123" fill.
        const std::string block =
            Bytes(DataFrame::Build("[" + sent[i].text.toStdString() + "]", i));
        QCOMPARE(::send(sender.fd.Get(), block.data(), block.size(), 0), ssize_t(block.size()));
    }
    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    if (ascii)
        QVERIFY2(Ascii(result.out.toStdString()), result.out.constData());

    QList<QByteArray> lines; // the frames' lines, without a --hex dump
    // With --hex each frame's line is followed by dump lines, which begin with an offset and so
    // match neither prefix. What is left must be one line per frame sent.
    for (const QByteArray& line : result.out.split('\n')) {
        if (line.startsWith(json ? "{" : "127.0.0.1:"))
            lines.append(line);
    }
    QCOMPARE(lines.size(), count);
    for (int i = 0; i < count; ++i) {
        const Sent& s = sent[i];
        if (json) {
            QVERIFY2(lines[i].contains("\"text\":\"[" + (ascii ? s.asciiJson : s.utf8Json) + "]\""),
                     lines[i].constData());
            // The value a reader gets does not depend on the locale.
            const QJsonValue value = QJsonDocument::fromJson(lines[i]).object()["text"];
            // The expected value is made by parsing too: the UTF-8 JSON text is wrapped in
            // brackets and quotes as the one string of an array. Both sides thus have gone through
            // the same reader.
            QCOMPARE(value, QJsonDocument::fromJson("[\"[" + s.utf8Json + "]\"]").array().at(0));
        } else {
            QCOMPARE(lines[i], QString("127.0.0.1:%1 02 %2 03 [").arg(senderPort).arg(i).toUtf8() +
                                   (ascii ? s.asciiLine : s.utf8Line) + "]");
        }
    }
}

void TestPeer::jsonKeepsEveryField() {
    // Text with a byte that is not UTF-8: a lone surrogate in text, exact in text_hex.
    const std::string block = Bytes(DataFrame::Build("ok\xff", 258));
    peer::Reception r;
    r.from = Loopback(5);
    r.connection = 2;
    r.bytes = block;
    // Deliberately not the length of the block, which is 124: `size` has to come from this field,
    // as for a datagram longer than a frame.
    r.size = 300;
    // 2001-09-09T01:46:40.000042Z, 1.5 s after the start
    r.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1000000000000042LL));
    r.elapsed = std::chrono::microseconds(1500000);
    const std::string out = peer::FormatReception({true, false, false}, r);
    // The first line end is also the last character, so the object takes exactly one line. Readers
    // that work line by line depend on this.
    QCOMPARE(out.find('\n'), out.size() - 1); // one line
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
    QCOMPARE(object["from"].toString(), "127.0.0.1:5");
    QCOMPARE(object["conn"].toInt(), 2);
    QCOMPARE(object["size"].toInt(), 300);
    QCOMPARE(object["opcode"].toInt(), 2);
    QCOMPARE(object["index"].toInt(), 258);
    QCOMPARE(object["command"].toInt(), 3);
    QCOMPARE(object["text"].toString(), QString("ok") + QChar(0xDCFF));
    QCOMPARE(object["text_hex"].toString(), "6f6bff");
    QCOMPARE(object["bytes_hex"].toString(), QByteArray::fromStdString(block).toHex());
    QCOMPARE(object["time"].toString(), "2001-09-09T01:46:40.000042Z");
    QCOMPARE(object["elapsed"].toDouble(), 1.5);
    // The ten fields above and text or its hex companion add up to 11 keys. A key added to the
    // format fails here, so that it gets a check of its own.
    QCOMPARE(object.size(), 11);
    // Quiet or not, a JSON line is what was asked for; --hex adds the dump.
    QCOMPARE(peer::FormatReception({true, false, true}, r), out);
    QCOMPARE(peer::FormatReception({true, true, true}, r), out + peer::HexDump(block));
}

void TestPeer::statsCountRepeatsAndGaps_data() {
    QTest::addColumn<QList<int>>("indices"); // -1: a block too short for an Index
    QTest::addColumn<int>("repeats");
    QTest::addColumn<int>("gaps");

    QTest::newRow("in order") << QList<int>{4, 5, 6} << 0 << 0;
    // After 65535 comes 0, since the Index has 16 bits; the step is compared modulo 65536 and
    // nothing is counted.
    QTest::newRow("wrapping at 65536 is in order") << QList<int>{65534, 65535, 0, 1} << 0 << 0;
    QTest::newRow("a repeat, then on") << QList<int>{1, 1, 2} << 1 << 0;
    QTest::newRow("a frame missing") << QList<int>{1, 3, 4} << 0 << 1;
    // From 8 to 2 is neither the next Index nor the same one, so it is one gap. 2 to 3 is then in
    // order again: the count goes on from the new place.
    QTest::newRow("back to an earlier index") << QList<int>{7, 8, 2, 3} << 0 << 1;
    // A short block leaves the last Index as it was, so 1, short, 2 is still in order. It does
    // count as a frame and its bytes are added.
    QTest::newRow("short blocks count as neither") << QList<int>{1, -1, 2, -1, -1, 3} << 0 << 0;
    QTest::newRow("one frame") << QList<int>{9} << 0 << 0;
}

void TestPeer::statsCountRepeatsAndGaps() {
    QFETCH(QList<int>, indices);
    QFETCH(int, repeats);
    QFETCH(int, gaps);

    peer::Tally tally;
    // Summed from the real block sizes, as a short block adds 2 bytes and a frame 124.
    long long bytes = 0;
    for (int index : indices) {
        const std::string block =
            index < 0 ? std::string("\x02\x01", 2) : Bytes(DataFrame::Build("x", index));
        tally.Received("127.0.0.1:7#1", block, block.size());
        bytes += static_cast<long long>(block.size());
        // Another sender's frames run on their own count.
        tally.Received("127.0.0.1:8", Bytes(DataFrame::Build("y", 0)), wirelet::FrameSize);
    }
    const auto lines = tally.SenderLines();
    // The two senders are told apart by their name alone and listed in this order. The second one
    // always sends Index 0, so after its first frame each one is a repeat: n frames give n - 1
    // repeats and no gap.
    QCOMPARE(int(lines.size()), 2);
    QCOMPARE(QString::fromStdString(lines[0]),
             QString("from 127.0.0.1:7#1: %1 frames (%2 bytes), %3 index repeats, %4 index gaps")
                 .arg(indices.size())
                 .arg(bytes)
                 .arg(repeats)
                 .arg(gaps));
    QCOMPARE(QString::fromStdString(lines[1]),
             QString("from 127.0.0.1:8: %1 frames (%2 bytes), %3 index repeats, 0 index gaps")
                 .arg(indices.size())
                 .arg(indices.size() * 124)
                 .arg(indices.size() - 1));
    QCOMPARE(tally.ReceivedFrames(), 2LL * indices.size());
}

void TestPeer::recordingReadsBack_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("needTimes");
    QTest::addColumn<QList<QByteArray>>("blocks");
    QTest::addColumn<QList<double>>("elapsed");
    QTest::addColumn<QString>("error"); // empty: none

    // Two good lines shared by many rows: a block of 5 bytes at 0.25 s, and an empty block, which
    // is valid and must be kept as an empty datagram.
    const QByteArray a = R"({"bytes_hex":"0205000368","elapsed":0.25,"text":"h"})";
    const QByteArray b = R"({"bytes_hex":"","elapsed":1.000001})";
    // The rows give the file's content, whether times are required, and then either the blocks
    // with their times or the start of the error message. An error begins with the name "rec" and,
    // where one line is to blame, its number counted from 1.
    QTest::newRow("objects in file order")
        << a + "\n" + b + "\n"
        << true << QList<QByteArray>{QByteArray("\x02\x05\x00\x03h", 5), ""}
        << QList<double>{0.25, 1.000001} << "";
    QTest::newRow("a hex dump, blank lines and no last line end are skipped over")
        << a + "\n00000000: 0205 0003 68     ....h\n\n" + b << true
        << QList<QByteArray>{QByteArray("\x02\x05\x00\x03h", 5), ""}
        << QList<double>{0.25, 1.000001} << "";
    QTest::newRow("a frame a rules file sent is not replayed")
        << a + "\n" + R"({"sent":true,"to":"127.0.0.1:9","bytes_hex":"02","elapsed":0.5})" + "\n" +
               b + "\n"
        << true << QList<QByteArray>{QByteArray("\x02\x05\x00\x03h", 5), ""}
        << QList<double>{0.25, 1.000001} << "";
    // With needTimes false a missing "elapsed" is accepted, as for a replay that ignores the
    // timing. The same line is refused in the row "no elapsed, timing kept".
    QTest::newRow("uppercase hex") << QByteArray(R"({"bytes_hex":"FFfe"})") << false
                                   << QList<QByteArray>{"\xff\xfe"} << QList<double>{0} << "";
    QTest::newRow("a broken object")
        << a + "\n{\"bytes_hex\":\"02\"\n"
        << true << QList<QByteArray>{} << QList<double>{} << "rec:2: not a JSON object";
    QTest::newRow("no bytes_hex: a recording of an older peer")
        << QByteArray(R"({"text_hex":"68","elapsed":0})") << true << QList<QByteArray>{}
        << QList<double>{} << "rec:1: no bytes_hex";
    QTest::newRow("odd hex") << QByteArray(R"({"bytes_hex":"020","elapsed":0})") << true
                             << QList<QByteArray>{} << QList<double>{} << "rec:1: no bytes_hex";
    QTest::newRow("no elapsed, timing kept")
        << QByteArray(R"({"bytes_hex":"02"})") << true << QList<QByteArray>{} << QList<double>{}
        << "rec:1: no elapsed";
    QTest::newRow("negative elapsed")
        << QByteArray(R"({"bytes_hex":"02","elapsed":-1})") << true << QList<QByteArray>{}
        << QList<double>{} << "rec:1: no elapsed";
    // Faults: each of these once sent nothing, or waited for ever, and ended with 0.
    QTest::newRow("plain text: no recorded block")
        << QByteArray("hello\nworld\n") << true << QList<QByteArray>{} << QList<double>{}
        << "rec: no recorded block";
    QTest::newRow("empty: no recorded block") << QByteArray() << false << QList<QByteArray>{}
                                              << QList<double>{} << "rec: no recorded block";
    QTest::newRow("elapsed at the bound of --timeout")
        << QByteArray(R"({"bytes_hex":"02","elapsed":1e9})") << true << QList<QByteArray>{"\x02"}
        << QList<double>{1e9} << "";
    QTest::newRow("elapsed beyond the bound of --timeout")
        << a + "\n" + R"({"bytes_hex":"02","elapsed":1e300})" << true << QList<QByteArray>{}
        << QList<double>{} << "rec:2: elapsed 1e+300 is more than 1e9 seconds";
    // The key, quotes and braces take 16 characters, so the digits fill the line to exactly the
    // limit. At 262144 that is 262128 digits, or 131064 zero bytes in the block.
    const QByteArray longest =
        R"({"bytes_hex":")" + QByteArray(int(peer::MaxRecordingLine) - 16, '0') + R"("})";
    QTest::newRow("a line as long as a line may be")
        << longest << false << QList<QByteArray>{QByteArray((longest.size() - 16) / 2, '\0')}
        << QList<double>{0} << "";
    // One '0' in front makes the line one byte too long. The length must be what is reported, with
    // the right line number, though the line is not an object either.
    QTest::newRow("a line one byte longer, ended") << a + "\n0" + longest + "\n"
                                                   << true << QList<QByteArray>{} << QList<double>{}
                                                   << "rec:2: a line longer than 262144 bytes";
    QTest::newRow("a line one byte longer, not ended")
        << a + "\n\n{" + longest << true << QList<QByteArray>{} << QList<double>{}
        << "rec:3: a line longer than 262144 bytes";
}

void TestPeer::recordingReadsBack() {
    QFETCH(QByteArray, content);
    QFETCH(bool, needTimes);
    QFETCH(QList<QByteArray>, blocks);
    QFETCH(QList<double>, elapsed);
    QFETCH(QString, error);

    // Whole, and in pieces as a file is read (lines broken across them).
    for (const qsizetype piece : {qMax<qsizetype>(content.size(), 1), qsizetype(7)}) {
        // The error may come from Feed or from Finish, depending on the row and on how the content
        // is cut, so both are inside the try. The same message is expected either way.
        try {
            // A new reader for each way of cutting, since a reader carries the unfinished line and
            // the line number from one Feed to the next.
            peer::RecordingReader reader("rec", needTimes);
            for (qsizetype at = 0; at < content.size(); at += piece)
                reader.Feed(std::string_view(content.constData() + at,
                                             std::size_t(qMin(piece, content.size() - at))));
            const auto got = reader.Finish();
            // Getting this far means nothing was thrown, which is wrong for a row that names an
            // error.
            QVERIFY2(error.isEmpty(), "no failure came");
            QCOMPARE(int(got.size()), blocks.size());
            for (int i = 0; i < blocks.size(); ++i) {
                QCOMPARE(QByteArray::fromStdString(got[std::size_t(i)].bytes), blocks[i]);
                // Without needTimes the time is of no interest and is not compared.
                if (needTimes)
                    QCOMPARE(got[std::size_t(i)].elapsed, elapsed[i]);
            }
        } catch (const peer::Failure& failure) {
            QVERIFY2(!error.isEmpty(), failure.message.c_str());
            QCOMPARE(failure.status, int(peer::ExitUsage));
            // Compared by its start only, so the rows need not repeat the explanation that follows
            // the position and the cause.
            QVERIFY2(QString::fromStdString(failure.message).startsWith(error),
                     failure.message.c_str());
        }
    }
}

// The receiver is bound before the peer starts and read after it has ended; the three datagrams
// wait in the socket's buffer in between.
void TestPeer::udpSendProducesFramesTheFrameCodeDecodes() {
    Socket receiver(SOCK_DGRAM);
    const std::uint16_t port = receiver.BindLoopback();
    QVERIFY(port != 0);

    const Result result = RunPeer({"udp-send", "127.0.0.1", QString::number(port), "--count", "3",
                                   "--text", "héllo", "--index-from", "65535"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("sent 3 frames (372 bytes)"), result.err.constData());

    // Starting at 65535 the second frame wraps to 0, which shows the sender counting in 16 bits.
    const int expectedIndex[] = {65535, 0, 1};
    for (int expected : expectedIndex) {
        QVERIFY(receiver.Readable(ProcessWaitMs));
        // Larger than a frame, so a datagram that is too long is seen with its real size and fails
        // the check, instead of being cut to 124 bytes and passing.
        std::uint8_t buffer[2048];
        const ssize_t n = ::recv(receiver.fd.Get(), buffer, sizeof buffer, 0);
        QCOMPARE(n, ssize_t(wirelet::FrameSize));
        const DataFrame frame = DataFrame::Decode(buffer, static_cast<std::size_t>(n));
        QCOMPARE(frame.OpCode, wirelet::SentOpCode);
        QCOMPARE(frame.Command, wirelet::SentCommand);
        QCOMPARE(int(frame.Index), expected);
        QCOMPARE(frame.Text(), std::string("héllo"));
    }
    // No waiting: the peer has ended, so anything it sent over loopback is already here. A fourth
    // frame would make this fail.
    QVERIFY(!receiver.Readable(0));
}

// Blocks of quite different lengths go to the real listener, which must report each datagram as
// one frame, in the order sent. Its --expect of 5 ends the run, so the number of blocks here has
// to match.
void TestPeer::udpListenShowsFramesBuiltByTheFrameCode() {
    Background listener(
        {"udp-listen", "127.0.0.1", "0", "--json", "--expect", "5", "--timeout", "10"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);

    Socket sender(SOCK_DGRAM);
    const sockaddr_in to = Loopback(port);
    auto send = [&](const std::string& block) {
        ::sendto(sender.fd.Get(), block.data(), block.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    const std::string sent[] = {
        Bytes(DataFrame::Build("", 0)),
        Bytes(DataFrame::Build("全文", 513)),
        std::string("\x07", 1),
        std::string(),            // an empty datagram is one (empty) frame too
        std::string(300, '\x02'), // longer than a frame: decoded from its first 124 bytes
    };
    for (const std::string& block : sent)
        send(block);

    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    const auto objects = JsonLines(result.out);
    QCOMPARE(objects.size(), 5);
    struct Expected {
        int size, opcode, index, command;
        QString text;
    };
    // The last row comes from 300 bytes of value 2: Index 0x0202, Command 2 and a text of 120
    // characters, which is 124 less the 4 bytes of header. `size` still tells 300.
    const Expected expected[] = {
        {124, 2, 0, 3, "123"},
        {124, 2, 513, 3, "全文"},
        {1, 7, 0, 0, ""},
        {0, 0, 0, 0, ""},
        {300, 2, 0x0202, 2, QString(120, QChar(2))},
    };
    for (int i = 0; i < 5; ++i) {
        const QJsonObject& o = objects[i];
        QCOMPARE(o["size"].toInt(), expected[i].size);
        QCOMPARE(o["opcode"].toInt(), expected[i].opcode);
        QCOMPARE(o["index"].toInt(), expected[i].index);
        QCOMPARE(o["command"].toInt(), expected[i].command);
        QCOMPARE(o["text"].toString(), expected[i].text);
        QCOMPARE(o["conn"].toInt(), 0);
        QVERIFY(o["from"].toString().startsWith("127.0.0.1:"));
        // Every byte, so that a recording is complete.
        QCOMPARE(o["bytes_hex"].toString(), QByteArray::fromStdString(sent[i]).toHex());
    }
}

// TCP keeps no block borders, so the listener has to collect bytes until it has 124 and keep the
// rest for the next frame. What remains when the connection closes is shown as a short block.
void TestPeer::tcpListenReassemblesAnySegmentation() {
    Background listener({"tcp-listen", "127.0.0.1", "0", "--expect", "3", "--timeout", "10"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);

    Socket client(SOCK_STREAM);
    const sockaddr_in to = Loopback(port);
    QCOMPARE(::connect(client.fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string stream =
        Bytes(DataFrame::Build("first", 1)) + Bytes(DataFrame::Build("second", 2)) + "\x09rest";
    // One byte, then the rest of the first frame with most of the second, then
    // the end: no write lines up with a frame boundary.
    const std::size_t cuts[] = {1, 200, stream.size() - 201};
    std::size_t offset = 0;
    for (std::size_t size : cuts) {
        QCOMPARE(::send(client.fd.Get(), stream.data() + offset, size, MSG_NOSIGNAL),
                 ssize_t(size));
        offset += size;
        QTest::qWait(20); // lets each write arrive as a segment of its own
    }
    // The 5 bytes of "\x09rest" are not a full frame; only this close tells the listener that no
    // more will follow, and they come out as the third frame. Without it --expect 3 would not be
    // met.
    client.fd.Reset();

    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    static const QRegularExpression from("^127\\.0\\.0\\.1:[0-9]+#1 ");
    for (const QString& line : lines) {
        QVERIFY2(from.match(line).hasMatch(), qPrintable(line));
    }
    QVERIFY(lines[0].endsWith(" 02 1 03 first"));
    QVERIFY(lines[1].endsWith(" 02 2 03 second"));
    // "\x09rest": OpCode 9, Index "re" little-endian, Command "s", text "t"
    QVERIFY2(lines[2].endsWith(" 09 25970 115 t"), qPrintable(lines[2]));
}

void TestPeer::rawSendsBlocksAsGiven() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // An empty block, one longer than a frame and one shorter. None is padded, cut or skipped.
    const QByteArray blocks[] = {QByteArray(), QByteArray(200, 'L'), QByteArray("abc")};
    QStringList arguments{"udp-send", "127.0.0.1"};
    for (int i = 0; i < 3; ++i) {
        QFile file(dir.filePath(QString::number(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(blocks[i]);
        file.close();
        arguments << "--raw" << file.fileName();
    }
    arguments << "--raw"
              << "-"; // and one from stdin

    Socket receiver(SOCK_DGRAM);
    const std::uint16_t port = receiver.BindLoopback();
    QVERIFY(port != 0);
    // Puts the port right behind the host; it is known only now, while the --raw options were
    // collected above.
    arguments.insert(2, QString::number(port));
    // Two rounds over four blocks. Standard input can be read just once, so the peer must have
    // kept its content to send it again in the second round.
    const Result result = RunPeer(arguments << "--count"
                                            << "2",
                                  "from stdin");
    QCOMPARE(result.exitCode, 0);

    const QByteArray expected[] = {blocks[0], blocks[1], blocks[2], "from stdin"};
    for (int round = 0; round < 2; ++round) {
        for (const QByteArray& block : expected) {
            QVERIFY(receiver.Readable(ProcessWaitMs));
            char buffer[2048];
            const ssize_t n = ::recv(receiver.fd.Get(), buffer, sizeof buffer, 0);
            // The empty block arrives as a datagram of 0 bytes, so recv returning 0 is a valid
            // result here and not an end of stream.
            QCOMPARE(QByteArray(buffer, int(n)), block);
        }
    }
    QVERIFY(!receiver.Readable(0));
}

void TestPeer::peerTalksToItself_data() {
    QTest::addColumn<QString>("listenRole");
    QTest::addColumn<QString>("sendRole");
    QTest::addColumn<int>("clients");

    QTest::newRow("udp") << "udp-listen"
                         << "udp-send" << 1;
    QTest::newRow("tcp, one client") << "tcp-listen"
                                     << "tcp-connect" << 1;
    QTest::newRow("tcp, three clients at once") << "tcp-listen"
                                                << "tcp-connect" << 3;
}

// Both ends are the real program. The listener ends when it has the senders' frames, the sender
// when it has its replies, so each --expect must equal what the other side sends or a run would
// last until its --timeout.
void TestPeer::peerTalksToItself() {
    QFETCH(QString, listenRole);
    QFETCH(QString, sendRole);
    QFETCH(int, clients);

    // Each sender connection sends 2 frames; the listener replies with 1 frame
    // to each sender (UDP: to the first datagram's sender).
    const int toListener = 2 * clients;
    Background listener({listenRole, "127.0.0.1", "0", "--count", "1", "--text", "reply",
                         "--expect", QString::number(toListener), "--timeout", "10", "--json"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);

    QStringList sendArguments{sendRole,
                              "127.0.0.1",
                              QString::number(port),
                              "--count",
                              "2",
                              "--text",
                              "ping",
                              "--index-from",
                              "7",
                              "--expect",
                              QString::number(clients),
                              "--timeout",
                              "10"};
    // --clients is refused for udp-send, so it is given only where there is more than one.
    if (clients > 1)
        sendArguments << "--clients" << QString::number(clients);
    const Result sender = RunPeer(sendArguments);
    QCOMPARE(sender.exitCode, 0);
    const QStringList replies = QString::fromUtf8(sender.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(replies.size(), clients);
    QSet<QString> replyHeaders; // the listener counts its own frames from 0
    // Replies on different connections may come in any order, so the Index values are collected in
    // a set. section(' ', 1, 2) is the OpCode and Index part of a line, "02 0" for the first.
    for (const QString& line : replies) {
        QVERIFY2(line.endsWith(" 03 reply"), qPrintable(line));
        replyHeaders.insert(line.section(' ', 1, 2));
    }
    QSet<QString> expectedHeaders;
    for (int i = 0; i < clients; ++i)
        expectedHeaders.insert("02 " + QString::number(i));
    QCOMPARE(replyHeaders, expectedHeaders);

    const Result received = listener.Finish();
    QCOMPARE(received.exitCode, 0);
    const auto objects = JsonLines(received.out);
    QCOMPARE(objects.size(), toListener);
    QSet<int> indices;
    QSet<int> connections;
    // With three clients the six frames carry 7 to 12 in one common count. A set of that size also
    // shows that no value came twice, as the number of objects was checked above.
    for (const QJsonObject& o : objects) {
        QCOMPARE(o["text"].toString(), "ping");
        indices.insert(o["index"].toInt());
        connections.insert(o["conn"].toInt());
    }
    // One counter over all connections: 7, 8, ... with none lost or repeated.
    QSet<int> expectedIndices;
    for (int i = 0; i < toListener; ++i)
        expectedIndices.insert(7 + i);
    QCOMPARE(indices, expectedIndices);
    // Over UDP each frame has connection 0, which is one value for the one sender; over TCP the
    // connections are numbered apart.
    QCOMPARE(connections.size(), clients);
}

void TestPeer::rateSpacesFramesOut() {
    Socket receiver(SOCK_DGRAM);
    const std::uint16_t port = receiver.BindLoopback();
    QVERIFY(port != 0);
    QElapsedTimer timer;
    timer.start();
    // 11 frames at 50/s: the last leaves 10 intervals of 20 ms after the first.
    const Result result =
        RunPeer({"udp-send", "127.0.0.1", QString::number(port), "--count", "11", "--rate", "50"});
    QCOMPARE(result.exitCode, 0);
    // Ten intervals of 20 ms are 200 ms; 10 ms less are asked for, to allow for rounding in the
    // clocks. There is no upper limit, as a busy machine may always be slower.
    QVERIFY2(timer.elapsed() >= 190, qPrintable(QString::number(timer.elapsed())));
}

namespace {

// The port is chosen by the system on each run and is left open in the patterns.
const QString From = R"(127\.0\.0\.1:\d+)";

// The counts are fixed in the pattern while the duration and the rates may be any number. The line
// must match whole, so an addition at its end, such as a note on ended connections, does not pass.
QString Summary(int sentFrames, int sentBytes, int receivedFrames, int receivedBytes) {
    return QString(R"(wirelet-peer: sent %1 frames \(%2 bytes\), received %3 frames \(%4 bytes\) )"
                   R"(in [0-9.]+ s, [0-9.]+ frames/s sent, [0-9.]+ frames/s received)")
        .arg(sentFrames)
        .arg(sentBytes)
        .arg(receivedFrames)
        .arg(receivedBytes);
}

// The JSON line of a UDP block as a pattern: keys in the order they are written.
QString JsonPattern(const QByteArray& block, const QString& text) {
    // The numeric fields are taken from the block through the frame code, so the pattern cannot
    // disagree with the bytes. `text` goes into the pattern as it is, so it must not hold
    // characters with a meaning in a regex or an escape in JSON.
    const DataFrame frame =
        DataFrame::Decode(reinterpret_cast<const std::uint8_t*>(block.constData()),
                          static_cast<std::size_t>(block.size()));
    return QString(R"(\{"bytes_hex":"%1","command":%2,"conn":0,"elapsed":[0-9.e+-]+,)"
                   R"("from":"%3","index":%4,"opcode":%5,"size":%6,"text":"%7",)"
                   R"("text_hex":"%8","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"\})")
        .arg(QString::fromLatin1(block.toHex()))
        .arg(frame.Command)
        .arg(From)
        .arg(frame.Index)
        .arg(frame.OpCode)
        .arg(block.size())
        .arg(text)
        .arg(QString::fromLatin1(text.toUtf8().toHex()));
}

// Takes the dump from the peer's own function, whose layout has its own test, and escapes it: a
// dump is full of dots, which would otherwise match any character.
QStringList DumpPatterns(const QByteArray& block) {
    QStringList patterns;
    const std::string dump =
        peer::HexDump(std::string_view(block.constData(), std::size_t(block.size())));
    for (const QString& line : QString::fromStdString(dump).split('\n', Qt::SkipEmptyParts))
        patterns << QRegularExpression::escape(line);
    return patterns;
}

// What the test sends back to the peer in the options table: a frame, the
// same again (an Index repeat), and a 3-byte block whose Index leaves a gap.
const QByteArray ReplyFrame = Block(DataFrame::Build("hi", 5));
// The bytes 61 62 read as Index 0x6261, that is 25185, far from the 5 before it, so it counts as a
// gap. There is no byte left for the Command, which shows as 00.
const QByteArray ReplyShort("\x07\x61\x62", 3);
const QList<QByteArray> Replies{ReplyFrame, ReplyFrame, ReplyShort};
// The total of the three replies, 251 bytes. The summary and the line per sender both have to show
// it.
const int ReplyBytes = 124 + 124 + 3;

} // namespace

void TestPeer::optionsShapeWhatIsSentAndShown_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("sent");
    QTest::addColumn<QStringList>("out");
    QTest::addColumn<QStringList>("err");

    const QList<QByteArray> standard{Block(DataFrame::Build("", 0))};
    // Build writes "hi" over the first two characters of its "123" filling, so the frame reads
    // "hi3".
    const QStringList text{From + " 02 5 03 hi3", From + " 02 5 03 hi3", From + " 07 25185 00 "};
    const QStringList json{JsonPattern(ReplyFrame, "hi3"), JsonPattern(ReplyFrame, "hi3"),
                           JsonPattern(ReplyShort, "")};
    QStringList hex, jsonHex;
    // The dump follows directly after the line of its own frame and not after all the lines.
    for (int i = 0; i < 3; ++i) {
        hex << text[i] << DumpPatterns(Replies[i]);
        jsonHex << json[i] << DumpPatterns(Replies[i]);
    }
    const QString summary = Summary(1, 124, 3, ReplyBytes);
    const QString perSender =
        "wirelet-peer: from " + From + R"(: 3 frames \(251 bytes\), 1 index repeats, 1 index gaps)";

    QTest::newRow("default: a line per frame")
        << "127.0.0.1" << QStringList{} << QByteArray() << standard << text << QStringList{summary};
    QTest::newRow("--json") << "127.0.0.1" << QStringList{"--json"} << QByteArray() << standard
                            << json << QStringList{summary};
    QTest::newRow("--hex") << "127.0.0.1" << QStringList{"--hex"} << QByteArray() << standard << hex
                           << QStringList{summary};
    QTest::newRow("--json with --hex")
        << "127.0.0.1" << QStringList{"--hex", "--json"} << QByteArray() << standard << jsonHex
        << QStringList{summary};
    QTest::newRow("-q: nothing but errors") << "127.0.0.1" << QStringList{"-q"} << QByteArray()
                                            << standard << QStringList{} << QStringList{};
    QTest::newRow("--quiet with --json") << "127.0.0.1" << QStringList{"--quiet", "--json"}
                                         << QByteArray() << standard << json << QStringList{};
    QTest::newRow("--stats") << "127.0.0.1" << QStringList{"--stats"} << QByteArray() << standard
                             << text << QStringList{summary, perSender};
    QTest::newRow("-q with --stats")
        << "127.0.0.1" << QStringList{"-q", "--stats"} << QByteArray() << standard << QStringList{}
        << QStringList{summary, perSender};
    // --index-from 7 sets the Index while --opcode and --command replace the two bytes around it;
    // the options must not disturb each other.
    QTest::newRow("--opcode and --command beside --index-from")
        << "127.0.0.1"
        << QStringList{"--opcode", "200", "--command", "0", "--index-from", "7", "--text", "odd"}
        << QByteArray() << QList<QByteArray>{Block(Shaped("odd", 7, 200, 0))} << text
        << QStringList{summary};
    // Ten characters more than the 120 a frame's text can hold, to see a line from standard input
    // cut just as Build cuts it.
    const std::string longLine(130, 'x');
    // Five lines make five frames. A carriage return before the line end is dropped, the empty
    // line gives a frame with the "123" filling, and "last" counts though no line end follows it.
    // The Index runs 65535, 0, 1, 2, 3.
    QTest::newRow("--stdin: a frame per line")
        << "127.0.0.1" << QStringList{"--stdin", "--index-from", "65535"}
        << QByteArray::fromStdString("one\ntwo\r\n\n" + longLine + "\nlast")
        << QList<QByteArray>{Block(DataFrame::Build("one", 65535)),
                             Block(DataFrame::Build("two", 0)), Block(DataFrame::Build("", 1)),
                             Block(DataFrame::Build(longLine, 2)),
                             Block(DataFrame::Build("last", 3))}
        << text << QStringList{Summary(5, 5 * 124, 3, ReplyBytes)};
    QTest::newRow("a host name") << "localhost" << QStringList{} << QByteArray() << standard << text
                                 << QStringList{summary};
}

void TestPeer::optionsShapeWhatIsSentAndShown() {
    QFETCH(QString, host);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, sent);
    QFETCH(QStringList, out);
    QFETCH(QStringList, err);

    // Plays the other side by hand. The peer sends its frames here, gets the three replies, and
    // with --expect 3 satisfied it ends, so the summary and the output are complete when they are
    // read.
    Socket receiver(SOCK_DGRAM);
    const std::uint16_t port = receiver.BindLoopback();
    QVERIFY(port != 0);
    QProcess process;
    process.start(PeerPath(), QStringList{"udp-send", host, QString::number(port)} + options +
                                  QStringList{"--expect", "3", "--timeout", "10"});
    QVERIFY(process.waitForStarted(ProcessWaitMs));
    if (!input.isEmpty()) {
        process.write(input);
        QVERIFY(process.waitForBytesWritten(ProcessWaitMs));
    }
    // Closing the input is what tells a peer with --stdin that no more lines come. For the other
    // rows it merely leaves an empty input.
    process.closeWriteChannel();

    sockaddr_in from{};
    for (const QByteArray& expected : sent) {
        // Also notes where the block came from: the peer's port is picked by the system, and the
        // replies have to go back to that very port.
        const auto block = receiver.Receive(&from);
        QVERIFY(block);
        // Hex on both sides, so a failure prints something readable and not binary data.
        QCOMPARE(block->toHex(), expected.toHex());
    }
    for (const QByteArray& reply : Replies) {
        QCOMPARE(::sendto(receiver.fd.Get(), reply.constData(), std::size_t(reply.size()), 0,
                          reinterpret_cast<const sockaddr*>(&from), sizeof from),
                 ssize_t(reply.size()));
    }
    QVERIFY(process.waitForFinished(ProcessWaitMs));
    const QByteArray stdErr = process.readAllStandardError();
    QCOMPARE(process.exitCode(), 0);
    QString why;
    QVERIFY2(LinesMatch(Lines(process.readAllStandardOutput()), out, &why), qPrintable(why));
    QVERIFY2(LinesMatch(Lines(stdErr), err, &why), qPrintable(why));
    QVERIFY(!receiver.Readable(0)); // nothing more was sent
}

void TestPeer::replayDeliversARecordingByteForByte() {
    // The recording must hold exactly this many blocks, and the summary text checked at the end
    // names the number too; change both together.
    constexpr int Frames = 10000;
    constexpr int Batch = 100; // never more in flight than a receive buffer holds
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString recording = dir.filePath("recording.json");
    const QStringList listen{"udp-listen", "127.0.0.1", "0",
                             "--json",     "--expect",  QString::number(Frames),
                             "--timeout",  "30"};

    // Record: frames of every shape, and three blocks that are not frames.
    Background recorder(listen, recording);
    // The port is known only once the listener has opened its socket. Sending earlier would lose
    // frames.
    const std::uint16_t recorderPort = recorder.ListeningPort();
    QVERIFY(recorderPort != 0);
    std::vector<QByteArray> blocks;
    for (int i = 0; i < Frames; ++i) {
        // The OpCode runs through the byte values by steps of 1 and the Command by steps of 7, so
        // many different pairs occur, and the text names the frame. A swapped or lost frame is
        // then easy to recognise.
        QByteArray block = Block(Shaped("frame " + std::to_string(i), i, std::uint8_t(i % 256),
                                        std::uint8_t(i * 7 % 256)));
        // The odd blocks sit at the very start, in the middle and at the very end: empty, 300
        // bytes and 1 byte. The borders of the recording are covered that way as well.
        if (i == 0)
            block.clear();
        else if (i == Frames / 2)
            block = QByteArray(300, char(i));
        else if (i == Frames - 1)
            block = QByteArray(1, '\x07');
        blocks.push_back(block);
    }
    Socket sender(SOCK_DGRAM);
    const sockaddr_in to = Loopback(recorderPort);
    Follower follow(recording);
    for (int i = 0; i < Frames; ++i) {
        QCOMPARE(::sendto(sender.fd.Get(), blocks[std::size_t(i)].constData(),
                          std::size_t(blocks[std::size_t(i)].size()), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to),
                 ssize_t(blocks[std::size_t(i)].size()));
        // UDP drops what does not fit in the receiver's buffer, without telling the sender.
        // Waiting until the lines of these 100 frames are in the file means the listener has read
        // them before more are sent.
        if ((i + 1) % Batch == 0)
            QVERIFY2(follow.WaitLines(i + 1), qPrintable(QString::number(i)));
    }
    QCOMPARE(recorder.Finish().exitCode, 0);

    // Replay it, at the recorded pace, to a socket that takes all of it: a
    // receive buffer for every frame at once (beyond the system's cap where
    // the test may), read while the replay runs.
    Socket receiver(SOCK_DGRAM);
    const int buffer = 64 << 20;
    // SO_RCVBUFFORCE may go beyond the system's limit but needs a privilege. If it is refused, the
    // ordinary option takes as much as the limit allows.
    if (::setsockopt(receiver.fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(receiver.fd.Get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const std::uint16_t receiverPort = receiver.BindLoopback();
    QVERIFY(receiverPort != 0);
    // Runs in the background so that the loop below can empty the socket while the frames are
    // still coming.
    Background replay({"replay", recording, "127.0.0.1", QString::number(receiverPort)});
    for (int i = 0; i < Frames; ++i) {
        const auto block = receiver.Receive();
        QVERIFY2(block, qPrintable(QString("%1 of %2 frames came").arg(i).arg(Frames)));
        // Compared in order, block by block. The hex texts are made only for a failure, as QFAIL
        // leaves the function.
        if (*block != blocks[std::size_t(i)])
            QFAIL(qPrintable(QString("block %1: %2, not %3")
                                 .arg(i)
                                 .arg(QString::fromLatin1(block->toHex()))
                                 .arg(QString::fromLatin1(blocks[std::size_t(i)].toHex()))));
    }
    const Result replayed = replay.Finish();
    QCOMPARE(replayed.exitCode, 0);
    QVERIFY2(replayed.err.contains("sent 10000 frames"), replayed.err.constData());
    QVERIFY(!receiver.Readable(0));
}

void TestPeer::replayKeepsTheRecordedTiming_data() {
    // The `atLeastMs` column is a lower bound on the whole run. It follows from the span between
    // the first and the last time in the recording, divided by the speed.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<double>>("elapsed");
    QTest::addColumn<int>("atLeastMs");

    // Spans the wait of a run could not cover show a pause that was not kept.
    QTest::newRow("the recorded pauses") << QStringList{} << QList<double>{5, 5.25, 5.5} << 500;
    // 60 recorded seconds at a hundredfold speed take 0.6 s.
    QTest::newRow("--speed 100") << QStringList{"--speed", "100"} << QList<double>{0, 20, 60}
                                 << 600;
    // The times span 1000 s, much longer than the wait for a peer to end, so a replay that kept
    // any real part of them would not finish in time.
    QTest::newRow("--as-fast-as-possible")
        << QStringList{"--as-fast-as-possible"} << QList<double>{0, 500, 1000} << 0;
    // From 1 s to 1.3 s leaves 300 ms. Replay must pause between writes on the one connection as
    // it does between datagrams.
    QTest::newRow("--tcp: one connection, the same pauses")
        << QStringList{"--tcp"} << QList<double>{1, 1.15, 1.3} << 300;
}

void TestPeer::replayKeepsTheRecordedTiming() {
    QFETCH(QStringList, options);
    QFETCH(QList<double>, elapsed);
    QFETCH(int, atLeastMs);

    // A frame, a single byte and a frame with the extreme values 0 and 255 in its header. Blocks
    // that are not whole frames must be replayed as they are.
    const QList<QByteArray> blocks{Block(DataFrame::Build("a", 1)), QByteArray("\x09", 1),
                                   Block(Shaped("c", 3, 0, 255))};
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("recording.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < blocks.size(); ++i) {
        file.write(QString(R"({"bytes_hex":"%1","elapsed":%2})"
                           "\n")
                       .arg(QString::fromLatin1(blocks[i].toHex()))
                       .arg(elapsed[i])
                       .toUtf8());
    }
    file.close();

    const bool tcp = options.contains("--tcp");
    // One socket type or the other, so that the same rows' checks serve both transports.
    Socket receiver(tcp ? SOCK_STREAM : SOCK_DGRAM);
    const std::uint16_t port = receiver.BindLoopback();
    QVERIFY(port != 0);
    // After listen the kernel completes a connection and stores its bytes by itself. The replay
    // can therefore run to its end before the test accepts.
    if (tcp)
        QCOMPARE(::listen(receiver.fd.Get(), 1), 0);
    QElapsedTimer timer;
    timer.start();
    const Result result = RunPeer(
        QStringList{"replay", file.fileName(), "127.0.0.1", QString::number(port)} + options);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(timer.elapsed() >= atLeastMs, qPrintable(QString::number(timer.elapsed())));

    if (tcp) {
        QVERIFY(receiver.Readable(ProcessWaitMs));
        Socket connection(wirelet::UniqueFd(::accept(receiver.fd.Get(), nullptr, nullptr)));
        // The size asked for is far above what was sent, so the read goes on until the peer
        // closes. TCP has no borders between blocks; only the joined bytes can be compared.
        QCOMPARE(connection.ReadStream(1 << 20, ProcessWaitMs).toHex(),
                 (blocks[0] + blocks[1] + blocks[2]).toHex());
    } else {
        for (const QByteArray& expected : blocks) {
            const auto block = receiver.Receive();
            QVERIFY(block);
            QCOMPARE(block->toHex(), expected.toHex());
        }
    }
}

void TestPeer::errorsExitNonZero_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // Puts options behind a valid udp-send command, so that the option is the one thing wrong in
    // the row. Nothing is sent to the port, as the command line is refused first.
    auto send = [](const QStringList& more) {
        return QStringList{"udp-send", "127.0.0.1", "9"} + more;
    };

    // The exit codes of the table are 2 for a command line or a file that cannot be used, 1 for a
    // failure on the network and 3 for a wait that timed out. The message is a part of standard
    // error, not the whole.
    QTest::newRow("no role") << QStringList{} << 2 << "missing role";
    QTest::newRow("unknown role") << QStringList{"udp-talk", "1"} << 2 << "unknown role 'udp-talk'";
    QTest::newRow("three-part address")
        << QStringList{"udp-send", "127.0.1", "5"} << 2 << "'127.0.1' is not a dotted IPv4 address";
    QTest::newRow("a number the resolver would read as hex")
        << QStringList{"udp-send", "0x7f.1", "5"} << 2 << "'0x7f.1' is not a dotted IPv4 address";
    QTest::newRow("trailing text after address")
        << QStringList{"udp-send", "127.0.0.1 x", "5"} << 2
        << "'127.0.0.1 x' is neither a dotted IPv4 address nor a host name";
    // Everything behind "--" is an operand even if it starts with a dash, so "--text" is taken for
    // a host and refused as one.
    QTest::newRow("after -- an option is an operand")
        << QStringList{"udp-send", "--", "--text", "5"} << 2
        << "'--text' is neither a dotted IPv4 address nor a host name";
    QTest::newRow("port above 65535")
        << QStringList{"udp-send", "127.0.0.1", "65536"} << 2 << "port '65536' is outside 0-65535";
    // The "--" is needed for the port to be read as an operand; without it "-1" would look like an
    // option.
    QTest::newRow("negative port")
        << QStringList{"udp-listen", "--", "-1"} << 2 << "port '-1' is outside 0-65535";
    QTest::newRow("port with letters")
        << QStringList{"udp-listen", "80x"} << 2 << "port '80x' is not a number";
    QTest::newRow("bind port not a number")
        << send({"--bind", "any"}) << 2 << "port 'any' is not a number";
    QTest::newRow("relay port not a number")
        << QStringList{"relay", "0", "127.0.0.1", "nine"} << 2 << "port 'nine' is not a number";
    QTest::newRow("stdin with a listener") << QStringList{"tcp-listen", "0", "--stdin"} << 2
                                           << "--stdin is for udp-send and tcp-connect";
    QTest::newRow("sending to port 0")
        << QStringList{"udp-send", "127.0.0.1", "0"} << 2 << "cannot send to port 0";
    QTest::newRow("missing operand")
        << QStringList{"tcp-connect", "127.0.0.1"} << 2 << "expected HOST PORT";
    QTest::newRow("replay without its file")
        << QStringList{"replay", "127.0.0.1", "9"} << 2 << "expected FILE HOST PORT";
    QTest::newRow("unknown option")
        << QStringList{"udp-listen", "0", "--frobnicate"} << 2 << "unknown option '--frobnicate'";
    QTest::newRow("option without its value")
        << QStringList{"udp-listen", "0", "--timeout"} << 2 << "option '--timeout' needs a value";
    QTest::newRow("bad count") << send({"--count", "-3"}) << 2 << "--count needs";
    QTest::newRow("zero timeout") << QStringList{"udp-listen", "0", "--timeout", "0"} << 2
                                  << "--timeout needs";
    QTest::newRow("opcode above a byte")
        << send({"--opcode", "256"}) << 2 << "--opcode needs a number from 0 to 255, not '256'";
    QTest::newRow("clients with udp")
        << send({"--clients", "2"}) << 2 << "--clients is for tcp-connect only";
    QTest::newRow("speed without replay")
        << send({"--speed", "2"}) << 2 << "--speed and --as-fast-as-possible are for replay only";
    QTest::newRow("replay with frames of its own")
        << QStringList{"replay", "-", "127.0.0.1", "9", "--count", "2"} << 2
        << "replay sends the recorded bytes";
    QTest::newRow("stdin with count")
        << send({"--stdin", "--count", "2"}) << 2 << "--stdin sends one frame per line";
    QTest::newRow("unreadable raw file")
        << send({"--raw", "/nonexistent/block"}) << 2 << "cannot read '/nonexistent/block'";
    QTest::newRow("unreadable recording") << QStringList{"replay", "/nonexistent", "127.0.0.1", "9"}
                                          << 2 << "cannot read '/nonexistent'";
    // Nothing is wrong with this command line; it simply waits in vain. 0.2 also shows that
    // --timeout takes fractions of a second and that the message repeats them as given.
    QTest::newRow("timeout waiting for a frame")
        << QStringList{"udp-listen", "127.0.0.1", "0", "--expect", "1", "--timeout", "0.2"} << 3
        << "timed out after 0.2 s waiting for frames (0 of 1 arrived)";
    // Faults: each of these once sent something and ended with 0.
    QTest::newRow("raw directory")
        << send({"--raw", "."}) << 2 << "cannot read '.': Is a directory";
    QTest::newRow("rate too small for the clock")
        << send({"--rate", "1e-300"}) << 2 << "--rate needs frames per second";
    auto relay = [](const QStringList& more) {
        return QStringList{"relay", "0", "127.0.0.1", "9"} + more;
    };
    QTest::newRow("relay without its destination")
        << QStringList{"relay", "5000", "9"} << 2
        << "expected [LISTEN_HOST] LISTEN_PORT HOST PORT after relay";
    QTest::newRow("relay with five operands")
        << QStringList{"relay", "127.0.0.1", "1", "127.0.0.1", "2", "3"} << 2
        << "expected [LISTEN_HOST] LISTEN_PORT HOST PORT after relay";
    QTest::newRow("relay listen host not an address")
        << QStringList{"relay", "127.1", "1", "127.0.0.1", "2"} << 2
        << "'127.1' is not a dotted IPv4 address";
    QTest::newRow("relay listen port above 65535")
        << QStringList{"relay", "65536", "127.0.0.1", "2"} << 2
        << "port '65536' is outside 0-65535";
    QTest::newRow("relay to port 0")
        << QStringList{"relay", "1", "127.0.0.1", "0"} << 2 << "cannot send to port 0";
    QTest::newRow("relay drop above 1")
        << relay({"--drop", "1.5"}) << 2 << "--drop needs a probability from 0 to 1, not '1.5'";
    QTest::newRow("relay negative dup")
        << relay({"--dup", "-0.1"}) << 2 << "--dup needs a probability from 0 to 1";
    QTest::newRow("relay reorder not a number")
        << relay({"--reorder", "half"}) << 2 << "--reorder needs a probability";
    QTest::newRow("relay corrupt as a word")
        << relay({"--corrupt", "nan"}) << 2 << "--corrupt needs a probability";
    QTest::newRow("relay reorder depth 0")
        << relay({"--reorder-depth", "0"}) << 2 << "--reorder-depth needs a number from 1 to 10000";
    QTest::newRow("relay delay beyond an hour")
        << relay({"--delay", "3600001"}) << 2 << "--delay needs milliseconds from 0 to 3600000";
    QTest::newRow("relay negative jitter")
        << relay({"--jitter", "-1"}) << 2 << "--jitter needs milliseconds";
    QTest::newRow("relay unknown field")
        << relay({"--corrupt-field", "crc"}) << 2
        << "--corrupt-field needs opcode, index, command or text, not 'crc'";
    QTest::newRow("relay unknown direction")
        << relay({"--direction", "sideways"}) << 2 << "--direction needs up, down or both";
    // One more than the largest number of 64 bits, 18446744073709551615.
    QTest::newRow("relay seed beyond 64 bits")
        << relay({"--seed", "18446744073709551616"}) << 2 << "--seed needs a number from 0";
    QTest::newRow("relay max held 0") << relay({"--max-held", "0"}) << 2 << "--max-held needs";
    QTest::newRow("relay reset after a negative count")
        << relay({"--tcp", "--reset-after", "-1"}) << 2 << "--reset-after needs a number";
    QTest::newRow("relay split over udp")
        << relay({"--split"}) << 2 << "--split, --reset-after and --mid-frame need --tcp";
    QTest::newRow("relay mid-frame without reset-after")
        << relay({"--tcp", "--mid-frame"}) << 2 << "--mid-frame needs --reset-after";
    QTest::newRow("relay with frames of its own")
        << relay({"--count", "3"}) << 2 << "relay forwards what comes: only --tcp, --rate";
    QTest::newRow("relay with --expect")
        << relay({"--expect", "3"}) << 2 << "relay forwards what comes";
    QTest::newRow("an impairment without relay")
        << send({"--drop", "0.5"}) << 2 << "are for relay only";
    QTest::newRow("--tcp with a send role")
        << send({"--tcp"}) << 2 << "--tcp is for replay and relay";
    // The count is the largest signed number of 64 bits and fits by itself; multiplied by the two
    // blocks it no longer does. The product must be refused before it is computed wrongly.
    QTest::newRow("count times raw blocks beyond 64 bits")
        << send({"--count", "9223372036854775807", "--raw", "/dev/null", "--raw", "/dev/null"}) << 2
        << "--count 9223372036854775807 rounds of 2 --raw blocks are more than";
    // %closed: a UDP port on 127.0.0.1 where nothing receives; %sink: one where
    // the test receives, and nothing may arrive. Faults: each of these rows once
    // waited out its --timeout, ended with 0, or read without end.
    QTest::newRow("udp-send to a port where nothing listens")
        << QStringList{"udp-send", "127.0.0.1", "%closed", "--expect", "1", "--timeout", "60"} << 1
        << "cannot send to 127.0.0.1:%closed: Connection refused (nothing listens on that port)";
    // The files for the rows are written here, while the table is being filled, and stay until the
    // test object goes. Their full paths are part of the expected messages.
    const QString text = File("plain.txt", "hello\n");
    QTest::newRow("replay of plain text") << QStringList{"replay", text, "127.0.0.1", "%sink"} << 2
                                          << text + ": no recorded block in it";
    const QString empty = File("empty.json", "");
    QTest::newRow("replay of an empty file") << QStringList{"replay", empty, "127.0.0.1", "%sink"}
                                             << 2 << empty + ": no recorded block in it";
    // The first line is a good block. As nothing may reach the sink, the whole recording has to be
    // read and checked before the first block is sent.
    const QString badLine = File("bad.json", R"({"bytes_hex":"02","elapsed":0})"
                                             "\n"
                                             R"({"bytes_hex":"0x","elapsed":1})"
                                             "\n");
    QTest::newRow("replay of a bad line after a good one")
        << QStringList{"replay", badLine, "127.0.0.1", "%sink"} << 2
        << badLine + ":2: no bytes_hex";
    const QString far = File("far.json", R"({"bytes_hex":"02","elapsed":0})"
                                         "\n"
                                         R"({"bytes_hex":"02","elapsed":1e300})"
                                         "\n");
    QTest::newRow("replay of an elapsed beyond the bound of --timeout")
        << QStringList{"replay", far, "127.0.0.1", "%sink"} << 2
        << far + ":2: elapsed 1e+300 is more than 1e9 seconds";
    QTest::newRow("replay of a device that never ends")
        << QStringList{"replay", "/dev/zero", "127.0.0.1", "9"} << 2
        << "cannot read '/dev/zero': not a regular file or a pipe";
    // /dev/zero delivers bytes for ever, so it must be turned away for what it is and not after
    // reading it.
    QTest::newRow("raw device that never ends")
        << send({"--raw", "/dev/zero"}) << 2
        << "cannot read '/dev/zero': not a regular file or a pipe";
    // An IPv4 datagram carries at most 65507 bytes of UDP payload; this file has one more.
    QTest::newRow("raw block larger than a datagram")
        << send({"--raw", File("big", QByteArray(65508, 'b'))}) << 2
        << "holds more than 65507 bytes, more than one UDP datagram carries";
    // A bad rules file ends the run before any socket opens: the sink hears
    // nothing, and a connect where nothing listens is never tried.
    const QString badState = File("state.toml", "[[rule]]\nnext = \"nowhere\"\n");
    QTest::newRow("rules: a next state nothing applies in")
        << send({"--rules", badState}) << 2 << badState + ":2:8: unknown state \"nowhere\"";
    const QString badRegex = File("regex.toml", "[[rule]]\nregex = '(a'\n");
    QTest::newRow("rules: a bad regex, before the listener opens")
        << QStringList{"udp-listen", "127.0.0.1", "0", "--rules", badRegex} << 2
        << badRegex + ":2:";
    QTest::newRow("rules: an unreadable file")
        << QStringList{"tcp-connect", "127.0.0.1", "%sink", "--rules", "/nonexistent.toml"} << 2
        << "/nonexistent.toml: cannot read it";
    // The same file without any role: --check reads the rules and reports the same position, so a
    // file can be tried before it is used.
    QTest::newRow("check: a bad file, no role needed")
        << QStringList{"--check", "--rules", badState} << 2 << badState + ":2:8:";
    QTest::newRow("check without a file")
        << QStringList{"--check"} << 2 << "--check needs --rules FILE";
    QTest::newRow("rules with replay")
        << QStringList{"replay", text, "127.0.0.1", "%sink", "--rules", badState} << 2
        << "--rules is for udp-send, udp-listen, tcp-connect and tcp-listen";
}

void TestPeer::errorsExitNonZero() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // A socket bound to the port and connected elsewhere: datagrams from any
    // other sender find no socket there, and the kernel answers port unreachable.
    Socket closed(SOCK_DGRAM);
    const std::uint16_t closedPort = closed.BindLoopback();
    QVERIFY(closedPort != 0);
    QVERIFY(closed.Connect(9));
    // The ports are known only now, so the rows carry placeholders. The message names the closed
    // port as well and gets the same replacement; the sink's port appears in arguments alone.
    arguments.replaceInStrings("%closed", QString::number(closedPort));
    message.replace("%closed", QString::number(closedPort));
    // Open for each row, even where the arguments do not mention it, so that the last check below
    // holds throughout the table.
    Socket sink(SOCK_DGRAM);
    const std::uint16_t sinkPort = sink.BindLoopback();
    QVERIFY(sinkPort != 0);
    arguments.replaceInStrings("%sink", QString::number(sinkPort));

    const Result result = RunPeer(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(QString::fromUtf8(result.err).contains(message), result.err.constData());
    QVERIFY(result.out.isEmpty()); // errors go to stderr only
    QVERIFY(!sink.Readable(0));    // a datagram sent on loopback is there at once
}

void TestPeer::refusedConnectionFails() {
    // A port bound but not listening refuses every connection.
    Socket closed(SOCK_STREAM);
    const std::uint16_t port = closed.BindLoopback();
    QVERIFY(port != 0);
    const Result result =
        RunPeer({"tcp-connect", "127.0.0.1", QString::number(port), "--timeout", "5"});
    // A refused connection is a failure of the network, hence 1 and not the 2 of a wrong command
    // line. The --timeout of 5 s must not be waited out, since the refusal is known at once; the
    // message says so.
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("cannot connect to 127.0.0.1:" + QByteArray::number(port) +
                                 ": Connection refused"),
             result.err.constData());
}

void TestPeer::clientFailsWhenItsConnectionEndsEarly_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("clients");
    QTest::addColumn<QByteArray>("input"); // standard input; none when empty
    QTest::addColumn<int>("keeps");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QString>("end");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // a pattern of a whole stderr line
    QTest::addColumn<QString>("summary"); // and of the summary's line

    // The beginning of the lines about the only connection. The part behind it differs from row to
    // row.
    const QString peer = R"(wirelet-peer: connection 127\.0\.0\.1:\d+#1 )";
    // Faults: each of these ended with 0, having said nothing.
    QTest::newRow("reset while sending")
        << QStringList{"--count", "20", "--rate", "20"} << 1 << QByteArray() << 1 << 3 << "reset"
        << 1 << peer + R"(reset by the other side after \d+ of 20 frames written)"
        << R"(sent 0 frames \(0 bytes\), .*, 1 connection ended early)";
    // Either word may come: closing a socket that still holds unread bytes makes Linux send a
    // reset, and whether there are any depends on timing.
    QTest::newRow("closed before all was written")
        << QStringList{"--count", "20", "--rate", "20"} << 1 << QByteArray() << 1 << 3 << "close"
        << 1 << peer + R"((closed|reset) by the other side after \d+ of 20 frames written)"
        << R"(sent 0 frames .*, 1 connection ended early)";
    // At 40 lines a second the input lasts about a second, so a server that resets after 20 frames
    // does it while lines are still to be sent.
    QByteArray lines;
    for (int i = 0; i < 40; ++i)
        lines += "line " + QByteArray::number(i) + "\n";
    QTest::newRow("stdin reset half way")
        << QStringList{"--stdin", "--rate", "40"} << 1 << lines << 1 << 20 << "reset" << 1
        << peer + R"(reset by the other side after \d+ of 40 frames written)"
        << R"(sent 0 frames .*, 1 connection ended early)";
    // Every frame written, then reset by a server that never read them: the
    // client stays to hear it.
    QTest::newRow("reset after the last write")
        << QStringList{"--count", "200"} << 1 << QByteArray() << 1 << 0 << "stall" << 1
        << peer + "reset by the other side after 200 of 200 frames written"
        << R"(sent 0 frames .*, 1 connection ended early)";
    // Five clients of which three are kept. Those send 2 frames each, so the summary tells 6
    // frames and 744 bytes; the other two are turned away before their second frame and leave the
    // count.
    QTest::newRow("clients beyond the server's slots")
        << QStringList{"--count", "2", "--rate", "10"} << 5 << QByteArray() << 3 << 0 << "drain"
        << 1
        << R"(wirelet-peer: connection 127\.0\.0\.1:\d+#\d (closed|reset) by the other side )"
           R"(after [01] of 2 frames written)"
        << R"(sent 6 frames \(744 bytes\), .*, 2 connections ended early)";
    // All the client had to send was written, but only one of the two frames it waits for came.
    // The run must fail at the close and not wait for the rest of its 30 s.
    QTest::newRow("closed before --expect was met")
        << QStringList{"--expect", "2", "--timeout", "30"} << 1 << QByteArray() << 1 << 1 << "reply"
        << 1
        << R"(wirelet-peer: connection closed by 127\.0\.0\.1:\d+ before --expect was met )"
           R"(\(1 of 2 arrived\))"
        << R"(sent 1 frames \(124 bytes\), received 1 frames .*)";
    // Not early: the server read all and closed.
    QTest::newRow("closed once all was read")
        << QStringList{"--count", "5"} << 1 << QByteArray() << 1 << 5 << "close" << 0 << QString()
        << R"(sent 5 frames \(620 bytes\), received 0 frames [^,]*, [^,]* sent, [^,]* received)";
}

// A connection the other side resets, or closes too soon, fails the run once
// the other connections are done, and its frames leave the summary.
void TestPeer::clientFailsWhenItsConnectionEndsEarly() {
    QFETCH(QStringList, arguments);
    QFETCH(int, clients);
    QFETCH(QByteArray, input);
    QFETCH(int, keeps);
    QFETCH(int, frames);
    QFETCH(QString, end);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QString, summary);

    Socket listener(SOCK_STREAM);
    // A small receive buffer has to be set before the connections arrive. For the other rows the
    // default size is left alone.
    if (end == "stall") {
        const int small = 4096; // inherited by what it accepts: little is acknowledged
        ::setsockopt(listener.fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const std::uint16_t port = listener.BindLoopback();
    QVERIFY(port != 0);
    QVERIFY(::listen(listener.fd.Get(), 16) == 0);
    // Started before Serve and left running, because Serve needs this thread to play the server.
    // The input is passed as a file, so no one has to write to the child meanwhile.
    Background client(QStringList{"tcp-connect", "127.0.0.1", QString::number(port), "--clients",
                                  QString::number(clients)} +
                          arguments,
                      {}, {}, input.isEmpty() ? QString() : File("lines.txt", input));
    Serve(listener, {keeps, frames, end}, clients);
    const Result result = client.Finish();
    QCOMPARE(result.exitCode, exitCode);
    const QStringList err = Lines(result.err);
    // Counts the lines that match the pattern from end to end. The count is needed, not just a yes
    // or no, as each lost connection must be told exactly once.
    const auto matches = [&err](const QString& pattern) {
        const QRegularExpression whole(QRegularExpression::anchoredPattern(pattern));
        return std::count_if(err.begin(), err.end(), [&whole](const QString& line) {
            return whole.match(line).hasMatch();
        });
    };
    // One line for a single client, otherwise one for each client beyond the kept ones: 5 - 3 = 2.
    // The row without a message expects that connections are not mentioned at all.
    if (!message.isEmpty())
        QVERIFY2(matches(message) == (clients == 1 ? 1 : clients - keeps), result.err.constData());
    else
        QVERIFY2(!result.err.contains("connection"), result.err.constData());
    QVERIFY2(matches("wirelet-peer: " + summary) == 1, result.err.constData());
}

// tcp-listen tells each connection: opened, closed by the other side, reset.
void TestPeer::tcpListenerTellsEachConnection() {
    // Without --expect the listener ends once nothing has happened for 1 s, with exit code 0. This
    // gives both connections time to be noticed without the test having to stop it.
    Background listener({"tcp-listen", "127.0.0.1", "0", "--timeout", "1"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);
    const std::string frame = Bytes(DataFrame::Build("hi", 1));
    Socket orderly(SOCK_STREAM);
    QVERIFY(orderly.Connect(port));
    QCOMPARE(::send(orderly.fd.Get(), frame.data(), frame.size(), 0), ssize_t(frame.size()));
    // Asked for before the close, as the local port cannot be read from a closed socket. The
    // listener names the connection by this port.
    const std::uint16_t orderlyPort = ntohs(LocalAddress(orderly).sin_port);
    orderly.fd.Reset();
    Socket aborted(SOCK_STREAM);
    QVERIFY(aborted.Connect(port));
    const std::uint16_t abortedPort = ntohs(LocalAddress(aborted).sin_port);
    // On with zero seconds: the close below sends a reset and not an orderly end, which the
    // listener has to tell apart.
    const linger abort{1, 0};
    ::setsockopt(aborted.fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    aborted.fd.Reset();

    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    const QStringList err = Lines(result.err);
    const QString one = QString("wirelet-peer: connection 127.0.0.1:%1#1 ").arg(orderlyPort);
    const QString two = QString("wirelet-peer: connection 127.0.0.1:%1#2 ").arg(abortedPort);
    for (const QStringList& inOrder :
         {QStringList{one + "opened", one + "closed by the other side"},
          QStringList{two + "opened", two + "reset by the other side"}}) {
        // Only the order within one connection is checked. The lines of the two may be mixed,
        // since the listener can see the second before the first one's close.
        const qsizetype opened = err.indexOf(inOrder[0]);
        QVERIFY2(opened >= 0 && err.indexOf(inOrder[1]) > opened, result.err.constData());
    }
}

void TestPeer::helpReadmeAndVersionAgree() {
    const Result version = RunPeer({"--version"});
    QCOMPARE(version.exitCode, 0);
    // The two literals are joined by the compiler, so the expected version comes from the build
    // and does not have to be changed here.
    QCOMPARE(version.out, QByteArray("wirelet-peer " WIRELET_VERSION "\n"));

    // --help's option list, one line an option, and the README's table of them.
    const Result help = RunPeer({"--help"});
    QCOMPARE(help.exitCode, 0);
    const QString helpText = QString::fromUtf8(help.out);
    // An option line has two spaces, the option with its value, at least two spaces and the
    // description. The first group is as short as possible, so it stops at the first wide gap
    // while single spaces inside an option are kept.
    static const QRegularExpression helpLine(R"(^  (-\S.*?) {2,}(\S.*)$)");
    QStringList fromHelp;
    // The common options, then the relay's.
    for (const QString heading : {"\nOptions:\n", "\nRelay options:\n"}) {
        const qsizetype start = helpText.indexOf(heading);
        QVERIFY2(start >= 0, qPrintable(heading));
        const qsizetype from = start + heading.size();
        // The list ends at the first empty line behind its heading. Each line in between must be
        // an option on its own; a description broken over two lines fails the match below.
        const QString block = helpText.mid(from, helpText.indexOf("\n\n", from) - from);
        for (const QString& line : block.split('\n')) {
            const auto match = helpLine.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            // Written in the form of the README's table cells, so the two lists can be compared as
            // they are.
            fromHelp << match.captured(1) + " | " + match.captured(2);
        }
    }

    QFile readme(QStringLiteral(WIRELET_SOURCE_DIR) + "/README.md");
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype section = text.indexOf("\n## wirelet-peer");
    QVERIFY(section >= 0);
    // Cut to the peer's own section, so that tables of options elsewhere in the README do not
    // count.
    const QString peerSection = text.mid(section, text.indexOf("\n## ", section + 1) - section);
    static const QRegularExpression tableRow(R"(^\| `(-[^`]*)` \| (.*) \|$)",
                                             QRegularExpression::MultilineOption);
    QStringList fromReadme;
    for (auto it = tableRow.globalMatch(peerSection); it.hasNext();) {
        const auto match = it.next();
        fromReadme << match.captured(1) + " | " + match.captured(2);
    }
    // The order is compared as well as the words: an option added, moved or reworded in one place
    // has to be changed in the other.
    QCOMPARE(fromReadme, fromHelp);
    // Guards against a pattern that stops matching: two empty or nearly empty lists would be equal
    // too.
    QVERIFY(fromHelp.size() > 20);
}

void TestPeer::reportSignalPrintsTheCountsAndGoesOn() {
    Background listener({"udp-listen", "127.0.0.1", "0", "--timeout", "30"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);
    Socket sender(SOCK_DGRAM);
    const sockaddr_in to = Loopback(port);
    // Index 1 and then 3 leave one gap and no repeat, which is what the report below must say.
    for (int index : {1, 3}) {
        const std::string frame = Bytes(DataFrame::Build("x", index));
        ::sendto(sender.fd.Get(), frame.data(), frame.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Both frames have to be shown before the signal is sent. Otherwise the report could come
    // while the second is still on its way and count too few.
    while (out.count('\n') < 2 && timer.elapsed() < ProcessWaitMs) {
        listener.Process().waitForReadyRead(100);
        out += listener.Process().readAllStandardOutput();
    }
    QCOMPARE(out.count('\n'), 2);

    // Without --stats, SIGUSR1 still asks for the report, and the run goes on.
    const auto pid = pid_t(listener.Process().processId());
    ::kill(pid, SIGUSR1);
    const QByteArray report =
        "wirelet-peer: from 127.0.0.1:" + QByteArray::number(ntohs(LocalAddress(sender).sin_port)) +
        ": 2 frames (248 bytes), 0 index repeats, 1 index gaps\n";
    QByteArray err;
    // Standard error first holds the line with the port and perhaps other notes, so it is
    // collected until the whole report line has come, however it is split.
    timer.restart();
    while (!err.contains(report) && timer.elapsed() < ProcessWaitMs) {
        listener.Process().waitForReadyRead(100);
        err += listener.Process().readAllStandardError();
    }
    QVERIFY2(err.contains(report), err.constData());
    QVERIFY2(err.contains("received 2 frames (248 bytes)"), err.constData());
    // The signal asks for a report only. A process without a handler for SIGUSR1 would have been
    // ended by it.
    QCOMPARE(listener.Process().state(), QProcess::Running);

    ::kill(pid, SIGTERM);
    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 130);
    // The report was already taken out of standard error above, so the rest is what the stop
    // added: without --stats, the summary and no line per sender.
    QVERIFY2(!result.err.contains("index gaps"), result.err.constData()); // the end: summary only
}

void TestPeer::stopSignalExits130_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("expecting");
    QTest::addColumn<QString>("input"); // --stdin from this file; empty: a listener

    QTest::newRow("SIGTERM, idle") << int(SIGTERM) << false << "";
    QTest::newRow("SIGTERM before --expect was met") << int(SIGTERM) << true << "";
    QTest::newRow("SIGINT, idle") << int(SIGINT) << false << "";
    QTest::newRow("SIGINT before --expect was met") << int(SIGINT) << true << "";
    // Input always readable: a signal stayed pending, the run went on for ever.
    QTest::newRow("SIGTERM, --stdin reading a line without end")
        << int(SIGTERM) << false << "/dev/zero";
}

void TestPeer::stopSignalExits130() {
    QFETCH(int, signal);
    QFETCH(bool, expecting);
    QFETCH(QString, input);

    // Bound for each row, though only the one with input sends to it. Having a receiver keeps a
    // refused datagram from ending the run before the signal does.
    Socket sink(SOCK_DGRAM); // where --stdin sends
    const std::uint16_t sinkPort = sink.BindLoopback();
    QVERIFY(sinkPort != 0);
    QStringList arguments = input.isEmpty()
                                ? QStringList{"tcp-listen", "127.0.0.1", "0", "--timeout", "30"}
                                : QStringList{"udp-send", "127.0.0.1", QString::number(sinkPort),
                                              "--stdin",  "--timeout", "30"};
    // With an --expect still open the signal must win over it: the code is 130 and not that of a
    // missed expectation or a timeout.
    if (expecting)
        arguments << "--expect"
                  << "1";
    Background peer(arguments, {}, {}, input);
    if (input.isEmpty())
        QVERIFY(peer.ListeningPort() != 0);
    else
        QVERIFY(peer.Process().waitForStarted(ProcessWaitMs));
    // The port line or the start of the process alone does not prove that the handlers are in
    // place. A signal sent too early would kill the peer the default way and there would be
    // neither an exit code of 130 nor a summary.
    QVERIFY(WaitStopSignalsCaught(peer.Process().processId()));
    ::kill(pid_t(peer.Process().processId()), signal);
    const Result result = peer.Finish();
    QCOMPARE(result.exitCode, 130);
    QVERIFY2(result.err.contains("received 0 frames"), result.err.constData());
}

void TestPeer::blockedWriteEndsByInterruptOrTimeout_data() {
    // Three ways out of a write that cannot go on: either signal, or the peer's own time limit.
    // With a signal the 60 s limit must play no part.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("signal"); // 0: none
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("SIGINT") << QStringList{} << int(SIGINT) << 130 << "";
    QTest::newRow("SIGTERM, with a --timeout yet to run")
        << QStringList{"--timeout", "60"} << int(SIGTERM) << 130 << "";
    // The %1 is the server's port, known only in the test, and #1 is the number of the connection.
    QTest::newRow("--timeout") << QStringList{"--timeout", "1"} << 0 << 3
                               << "timed out after 1 s sending to 127.0.0.1:%1#1";
}

void TestPeer::blockedWriteEndsByInterruptOrTimeout() {
    QFETCH(QStringList, options);
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    // A server that accepts but never reads: the peer's writes soon block.
    Socket server(SOCK_STREAM);
    const std::uint16_t port = server.BindLoopback();
    QVERIFY(port != 0);
    QCOMPARE(::listen(server.fd.Get(), 1), 0);
    Background client(
        QStringList{"tcp-connect", "127.0.0.1", QString::number(port), "--count", "100000000"} +
        options);
    // On a listening socket, readable means that a connection waits to be accepted.
    QVERIFY(server.Readable(ProcessWaitMs));
    Socket connection(wirelet::UniqueFd(::accept(server.fd.Get(), nullptr, nullptr)));
    QVERIFY(connection.fd);
    // Blocked: what waits unread at the server has stopped growing.
    int queued = -1;
    QElapsedTimer timer;
    timer.start();
    // The two start values differ, so at least one round is made. The loop ends when two readings
    // 100 ms apart are equal: by then both sockets' buffers are full and the peer has nowhere to
    // write.
    for (int last = -2; queued != last && timer.elapsed() < ProcessWaitMs;) {
        last = queued;
        QThread::msleep(100);
        ::ioctl(connection.fd.Get(), FIONREAD, &queued);
    }
    QVERIFY2(queued > 0, qPrintable(QString::number(queued)));
    if (signal != 0)
        ::kill(pid_t(client.Process().processId()), signal);
    const Result result = client.Finish();
    QCOMPARE(result.exitCode, exitCode);
    // Filled in only where the placeholder is; the rows with a signal expect no particular
    // message, and an empty text is contained in any output.
    const QString expected = message.contains("%1") ? message.arg(port) : message;
    QVERIFY2(result.err.contains(expected.toUtf8()), result.err.constData());
    QVERIFY2(result.err.contains("sent "), result.err.constData()); // the summary
}

void TestPeer::connectionThatDoesNotReadStallsNoOther() {
    // 12.4 million bytes for each connection. They must not fit in the buffers, or the idle client
    // would never hold anything up and the test would prove nothing.
    constexpr int Count = 100000; // far more than the socket buffers of one connection hold
    Background listener(
        {"tcp-listen", "127.0.0.1", "0", "--count", QString::number(Count), "--timeout", "30"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);

    Socket idle(SOCK_STREAM); // connects and never reads
    // Set before connecting, so the small window holds from the start and the listener's writes to
    // this client block early.
    const int small = 4096;
    ::setsockopt(idle.fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QVERIFY(idle.Connect(port));
    Socket reader(SOCK_STREAM);
    QVERIFY(reader.Connect(port));

    // The idle client connected first and is number 1, so a listener that served its connections
    // one after another would never get to this one. Twice the usual wait is allowed for the
    // amount of data.
    const QByteArray stream = reader.ReadStream(qsizetype(Count) * 124, 2 * ProcessWaitMs);
    QCOMPARE(stream.size(), qsizetype(Count) * 124);
    for (qsizetype offset = 0; offset < stream.size(); offset += 124) {
        const auto frame = DataFrame::Decode(
            reinterpret_cast<const std::uint8_t*>(stream.constData() + offset), 124);
        // Each piece of 124 bytes is checked for its header and text. A frame cut or repeated
        // after a partial write would shift all that follow.
        if (frame.OpCode != 2 || frame.Command != 3 || frame.Text() != "123")
            QFAIL(qPrintable("frame at " + QString::number(offset) + " is not a whole frame"));
    }

    // The idle client leaves with frames unread (a reset): the listener loses
    // that connection alone and serves on.
    idle.fd.Reset();
    static const QRegularExpression closed(
        R"(cannot send to 127\.0\.0\.1:\d+#1: .*; connection closed)");
    QByteArray err;
    QElapsedTimer timer;
    timer.start();
    // The message is awaited, not just looked for: the listener learns of the reset with its next
    // write to that connection.
    while (!closed.match(QString::fromUtf8(err)).hasMatch() && timer.elapsed() < ProcessWaitMs) {
        listener.Process().waitForReadyRead(100);
        err += listener.Process().readAllStandardError();
    }
    QVERIFY2(closed.match(QString::fromUtf8(err)).hasMatch(), err.constData());
    QCOMPARE(listener.Process().state(), QProcess::Running);
    // A client that comes after the failure must still be accepted and get its own frames from the
    // beginning.
    Socket late(SOCK_STREAM);
    QVERIFY(late.Connect(port));
    QVERIFY(late.ReadStream(124, ProcessWaitMs).size() >= 124); // its --count frames begin
}

void TestPeer::listenerOutOfDescriptorsWaitsIdle() {
    constexpr double Timeout = 2;
    // Few descriptors: most of the clients below stay pending, unaccepted.
    Background listener({"tcp-listen", "127.0.0.1", "0", "--timeout", QString::number(Timeout)}, {},
                        [] {
                            // Runs in the child alone, before the peer starts. The limit includes
                            // the descriptors the peer opens for itself, so fewer than 16 are left
                            // for connections.
                            const rlimit few{16, 16};
                            ::setrlimit(RLIMIT_NOFILE, &few);
                        });
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);
    std::vector<std::unique_ptr<Socket>> clients;
    // connect succeeds for these even when the listener does not accept them: the kernel completes
    // the connection and keeps it waiting in the backlog. The listening socket thus stays readable
    // all the time, and a loop that only polls it would spin.
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Socket>(SOCK_STREAM));
        QVERIFY(clients.back()->Connect(port));
    }
    QElapsedTimer sinceLastClient;
    sinceLastClient.start();

    // Waiting on a listener it cannot accept from costs next to nothing.
    const qint64 pid = listener.Process().processId();
    // Leaves the starting and the accepting of the first clients out of the measurement.
    QThread::msleep(300);
    const double cpuBefore = CpuSeconds(pid);
    QElapsedTimer window;
    window.start();
    QThread::msleep(1000);
    const double cpu = CpuSeconds(pid) - cpuBefore;
    const double wall = double(window.elapsed()) / 1000;
    QVERIFY2(cpuBefore >= 0 && cpu >= 0, "the listener ended early");
    // A loop that keeps trying would use close to a whole processor for that second. A fifth of it
    // leaves room for retries at intervals and for a slow machine.
    QVERIFY2(cpu < 0.2 * wall, qPrintable(QString("%1 s of CPU in %2 s").arg(cpu).arg(wall)));

    // And it ends when idle for --timeout, not later.
    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    // Measured from the last client, as the idle time starts there at the latest. With a --timeout
    // of 2 s that is 4.5 s, and the clients still waiting must not count as activity that extends
    // it.
    QVERIFY2(sinceLastClient.elapsed() < (Timeout + 2.5) * 1000,
             qPrintable(QString::number(sinceLastClient.elapsed())));
    QVERIFY2(result.err.contains("cannot accept: Too many open files"), result.err.constData());
}

void TestPeer::quietListenerTellsItsPort_data() {
    QTest::addColumn<QString>("role");
    QTest::newRow("udp-listen") << "udp-listen";
    QTest::newRow("tcp-listen") << "tcp-listen";
}

// On port 0 with -q the listener's port is still told: the frame sent there arrives.
void TestPeer::quietListenerTellsItsPort() {
    QFETCH(QString, role);

    Background listener({role, "-q", "127.0.0.1", "0", "--expect", "1", "--timeout", "30"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);
    const bool udp = role == "udp-listen";
    Socket sender(udp ? SOCK_DGRAM : SOCK_STREAM);
    QVERIFY(sender.Connect(port));
    const std::string frame = Bytes(DataFrame::Build("told", 1));
    QCOMPARE(::send(sender.fd.Get(), frame.data(), frame.size(), 0), ssize_t(frame.size()));
    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    QVERIFY(result.out.isEmpty()); // -q: no frame line
    // Equal and not just contained: with -q neither a summary nor a note on the connection may be
    // added to the line with the port.
    QCOMPARE(result.err, "wirelet-peer: listening on 127.0.0.1:" + QByteArray::number(port) + "\n");
}

void TestPeer::rawStreamsInPieces_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("piped");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("limited"); // the address space held to what an idle peer uses + 56 MiB

    // A file several times the limit: it was read whole (std::bad_alloc, 134).
    QTest::newRow("a file of 256 MiB, memory held")
        << qint64(256) * 1024 * 1024 << false << 1 << true;
    // A pipe can be read only once, so for the second round the peer must have kept the content.
    // The size is no multiple of 64 KiB, which gives a short last piece.
    QTest::newRow("a pipe of 200 000 bytes, two rounds") << qint64(200000) << true << 2 << false;
}

// Over TCP a --raw block goes in pieces, byte for byte, counted as one block.
void TestPeer::rawStreamsInPieces() {
    QFETCH(qint64, size);
    QFETCH(bool, piped);
    QFETCH(int, count);
    QFETCH(bool, limited);
#if defined(__SANITIZE_ADDRESS__)
    if (limited)
        QSKIP("AddressSanitizer reserves address space far beyond any limit set here");
#endif
    QFile file(files_.filePath("large"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // resize makes the file its full length without writing the zeros, so 256 MiB cost neither
    // time nor disk space.
    QVERIFY(file.resize(size)); // sparse: zero but for the marks
    // The same five offsets as in RawMark, which gives the value for each. An offset missing here
    // would leave a zero where the check below wants a mark.
    for (const qint64 at : {qint64(0), qint64(65535), qint64(65536), qint64(131072), size - 1}) {
        QVERIFY(file.seek(at));
        QVERIFY(file.putChar(RawMark(at, size)));
    }
    file.close();
    qint64 limitKb = 0;
    if (limited) {
        const qint64 idle = IdlePeerAddressSpaceKb();
        QVERIFY(idle > 0);
        // The allowance is far below the 256 MiB of the file, so reading it whole, or mapping it
        // into memory, could not succeed. What the program and its libraries take is measured
        // first, as it differs between builds.
        limitKb = idle + qint64{56} * 1024;
    }

    Socket server(SOCK_STREAM);
    const std::uint16_t port = server.BindLoopback();
    QVERIFY(port != 0);
    QCOMPARE(::listen(server.fd.Get(), 1), 0);
    QProcess peer;
    // The file name becomes part of a shell line only behind `cat` and is quoted there. Otherwise
    // it is passed as an argument, which the shell does not touch.
    peer.start("/bin/sh", ShellRunningPeer(limitKb, piped ? "cat '" + file.fileName() + "'" : "",
                                           {"tcp-connect", "127.0.0.1", QString::number(port),
                                            "--raw", piped ? "-" : file.fileName(), "--count",
                                            QString::number(count), "--timeout", "30"}));
    QVERIFY(server.Readable(ProcessWaitMs));
    Socket connection(wirelet::UniqueFd(::accept(server.fd.Get(), nullptr, nullptr)));
    QVERIFY(connection.fd);

    // The stream, checked as it comes: every round the file's bytes.
    const qint64 total = size * count;
    qint64 received = 0;
    qint64 firstWrong = -1;
    // On the heap because of its size; each recv may fill it in part only, which the loop allows
    // for.
    std::vector<char> buffer(1 << 20);
    QElapsedTimer timer;
    timer.start();
    // Two limits: one for the whole transfer and one for a gap without data. The end of the stream
    // is the usual way out.
    while (timer.elapsed() < qint64{6} * ProcessWaitMs && connection.Readable(ProcessWaitMs)) {
        const ssize_t n = ::recv(connection.fd.Get(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n && firstWrong < 0; ++i) {
            // The position in the stream modulo the size is the position in the file, so the same
            // check serves a second round. After the first wrong byte the comparing stops but the
            // reading goes on, or the peer would block in its write and never finish.
            if (buffer[std::size_t(i)] != RawMark((received + i) % size, size))
                firstWrong = received + i;
        }
        received += n;
    }
    QVERIFY(peer.waitForFinished(ProcessWaitMs));
    const QByteArray err = peer.readAllStandardError();
    // A peer ended by a signal, as after an abort, would be a CrashExit, and its exit code would
    // mean nothing. Therefore this comes before the code.
    QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
    QVERIFY2(peer.exitCode() == 0, err.constData());
    QCOMPARE(received, total);
    QCOMPARE(firstWrong, qint64(-1));
    // A block counts once per round, however many pieces it went in: one frame for the large file,
    // two for the pipe.
    QVERIFY2(err.contains(QString("sent %1 frames (%2 bytes)").arg(count).arg(total).toUtf8()),
             err.constData());
}

// Out of memory the peer says so and exits 1, whatever it was doing: here
// holding a piped --raw block (kept whole for later rounds), which cannot
// reach its bound of 64 MiB in an address space of 56 MiB more than it needs
// idle.
void TestPeer::outOfMemoryExits1() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer reserves address space far beyond any limit set here");
#endif
    const qint64 idle = IdlePeerAddressSpaceKb();
    QVERIFY(idle > 0);
    QProcess peer;
    // head offers 100 000 000 bytes, more than the 64 MiB a piped block may have, so the memory
    // runs out before the input does. The peer is the last command of the pipe, and its exit
    // status is the shell's.
    peer.start("/bin/sh", ShellRunningPeer(idle + qint64{56} * 1024, "head -c 100000000 /dev/zero",
                                           {"tcp-connect", "127.0.0.1", "9", "--raw", "-"}));
    QVERIFY(peer.waitForFinished(ProcessWaitMs));
    const QByteArray err = peer.readAllStandardError();
    QCOMPARE(peer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(peer.exitCode(), 1);
    // Compared in full: one line, with no summary and no text from the C++ runtime.
    QCOMPARE(err, QByteArray("wirelet-peer: out of memory\n"));
}

void TestPeer::checkPrintsTheRulesAsUnderstood() {
    const QString login = QStringLiteral(WIRELET_SOURCE_DIR "/tools/peer/examples/login.toml");
    // A role and its operands may come along: --check still opens nothing.
    for (const QStringList& arguments :
         {QStringList{"--check", "--rules", login},
          QStringList{"tcp-listen", "127.0.0.1", "0", "--check", "--rules", login}}) {
        const Result result = RunPeer(arguments);
        QCOMPARE(result.exitCode, 0);
        QVERIFY2(result.out.contains("5 rules, 1 connect frame, 1 timer"), result.out.constData());
        QVERIFY2(result.out.contains("rule 1 (line 10): when state \"start\", text matches regex"),
                 result.out.constData());
        // Without a line about listening on a port: the second set of arguments names a listener,
        // yet none may be opened.
        QVERIFY2(result.err.isEmpty(), result.err.constData());
    }
}

// A rules file whose first answer is late and in two frames, the second
// later still; a frame right behind it is answered at once by the rules but
// must not overtake; an ignored and an unmatched frame get nothing.
void TestPeer::rulesAnswerInOrderWhateverTheirDelays_data() {
    QTest::addColumn<bool>("tcp");
    QTest::newRow("udp-listen, per sender") << false;
    QTest::newRow("tcp-listen, per connection") << true;
}

void TestPeer::rulesAnswerInOrderWhateverTheirDelays() {
    QFETCH(bool, tcp);
    const QString rules = File("order.toml", R"([[rule]]
text = "SLOW"
reply = [{ text = "late", delay_ms = 300 }, { text = "later", delay_ms = 100 }]
next = "slowed"

[[rule]]
state = "slowed"
text = "FAST"
reply = [{ text = "fast {state} {index+1}" }]

[[rule]]
text = "HUSH"
action = "ignore"
)");
    Background device({tcp ? "tcp-listen" : "udp-listen", "127.0.0.1", "0", "--rules", rules,
                       "--json", "--stats", "--timeout", "1"});
    const std::uint16_t port = device.ListeningPort();
    QVERIFY(port != 0);
    Socket client(tcp ? SOCK_STREAM : SOCK_DGRAM);
    QVERIFY(client.Connect(port));
    std::string frames;
    // SLOW moves the sender to the state "slowed", which the rule for FAST demands. So FAST is
    // matched at once, while the answers to SLOW are still waiting. NOPE fits no rule.
    for (const auto& [text, index] : {std::pair{"SLOW", 1}, {"FAST", 7}, {"HUSH", 8}, {"NOPE", 9}})
        frames += Bytes(DataFrame::Build(text, index));
    QByteArray answers;
    if (tcp) {
        // The four frames go out together in one stream, so the second is there long before the
        // first answer is due. In the UDP case each frame is a datagram of its own.
        QVERIFY(client.SendAll(frames));
        // Asks for the bytes of just the three answers and leaves the connection open; what may
        // follow is looked at after the device has ended.
        answers = client.ReadStream(3 * qsizetype(wirelet::FrameSize), ProcessWaitMs);
    } else {
        for (std::size_t at = 0; at < frames.size(); at += wirelet::FrameSize)
            QCOMPARE(::send(client.fd.Get(), frames.data() + at, wirelet::FrameSize, 0),
                     ssize_t(wirelet::FrameSize));
        for (int k = 0; k < 3; ++k)
            answers += client.Receive(nullptr, ProcessWaitMs).value_or(QByteArray());
    }
    // "fast" has no delay, but it comes after both answers to the frame before it. {state} is the
    // state when FAST was handled and {index+1} is one more than its Index 7.
    QCOMPARE(FrameTexts(answers), (QStringList{"late", "later", "fast slowed 8"}));

    const Result result = device.Finish();
    QCOMPARE(result.exitCode, 0);
    // Nothing for HUSH or NOPE: the stream just ends, no datagram is left.
    QVERIFY(tcp ? client.ReadStream(1, ProcessWaitMs).isEmpty() : !client.Readable(0));
    const QList<QJsonObject> records = JsonLines(result.out);
    // Four frames received and three sent, each on a line of its own.
    QCOMPARE(records.size(), 4 + 3);
    struct Expected {
        bool sent;
        QString text;
        // 0 for both the rule and its line means that no rule matched, as for NOPE. The ignored
        // frame does name its rule, which tells the two apart.
        int rule;
        int line;
        QString before;
        QString after;
    };
    // Each frame received is recorded as it arrives, each sent as it goes.
    const QList<Expected> expected{
        {false, "SLOW", 1, 1, "start", "slowed"},
        {false, "FAST", 2, 6, "slowed", "slowed"},
        {false, "HUSH", 3, 11, "slowed", "slowed"},
        {false, "NOPE", 0, 0, "slowed", "slowed"},
        {true, "late", 1, 1, "start", "slowed"},
        {true, "later", 1, 1, "start", "slowed"},
        {true, "fast slowed 8", 2, 6, "slowed", "slowed"},
    };
    // The order is fixed: the four arrivals are recorded within the first 300 ms, before any
    // answer leaves. An answer carries the states of the frame that caused it, so "late" still
    // tells "start" although the sender has moved on.
    for (int k = 0; k < records.size(); ++k) {
        const QJsonObject& r = records[k];
        const Expected& e = expected[k];
        QCOMPARE(r.value("sent").toBool(), e.sent);
        QCOMPARE(r.contains("from"), !e.sent);
        QCOMPARE(r.contains("to"), e.sent);
        QCOMPARE(r.value("text").toString(), e.text);
        // The default of -1 makes a missing key differ from a recorded 0.
        QCOMPARE(r.value("rule").toInt(-1), e.rule);
        QCOMPARE(r.value("rule_line").toInt(-1), e.line);
        QCOMPARE(r.value("state_before").toString(), e.before);
        QCOMPARE(r.value("state_after").toString(), e.after);
        QCOMPARE(r.value("cause").toString(), e.sent ? "reply" : "");
    }
    for (const char* count : {"rule 1 (line 1): 1\n", "rule 2 (line 6): 1\n",
                              "rule 3 (line 11): 1\n", "unmatched: 1\n", "replies dropped: 0\n"})
        QVERIFY2(result.err.contains(count), result.err.constData());
}

// [connect] greets as a connection opens (a device that talks first: at its
// start), then [[every]] beats, {counter} and the Index counting what this
// connection has sent.
void TestPeer::rulesGreetAndBeat_data() {
    QTest::addColumn<QString>("role");
    QTest::newRow("tcp-listen") << "tcp-listen";
    QTest::newRow("tcp-connect") << "tcp-connect";
    QTest::newRow("udp-send") << "udp-send";
}

void TestPeer::rulesGreetAndBeat() {
    QFETCH(QString, role);
    // Index and {counter} can be compared because the greeting is the first frame sent: it has
    // Index 0 and the beats then follow with 1 and 2.
    const QString rules = File("beat.toml", R"([connect]
reply = [{ text = "HELLO" }]

[[every]]
ms = 50
frame = { opcode = 9, text = "BEAT {counter}" }
)");
    const QStringList options{"--rules", rules, "--timeout", "5"};
    // Empty at first because the order depends on the role: a listener has to run before the test
    // can connect, while for the other roles the test's socket must be bound first. It still lives
    // to the end of the test, which stops the peer.
    std::optional<Background> device;
    Socket test(role == "udp-send" ? SOCK_DGRAM : SOCK_STREAM);
    if (role == "tcp-listen") {
        device.emplace(QStringList{role, "127.0.0.1", "0"} + options);
        const std::uint16_t port = device->ListeningPort();
        QVERIFY(port != 0);
        QVERIFY(test.Connect(port));
    } else {
        const std::uint16_t port = test.BindLoopback();
        QVERIFY(port != 0);
        // The socket must listen before the peer is started, or its connect would be refused and
        // the run would end.
        if (role == "tcp-connect")
            QCOMPARE(::listen(test.fd.Get(), 1), 0);
        device.emplace(QStringList{role, "127.0.0.1", QString::number(port)} + options);
        if (role == "tcp-connect") {
            QVERIFY(test.Readable(ProcessWaitMs));
            // The accepted connection takes the listener's place in `test`, so the reading below
            // is the same for each role. The listener has done its work by then.
            test = Socket(wirelet::UniqueFd(::accept(test.fd.Get(), nullptr, nullptr)));
        }
    }
    QByteArray bytes;
    if (role == "udp-send") {
        // One datagram per frame here, where a stream is read by its length. A frame that does not
        // come within the wait adds nothing, and the comparison of the texts shows it.
        for (int k = 0; k < 3; ++k)
            bytes += test.Receive(nullptr, ProcessWaitMs).value_or(QByteArray());
    } else {
        bytes = test.ReadStream(3 * qsizetype(wirelet::FrameSize), ProcessWaitMs);
    }
    QCOMPARE(FrameTexts(bytes), (QStringList{"HELLO", "BEAT 1", "BEAT 2"}));
    for (int k = 0; k < 3; ++k) {
        // Frames are fixed in size, so the k-th starts at k times 124. The greeting keeps the
        // OpCode 2 of an ordinary frame as its rule sets none; the beats have the 9 from the file.
        const auto* frame = reinterpret_cast<const std::uint8_t*>(bytes.constData()) +
                            std::size_t(k) * wirelet::FrameSize;
        const DataFrame decoded = DataFrame::Decode(frame, wirelet::FrameSize);
        QCOMPARE(int(decoded.Index), k);
        QCOMPARE(int(decoded.OpCode), k == 0 ? 2 : 9);
    }
}

// A rule's close or reset comes after its replies, however late they are.
void TestPeer::ruleEndsTheConnection_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("close") << "close";
    QTest::newRow("reset") << "reset";
}

void TestPeer::ruleEndsTheConnection() {
    QFETCH(QString, action);
    // The %1 is the only placeholder in the text; arg would fill in a second one too, so a '%'
    // followed by a digit must not be added elsewhere in the rules.
    const QString rules = File("end.toml", QString(R"([[rule]]
text = "BYE"
reply = [{ text = "gone", delay_ms = 100 }]
action = "%1"
)")
                                               .arg(action)
                                               .toUtf8());
    Background device({"tcp-listen", "127.0.0.1", "0", "--rules", rules, "--timeout", "5"});
    const std::uint16_t port = device.ListeningPort();
    QVERIFY(port != 0);
    Socket client(SOCK_STREAM);
    QVERIFY(client.Connect(port));
    QVERIFY(client.SendAll(Bytes(DataFrame::Build("BYE", 1))));
    // Reads exactly the one answer. That it came at all shows that the end waited for the 100 ms
    // of its delay.
    const QByteArray reply = client.ReadStream(qsizetype(wirelet::FrameSize), ProcessWaitMs);
    QCOMPARE(FrameTexts(reply), QStringList{"gone"});
    // Readable again without another frame to come: the end itself is what has arrived. recv then
    // gives 0 for an orderly close and fails with ECONNRESET for a reset.
    QVERIFY(client.Readable(ProcessWaitMs));
    char byte = 0;
    const ssize_t n = ::recv(client.fd.Get(), &byte, 1, 0);
    if (action == "close")
        QCOMPARE(n, ssize_t(0));
    else
        QVERIFY(n < 0 && errno == ECONNRESET);
    QByteArray err;
    // The listener's own message must name the rule as the cause, so that it is not mistaken for
    // an end by the other side.
    QVERIFY2(
        WaitErr(device, err, (action == "close" ? " closed" : " reset") + QByteArray(" by a rule")),
        err.constData());
}

void TestPeer::repliesToAClosedConnectionAreDropped() {
    // A rule without conditions matches any frame. The second answer has no delay of its own but
    // stands behind the first, so both are still waiting when the client goes.
    const QString rules = File("late.toml", R"([[rule]]
reply = [{ text = "late", delay_ms = 300 }, { text = "later" }]
)");
    Background device(
        {"tcp-listen", "127.0.0.1", "0", "--rules", rules, "--stats", "--timeout", "1"});
    const std::uint16_t port = device.ListeningPort();
    QVERIFY(port != 0);
    {
        // The block ends the client's life straight after sending, well within the 300 ms.
        Socket client(SOCK_STREAM);
        QVERIFY(client.Connect(port));
        QVERIFY(client.SendAll(Bytes(DataFrame::Build("ASK", 1))));
    } // closed before either reply was due
    const Result result = device.Finish();
    QCOMPARE(result.exitCode, 0);
    // The rule counts as matched as soon as the frame has come, even if none of its answers gets
    // out. The two answers are counted separately as dropped.
    QVERIFY2(result.err.contains("rule 1 (line 1): 1\n"), result.err.constData());
    QVERIFY2(result.err.contains("replies dropped: 2\n"), result.err.constData());
}

// SIGHUP: a bad file is refused with its place and the rules in force stay; a
// good one answers from the next frame on, the sender's state kept.
void TestPeer::hangupReloadsTheRules() {
    // LOGIN moves the sender to the state "ready", and the only rule with an answer works in that
    // state. An answer therefore tells which rules are in force and that the state is known.
    const QString rules = File("reload.toml", R"([[rule]]
text = "LOGIN"
next = "ready"

[[rule]]
state = "ready"
reply = [{ text = "one {state}" }]
)");
    Background device({"udp-listen", "127.0.0.1", "0", "--rules", rules, "--timeout", "30"});
    const std::uint16_t port = device.ListeningPort();
    QVERIFY(port != 0);
    const auto pid = pid_t(device.Process().processId());
    Socket client(SOCK_DGRAM);
    QVERIFY(client.Connect(port));
    // Sends one frame and waits for one answer; no answer gives an empty list after the full wait.
    // It fits only questions that the rules do answer.
    auto ask = [&](const char* text) {
        const std::string frame = Bytes(DataFrame::Build(text, 1));
        ::send(client.fd.Get(), frame.data(), frame.size(), 0);
        return FrameTexts(client.Receive(nullptr, ProcessWaitMs).value_or(QByteArray()));
    };
    // Sent without `ask` as this rule has no answer to wait for. UDP over loopback keeps the
    // order, so it is handled before the question that follows.
    const std::string login = Bytes(DataFrame::Build("LOGIN", 1));
    ::send(client.fd.Get(), login.data(), login.size(), 0);
    QCOMPARE(ask("ASK"), QStringList{"one ready"});

    QByteArray err;
    // Writes over the file the peer was started with; the peer reads it again only when told by
    // the signal.
    File("reload.toml", "[[rule]]\nbogus = 1\n");
    ::kill(pid, SIGHUP);
    QVERIFY2(WaitErr(device, err,
                     "reload refused, the rules in force stay: " + rules.toUtf8() + ":2:1:"),
             err.constData());
    QCOMPARE(ask("ASK"), QStringList{"one ready"});

    // The new file has no rule for LOGIN, so nothing in it leads to "ready". A sender put back to
    // "start" would get no answer; "two ready" proves that both the new rule and the old state are
    // there.
    File("reload.toml", R"([[rule]]
state = "ready"
reply = [{ text = "two {state}" }]
)");
    ::kill(pid, SIGHUP);
    // `err` still holds the earlier refusal, which does not contain this text, so the wait is for
    // the second reload.
    QVERIFY2(WaitErr(device, err, "rules reloaded"), err.constData());
    QCOMPARE(ask("ASK"), QStringList{"two ready"});
    QCOMPARE(device.Process().state(), QProcess::Running);
}

// Starts the tests with a core application only, so no display is needed. The include below brings
// in the code that moc generates for a Q_OBJECT class defined in a source file, and it must come
// after the class.
QTEST_GUILESS_MAIN(TestPeer)
#include "tst_peer.moc"
