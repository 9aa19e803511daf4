// A stream cut into 124-byte frames: whatever the pieces, every frame comes out
// whole and in step; a rest short of a frame comes out alone after a quiet
// second or when the caller takes it at the end of the connection.

#include "net/FrameAssembler.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

using namespace wirelet;
using namespace std::chrono_literals;

namespace {

using Time = FrameAssembler::Clock::time_point;
constexpr Time Start{};

// Frame n of connection c: every byte non-zero and unlike its neighbours', so
// that a frame out of step by any offset cannot compare equal.
FrameBytes Numbered(int connection, int n) {
    FrameBytes bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(1 + (connection * 37 + n * 101 + int(i) * 7) % 251);
    return bytes;
}

std::vector<std::uint8_t> Stream(int connection, int frames) {
    std::vector<std::uint8_t> stream;
    for (int n = 0; n < frames; ++n) {
        const FrameBytes frame = Numbered(connection, n);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// One piece of the stream as the window takes it: one receive after another,
// each asking for what the current frame still lacks, until the piece is used
// up. Returns the frames completed.
std::vector<FrameBytes> Feed(FrameAssembler& assembler, const std::uint8_t* piece, std::size_t size,
                             Time now) {
    std::vector<FrameBytes> frames;
    while (size > 0) {
        const std::size_t count = std::min(size, assembler.Missing());
        std::memcpy(assembler.Room(), piece, count);
        piece += count;
        size -= count;
        if (assembler.Commit(count, now))
            frames.push_back(assembler.TakeBytes());
    }
    return frames;
}

std::vector<FrameBytes> Feed(FrameAssembler& assembler, const std::vector<std::uint8_t>& piece,
                             Time now) {
    return Feed(assembler, piece.data(), piece.size(), now);
}

// The first `size` bytes of a frame, zero after them.
FrameBytes Prefix(const FrameBytes& frame, std::size_t size) {
    FrameBytes bytes{};
    std::copy_n(frame.begin(), size, bytes.begin());
    return bytes;
}

} // namespace

class TestFrameAssembler : public QObject {
    Q_OBJECT

private slots:
    // Frame 1 cut after `offset` bytes; its rest arrives with frame 2 whole.
    void splitAtEveryOffset_data() {
        QTest::addColumn<int>("offset");
        for (int offset = 1; offset < int(FrameSize); ++offset)
            QTest::addRow("after %d bytes", offset) << offset;
    }
    void splitAtEveryOffset() {
        QFETCH(int, offset);
        const auto cut = static_cast<std::size_t>(offset);
        const std::vector<std::uint8_t> stream = Stream(0, 2);
        FrameAssembler assembler;

        QVERIFY(Feed(assembler, stream.data(), cut, Start).empty());
        QCOMPARE(assembler.Held(), cut);
        QCOMPARE(assembler.Missing(), FrameSize - cut);
        const auto frames = Feed(assembler, stream.data() + cut, stream.size() - cut, Start + 1ms);
        QCOMPARE(frames.size(), std::size_t{2});
        QVERIFY(frames[0] == Numbered(0, 0));
        QVERIFY(frames[1] == Numbered(0, 1));
        QVERIFY(!assembler.Holding());
        QCOMPARE(assembler.Missing(), FrameSize);
    }

    // Bytes received elsewhere, handed over with Append a frame at a time: the
    // same frames whatever the pieces, and the rest held, due a quiet limit
    // after the last piece that brought a byte.
    void appendCutsPiecesIntoFrames_data() {
        QTest::addColumn<QList<int>>("pieces");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("rest");

        QTest::newRow("one whole frame") << QList<int>{124} << 1 << 0;
        QTest::newRow("byte by byte") << QList<int>(124, 1) << 1 << 0;
        QTest::newRow("two frames in one piece") << QList<int>{248} << 2 << 0;
        QTest::newRow("split across pieces") << QList<int>{100, 100, 48} << 2 << 0;
        QTest::newRow("short tail") << QList<int>{124, 5} << 1 << 5;
        QTest::newRow("short tail, then an empty piece") << QList<int>{124, 5, 0} << 1 << 5;
        QTest::newRow("nothing") << QList<int>{} << 0 << 0;
    }
    void appendCutsPiecesIntoFrames() {
        QFETCH(QList<int>, pieces);
        QFETCH(int, frames);
        QFETCH(int, rest);
        const std::vector<std::uint8_t> stream = Stream(0, 3);
        FrameAssembler assembler;
        std::vector<FrameBytes> got;
        std::size_t offset = 0;
        Time now = Start;
        Time lastByte = Start;
        for (int piece : pieces) {
            now += 100ms;
            const auto size = static_cast<std::size_t>(piece);
            for (std::size_t at = 0; at < size;) {
                const std::size_t taken =
                    assembler.Append(stream.data() + offset + at, size - at, now);
                QVERIFY(taken > 0);
                at += taken;
                if (assembler.Whole())
                    got.push_back(assembler.TakeBytes());
            }
            if (size > 0)
                lastByte = now;
            offset += size;
        }
        QCOMPARE(int(got.size()), frames);
        for (std::size_t i = 0; i < got.size(); ++i)
            QVERIFY(got[i] == Numbered(0, int(i)));
        QCOMPARE(int(assembler.Held()), rest);
        if (rest > 0) {
            QCOMPARE(assembler.Deadline(), lastByte + FrameAssembler::QuietLimit);
            QVERIFY(assembler.TakeBytes() ==
                    Prefix(Numbered(0, frames), static_cast<std::size_t>(rest)));
        }
        QVERIFY(!assembler.Holding());
    }

    // One byte every 10 ms: never a second's quiet, so nothing falls due and
    // every frame comes out whole when its 124th byte arrives.
    void dripOfOneByteEvery10ms() {
        const std::vector<std::uint8_t> stream = Stream(0, 3);
        FrameAssembler assembler;
        std::vector<FrameBytes> frames;
        Time now = Start;
        for (std::size_t i = 0; i < stream.size(); ++i, now += 10ms) {
            QVERIFY2(!assembler.Due(now), qPrintable(QStringLiteral("due at byte %1").arg(i)));
            const auto done = Feed(assembler, &stream[i], 1, now);
            if ((i + 1) % FrameSize != 0)
                QVERIFY(done.empty());
            frames.insert(frames.end(), done.begin(), done.end());
        }
        QCOMPARE(frames.size(), std::size_t{3});
        for (int n = 0; n < 3; ++n)
            QVERIFY(frames[std::size_t(n)] == Numbered(0, n));
    }

    // 100 connections, each cut into its own random pieces, the pieces taken
    // in turn across the connections: each keeps its own frames in step.
    void hundredConnectionsInterleaved() {
        constexpr int Connections = 100;
        constexpr int Frames = 20;
        std::array<FrameAssembler, Connections> assemblers;
        std::vector<std::vector<std::uint8_t>> streams;
        streams.reserve(Connections);
        std::vector<std::size_t> sent(Connections, 0);
        std::vector<std::vector<FrameBytes>> received(Connections);
        std::mt19937 random(7);
        for (int c = 0; c < Connections; ++c)
            streams.push_back(Stream(c, Frames));

        Time now = Start;
        for (bool more = true; more; now += 1ms) {
            more = false;
            for (int c = 0; c < Connections; ++c) {
                auto& stream = streams[std::size_t(c)];
                std::size_t& at = sent[std::size_t(c)];
                if (at == stream.size())
                    continue;
                // Connection c cuts into pieces of 1 to 2c + 2 bytes (up to 201).
                const std::size_t piece = std::min(
                    stream.size() - at,
                    std::uniform_int_distribution<std::size_t>(1, std::size_t(2 * c + 2))(random));
                const auto done = Feed(assemblers[std::size_t(c)], stream.data() + at, piece, now);
                auto& mine = received[std::size_t(c)];
                mine.insert(mine.end(), done.begin(), done.end());
                at += piece;
                more = true;
            }
        }
        for (int c = 0; c < Connections; ++c) {
            const auto& mine = received[std::size_t(c)];
            QCOMPARE(mine.size(), std::size_t{Frames});
            for (int n = 0; n < Frames; ++n)
                QVERIFY2(mine[std::size_t(n)] == Numbered(c, n),
                         qPrintable(QStringLiteral("connection %1, frame %2").arg(c).arg(n)));
            QVERIFY(!assemblers[std::size_t(c)].Holding());
        }
    }

    // A rest is due a second after the last byte that came, not the first:
    // two 60-byte blocks 0.9 s apart are one frame of 120 bytes, shown once
    // the second block has had its quiet second; the next 4 bytes start the
    // following frame.
    void quietSecondEndsAShortFrame() {
        const std::vector<std::uint8_t> stream = Stream(0, 2);
        FrameAssembler assembler;
        QVERIFY(!assembler.Due(Start + 1h)); // nothing held is never due

        QVERIFY(Feed(assembler, stream.data(), 60, Start).empty());
        QVERIFY(!assembler.Due(Start + 999ms));
        QVERIFY(Feed(assembler, stream.data() + 60, 60, Start + 900ms).empty());
        QVERIFY(!assembler.Due(Start + 1s));
        QVERIFY(!assembler.Due(Start + 1900ms - 1ns));
        QCOMPARE(assembler.Deadline(), Start + 1900ms);
        QVERIFY(assembler.Due(Start + 1900ms));
        QCOMPARE(assembler.Held(), std::size_t{120});
        QVERIFY(assembler.Take().ToBytes() == Prefix(Numbered(0, 0), 120));
        QVERIFY(!assembler.Holding());

        // The last 4 bytes of frame 0 and all of frame 1 follow: the 4 bytes
        // are the start of a frame of their own, frame 1's first 120 bytes
        // its end; frame 1's last 4 bytes start the next.
        QVERIFY(Feed(assembler, stream.data() + 120, 4, Start + 2s).empty());
        QCOMPARE(assembler.Held(), std::size_t{4});
        const auto frames = Feed(assembler, stream.data() + 124, 124, Start + 2s);
        QCOMPARE(frames.size(), std::size_t{1});
        FrameBytes expected{};
        std::copy_n(stream.begin() + 120, FrameSize, expected.begin());
        QVERIFY(frames[0] == expected);
        QCOMPARE(assembler.Held(), std::size_t{4});
    }

    // What is held when the connection ends is one short frame: the header
    // from the bytes present, zeros for the missing ones.
    void restTakenAtTheEnd_data() {
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("opCode");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("command");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("1 byte") << 1 << 5 << 0 << 0 << QByteArray();
        QTest::newRow("2 bytes: half the index") << 2 << 5 << 0x09 << 0 << QByteArray();
        QTest::newRow("5 bytes") << 5 << 5 << 0x0109 << 7 << QByteArray("z");
        QTest::newRow("123 bytes")
            << 123 << 5 << 0x0109 << 7 << QByteArray("z") + QByteArray(118, 'y');
    }
    void restTakenAtTheEnd() {
        QFETCH(int, held);
        QFETCH(int, opCode);
        QFETCH(int, index);
        QFETCH(int, command);
        QFETCH(QByteArray, text);
        std::vector<std::uint8_t> bytes{5, 0x09, 0x01, 7, 'z'};
        bytes.resize(FrameSize, 'y');
        FrameAssembler assembler;
        QVERIFY(Feed(assembler, bytes.data(), std::size_t(held), Start).empty());
        const DataFrame frame = assembler.Take();
        QCOMPARE(int(frame.OpCode), opCode);
        QCOMPARE(int(frame.Index), index);
        QCOMPARE(int(frame.Command), command);
        QCOMPARE(QByteArray::fromStdString(frame.Text()), text);
        QVERIFY(!assembler.Holding());
    }

    // A reset forgets what was held: the next connection's first frame comes
    // out whole, nothing of the old rest in it, and nothing is due.
    void resetWithBytesHeld() {
        const std::vector<std::uint8_t> old = Stream(1, 1);
        FrameAssembler assembler;
        QVERIFY(Feed(assembler, old.data(), 100, Start).empty());
        assembler.Reset();
        QVERIFY(!assembler.Holding());
        QVERIFY(!assembler.Due(Start + 1h));
        QCOMPARE(assembler.Missing(), FrameSize);

        const std::vector<std::uint8_t> next = Stream(2, 1);
        QVERIFY(Feed(assembler, next.data(), 30, Start + 1s).empty());
        // Taken in place: the old connection's bytes past the 30 read as zero.
        QVERIFY(assembler.TakeBytes() == Prefix(Numbered(2, 0), 30));
        const auto frames = Feed(assembler, next, Start + 2s);
        QCOMPARE(frames.size(), std::size_t{1});
        QVERIFY(frames[0] == Numbered(2, 0));
    }
};

QTEST_APPLESS_MAIN(TestFrameAssembler)
#include "tst_frameassembler.moc"
