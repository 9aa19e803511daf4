// wirelet-peer: its stream cutting and output forms against the frame code, and
// the real binary over loopback (against this test's own sockets and against
// itself), including its error exits.

#include "net/DataFrame.h"
#include "tools/peer/PeerCore.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

using wirelet::DataFrame;

namespace {

constexpr int ProcessWaitMs = 10000;

QString PeerPath() {
    return QStringLiteral(WIRELET_PEER_PATH);
}

std::string Bytes(const DataFrame& frame) {
    const auto bytes = frame.ToBytes();
    return std::string(bytes.begin(), bytes.end());
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket of the test's own, closed at the end of the scope.
struct Socket {
    int fd;
    explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Binds to 127.0.0.1 on a port the system picks; returns it.
    std::uint16_t BindLoopback() {
        sockaddr_in address = Loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return 0;
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    bool Readable(int timeoutMs) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }
};

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Result RunPeer(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(PeerPath(), arguments);
    Result result;
    if (!process.waitForStarted(ProcessWaitMs))
        return result;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(ProcessWaitMs)) {
        process.kill();
        process.waitForFinished(ProcessWaitMs);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A peer left running in the background (a listener); killed when dropped.
class Background {
public:
    explicit Background(const QStringList& arguments) { process_.start(PeerPath(), arguments); }
    ~Background() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(ProcessWaitMs);
        }
    }
    // The port from the listener's "listening on a.b.c.d:PORT" line, 0 if none came.
    std::uint16_t ListeningPort() {
        static const QRegularExpression line("listening on [0-9.]+:([0-9]+)\n");
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ProcessWaitMs) {
            err_ += process_.readAllStandardError();
            const auto match = line.match(QString::fromUtf8(err_));
            if (match.hasMatch())
                return static_cast<std::uint16_t>(match.captured(1).toUInt());
            if (!process_.waitForReadyRead(100) && process_.state() == QProcess::NotRunning)
                return 0;
        }
        return 0;
    }
    Result Finish() {
        Result result;
        if (process_.waitForFinished(ProcessWaitMs) &&
            process_.exitStatus() == QProcess::NormalExit)
            result.exitCode = process_.exitCode();
        result.out = process_.readAllStandardOutput();
        result.err = err_ + process_.readAllStandardError();
        return result;
    }
    QProcess& Process() { return process_; }

private:
    QProcess process_;
    QByteArray err_;
};

QList<QJsonObject> JsonLines(const QByteArray& out) {
    QList<QJsonObject> objects;
    for (const QByteArray& line : out.split('\n')) {
        if (!line.isEmpty())
            objects.append(QJsonDocument::fromJson(line).object());
    }
    return objects;
}

} // namespace

class TestPeer : public QObject {
    Q_OBJECT

private slots:
    void assemblerCutsStreamIntoFrames_data();
    void assemblerCutsStreamIntoFrames();
    void formatsBlockAsWindowShowsIt_data();
    void formatsBlockAsWindowShowsIt();
    void jsonKeepsEveryField();

    void udpSendProducesFramesTheFrameCodeDecodes();
    void udpListenShowsFramesBuiltByTheFrameCode();
    void tcpListenReassemblesAnySegmentation();
    void rawSendsBlocksAsGiven();
    void peerTalksToItself_data();
    void peerTalksToItself();
    void rateSpacesFramesOut();

    void errorsExitNonZero_data();
    void errorsExitNonZero();
    void refusedConnectionFails();
    void doubleDashEndsOptions();
    void stopSignalEndsWithSummary();
};

void TestPeer::assemblerCutsStreamIntoFrames_data() {
    QTest::addColumn<QList<int>>("pieces");
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("rest");

    QTest::newRow("one whole frame") << QList<int>{124} << 1 << 0;
    QTest::newRow("byte by byte") << QList<int>(124, 1) << 1 << 0;
    QTest::newRow("two frames in one piece") << QList<int>{248} << 2 << 0;
    QTest::newRow("split across pieces") << QList<int>{100, 100, 48} << 2 << 0;
    QTest::newRow("short tail") << QList<int>{124, 5} << 1 << 5;
    QTest::newRow("nothing") << QList<int>{} << 0 << 0;
}

void TestPeer::assemblerCutsStreamIntoFrames() {
    QFETCH(QList<int>, pieces);
    QFETCH(int, frames);
    QFETCH(int, rest);

    // A stream of consecutive frames, each with its own index, as one string.
    std::string stream;
    for (int i = 0; i < 3; ++i)
        stream += Bytes(DataFrame::Build("frame", i));

    peer::FrameAssembler assembler;
    std::vector<std::string> got;
    std::size_t offset = 0;
    for (int size : pieces) {
        for (auto& frame : assembler.Feed(stream.data() + offset, static_cast<std::size_t>(size)))
            got.push_back(std::move(frame));
        offset += static_cast<std::size_t>(size);
    }
    QCOMPARE(int(got.size()), frames);
    for (std::size_t i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].size(), wirelet::FrameSize);
        QCOMPARE(got[i], stream.substr(i * wirelet::FrameSize, wirelet::FrameSize));
    }
    QCOMPARE(int(assembler.Pending()), rest);
    QCOMPARE(assembler.Finish(), stream.substr(got.size() * wirelet::FrameSize, rest));
    QCOMPARE(int(assembler.Pending()), 0);
}

void TestPeer::formatsBlockAsWindowShowsIt_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");

    QTest::newRow("empty text sends 123")
        << QByteArray::fromStdString(Bytes(DataFrame::Build("", 0))) << "02 0 03 123"
        << "0200000331323300";
    QTest::newRow("index wraps at 16 bits")
        << QByteArray::fromStdString(Bytes(DataFrame::Build("hello", 65537))) << "02 1 03 hello"
        << "02010003";
    QTest::newRow("index is little-endian") << QByteArray("\x02\x01\x02\x03", 4) << "02 513 03 "
                                            << "02010203";
    QTest::newRow("one byte holding 7") << QByteArray("\x07", 1) << "07 0 00 "
                                        << "07";
    QTest::newRow("three-digit opcode") << QByteArray("\xc8", 1) << "200 0 00 "
                                        << "c8";
    QTest::newRow("control bytes and backslash escaped")
        << QByteArray::fromStdString(Bytes(DataFrame::Build("a\nb\\c\x7f", 5)))
        << "02 5 03 a\\x0ab\\\\c\\x7f"
        << "02050003610a625c637f";
    QTest::newRow("120 text bytes without zero")
        << QByteArray::fromStdString(Bytes(DataFrame::Build(std::string(130, 'x'), 9)))
        << "02 9 03 " + QString(120, 'x') << "02090003";
    QTest::newRow("UTF-8 text passes unchanged")
        << QByteArray::fromStdString(Bytes(DataFrame::Build("收到", 1))) << "02 1 03 收到"
        << "02010003e694b6e588b0";
}

void TestPeer::formatsBlockAsWindowShowsIt() {
    QFETCH(QByteArray, block);
    QFETCH(QString, text);
    QFETCH(QString, hex);

    const sockaddr_in from = Loopback(4000);
    const std::string_view view(block.constData(), static_cast<std::size_t>(block.size()));
    QCOMPARE(QString::fromStdString(
                 peer::FormatBlock(peer::OutputForm::Text, from, 0, view, view.size())),
             "127.0.0.1:4000 " + text);
    QCOMPARE(QString::fromStdString(
                 peer::FormatBlock(peer::OutputForm::Text, from, 3, view, view.size())),
             "127.0.0.1:4000#3 " + text);
    const QString hexLine = QString::fromStdString(
        peer::FormatBlock(peer::OutputForm::Hex, from, 0, view, view.size()));
    QVERIFY2(hexLine.startsWith("127.0.0.1:4000 " + hex), qPrintable(hexLine));
    QCOMPARE(hexLine.size(), QString("127.0.0.1:4000 ").size() + 2 * block.size());
}

void TestPeer::jsonKeepsEveryField() {
    // Text with a byte that is not UTF-8: shown as U+FFFD, kept exactly in text_hex.
    const std::string block = Bytes(DataFrame::Build("ok\xff", 258));
    const std::string line = peer::FormatBlock(peer::OutputForm::Json, Loopback(5), 2, block, 300);
    QCOMPARE(line.find('\n'), std::string::npos);
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    QCOMPARE(object["from"].toString(), "127.0.0.1:5");
    QCOMPARE(object["conn"].toInt(), 2);
    QCOMPARE(object["size"].toInt(), 300);
    QCOMPARE(object["opcode"].toInt(), 2);
    QCOMPARE(object["index"].toInt(), 258);
    QCOMPARE(object["command"].toInt(), 3);
    QCOMPARE(object["text"].toString(), QString("ok") + QChar(0xFFFD));
    QCOMPARE(object["text_hex"].toString(), "6f6bff");
}

void TestPeer::udpSendProducesFramesTheFrameCodeDecodes() {
    Socket receiver(SOCK_DGRAM);
    const std::uint16_t port = receiver.BindLoopback();
    QVERIFY(port != 0);

    const Result result = RunPeer({"udp-send", "127.0.0.1", QString::number(port), "--count", "3",
                                   "--text", "héllo", "--index-from", "65535"});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.contains("sent 3 frames (372 bytes)"), result.err.constData());

    const int expectedIndex[] = {65535, 0, 1};
    for (int expected : expectedIndex) {
        QVERIFY(receiver.Readable(ProcessWaitMs));
        std::uint8_t buffer[2048];
        const ssize_t n = ::recv(receiver.fd, buffer, sizeof buffer, 0);
        QCOMPARE(n, ssize_t(wirelet::FrameSize));
        const DataFrame frame = DataFrame::Decode(buffer, static_cast<std::size_t>(n));
        QCOMPARE(frame.OpCode, wirelet::SentOpCode);
        QCOMPARE(frame.Command, wirelet::SentCommand);
        QCOMPARE(int(frame.Index), expected);
        QCOMPARE(frame.Text(), std::string("héllo"));
    }
    QVERIFY(!receiver.Readable(0));
}

void TestPeer::udpListenShowsFramesBuiltByTheFrameCode() {
    Background listener(
        {"udp-listen", "127.0.0.1", "0", "--json", "--expect", "5", "--timeout", "10"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);

    Socket sender(SOCK_DGRAM);
    const sockaddr_in to = Loopback(port);
    auto send = [&](const std::string& block) {
        ::sendto(sender.fd, block.data(), block.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    };
    send(Bytes(DataFrame::Build("", 0)));
    send(Bytes(DataFrame::Build("全文", 513)));
    send(std::string("\x07", 1));
    send(std::string());            // an empty datagram is one (empty) frame too
    send(std::string(300, '\x02')); // longer than a frame: its first 124 bytes, real size

    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    const auto objects = JsonLines(result.out);
    QCOMPARE(objects.size(), 5);
    struct Expected {
        int size, opcode, index, command;
        QString text;
    };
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
    }
}

void TestPeer::tcpListenReassemblesAnySegmentation() {
    Background listener({"tcp-listen", "127.0.0.1", "0", "--expect", "3", "--timeout", "10"});
    const std::uint16_t port = listener.ListeningPort();
    QVERIFY(port != 0);

    Socket client(SOCK_STREAM);
    const sockaddr_in to = Loopback(port);
    QCOMPARE(::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string stream =
        Bytes(DataFrame::Build("first", 1)) + Bytes(DataFrame::Build("second", 2)) + "\x09rest";
    // One byte, then the rest of the first frame with most of the second, then
    // the end: no write lines up with a frame boundary.
    const std::size_t cuts[] = {1, 200, stream.size() - 201};
    std::size_t offset = 0;
    for (std::size_t size : cuts) {
        QCOMPARE(::send(client.fd, stream.data() + offset, size, MSG_NOSIGNAL), ssize_t(size));
        offset += size;
        QTest::qWait(20); // lets each write arrive as a segment of its own
    }
    ::close(client.fd);
    client.fd = -1;

    const Result result = listener.Finish();
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    static const QRegularExpression from("^127\\.0\\.0\\.1:[0-9]+#1 ");
    for (QString line : lines) {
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
    arguments.insert(2, QString::number(port));
    const Result result = RunPeer(arguments << "--count"
                                            << "2",
                                  "from stdin");
    QCOMPARE(result.exitCode, 0);

    const QByteArray expected[] = {blocks[0], blocks[1], blocks[2], "from stdin"};
    for (int round = 0; round < 2; ++round) {
        for (const QByteArray& block : expected) {
            QVERIFY(receiver.Readable(ProcessWaitMs));
            char buffer[2048];
            const ssize_t n = ::recv(receiver.fd, buffer, sizeof buffer, 0);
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
    if (clients > 1)
        sendArguments << "--clients" << QString::number(clients);
    const Result sender = RunPeer(sendArguments);
    QCOMPARE(sender.exitCode, 0);
    const QStringList replies = QString::fromUtf8(sender.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(replies.size(), clients);
    QSet<QString> replyHeaders; // the listener counts its own frames from 0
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
    QVERIFY2(timer.elapsed() >= 190, qPrintable(QString::number(timer.elapsed())));
}

void TestPeer::errorsExitNonZero_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("no role") << QStringList{} << 2 << "missing role";
    QTest::newRow("unknown role") << QStringList{"udp-talk", "1"} << 2 << "unknown role 'udp-talk'";
    QTest::newRow("three-part address")
        << QStringList{"udp-send", "127.0.1", "5"} << 2 << "'127.0.1' is not a dotted IPv4";
    QTest::newRow("host name") << QStringList{"tcp-connect", "localhost", "5"} << 2
                               << "'localhost' is not a dotted IPv4";
    QTest::newRow("trailing text after address")
        << QStringList{"udp-send", "127.0.0.1 x", "5"} << 2 << "is not a dotted IPv4";
    QTest::newRow("port above 65535")
        << QStringList{"udp-send", "127.0.0.1", "65536"} << 2 << "port '65536' is outside 0-65535";
    QTest::newRow("negative port")
        << QStringList{"udp-listen", "--", "-1"} << 2 << "port '-1' is outside 0-65535";
    QTest::newRow("port with letters")
        << QStringList{"udp-listen", "80x"} << 2 << "port '80x' is outside 0-65535";
    QTest::newRow("sending to port 0")
        << QStringList{"udp-send", "127.0.0.1", "0"} << 2 << "cannot send to port 0";
    QTest::newRow("missing operand")
        << QStringList{"tcp-connect", "127.0.0.1"} << 2 << "expected HOST PORT";
    QTest::newRow("unknown option")
        << QStringList{"udp-listen", "0", "--frobnicate"} << 2 << "unknown option '--frobnicate'";
    QTest::newRow("option without its value")
        << QStringList{"udp-listen", "0", "--timeout"} << 2 << "option '--timeout' needs a value";
    QTest::newRow("bad count") << QStringList{"udp-send", "127.0.0.1", "9", "--count", "-3"} << 2
                               << "--count needs";
    QTest::newRow("zero timeout") << QStringList{"udp-listen", "0", "--timeout", "0"} << 2
                                  << "--timeout needs";
    QTest::newRow("clients with udp") << QStringList{"udp-send", "127.0.0.1", "9", "--clients", "2"}
                                      << 2 << "--clients is for tcp-connect only";
    QTest::newRow("json and hex") << QStringList{"udp-listen", "0", "--json", "--hex"} << 2
                                  << "--json and --hex exclude each other";
    QTest::newRow("unreadable raw file")
        << QStringList{"udp-send", "127.0.0.1", "9", "--raw", "/nonexistent/block"} << 2
        << "cannot read '/nonexistent/block'";
    QTest::newRow("timeout waiting for a frame")
        << QStringList{"udp-listen", "127.0.0.1", "0", "--expect", "1", "--timeout", "0.2"} << 3
        << "timed out after 0.2 s waiting for frames (0 of 1 arrived)";
}

void TestPeer::errorsExitNonZero() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    const Result result = RunPeer(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(QString::fromUtf8(result.err).contains(message), result.err.constData());
    QVERIFY(result.out.isEmpty()); // errors go to stderr only
}

void TestPeer::refusedConnectionFails() {
    // A port bound but not listening refuses every connection.
    Socket closed(SOCK_STREAM);
    const std::uint16_t port = closed.BindLoopback();
    QVERIFY(port != 0);
    const Result result =
        RunPeer({"tcp-connect", "127.0.0.1", QString::number(port), "--timeout", "5"});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains("cannot connect to 127.0.0.1:" + QByteArray::number(port) +
                                 ": Connection refused"),
             result.err.constData());
}

void TestPeer::doubleDashEndsOptions() {
    // After "--" a text that looks like an option is an operand: here the role's
    // address, which then fails as an address rather than as an option.
    const Result asOperand = RunPeer({"udp-send", "--", "--text", "5"});
    QCOMPARE(asOperand.exitCode, 2);
    QVERIFY2(asOperand.err.contains("'--text' is not a dotted IPv4"), asOperand.err.constData());

    const Result help = RunPeer({"--help"});
    QCOMPARE(help.exitCode, 0);
    for (const char* option : {"--clients", "--count", "--text", "--index-from", "--rate", "--raw",
                               "--json", "--hex", "--expect", "--timeout", "--bind", "--stay"})
        QVERIFY2(help.out.contains(option), option);

    const Result version = RunPeer({"--version"});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QByteArray("wirelet-peer " WIRELET_VERSION "\n"));
}

void TestPeer::stopSignalEndsWithSummary() {
    for (const bool expecting : {false, true}) {
        QStringList arguments{"tcp-listen", "127.0.0.1", "0", "--timeout", "30"};
        if (expecting)
            arguments << "--expect"
                      << "1";
        Background listener(arguments);
        QVERIFY(listener.ListeningPort() != 0);
        listener.Process().terminate(); // SIGTERM
        const Result result = listener.Finish();
        QCOMPARE(result.exitCode, expecting ? 4 : 0);
        QVERIFY2(result.err.contains("received 0 frames"), result.err.constData());
    }
}

QTEST_GUILESS_MAIN(TestPeer)
#include "tst_peer.moc"
