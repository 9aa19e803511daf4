// The 124-byte frame: building, the wire bytes, decoding, display forms, and
// fitting UTF-8 text into the 120-byte field.

#include "net/DataFrame.h"

#include <QtTest>

#include <string>

using namespace wirelet;

namespace {

// Copies with an explicit length, so zero bytes in the frame survive and QCOMPARE can report both
// sides as byte arrays of the same type.
QByteArray Bytes(const FrameBytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// A whole wire frame: the header bytes, then content zero-padded to 120 bytes.
QByteArray Wire(std::uint8_t op, std::uint8_t indexLow, std::uint8_t indexHigh,
                std::uint8_t command, const QByteArray& content) {
    // Content is cut to the field before padding, so the pad count cannot go negative: "123" makes
    // 7 bytes and gets 117 zeros, while 120 or more content bytes get none.
    QByteArray wire;
    wire.append(static_cast<char>(op)).append(static_cast<char>(indexLow));
    wire.append(static_cast<char>(indexHigh)).append(static_cast<char>(command));
    wire.append(content.left(ContentSize));
    wire.append(QByteArray(static_cast<qsizetype>(FrameSize) - wire.size(), '\0'));
    return wire;
}

// Byte i of a block, zero where the block is shorter.
std::uint8_t ByteAt(const QByteArray& block, qsizetype i) {
    // The bounds test lets decode() ask for all four header bytes of a block that may hold fewer,
    // or none.
    return i < block.size() ? static_cast<std::uint8_t>(block[i]) : 0;
}

} // namespace

// Qt Test runs each _data slot first and then its partner once per row, with QFETCH reading
// columns by name and type. Expected frames come from Wire(), which assembles the bytes by hand,
// so Build, Decode and ToBytes are not checked merely against each other.
class TestDataFrame : public QObject {
    Q_OBJECT

private slots:
    void build_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("counter");
        QTest::addColumn<QByteArray>("wire");
        // The expected content is the text laid over a field that starts as "123": "A" replaces
        // only the first byte and gives "A23", and from three bytes on nothing of it shows.
        QTest::newRow("empty text sends 123") << QByteArray() << 0 << Wire(2, 0, 0, 3, "123");
        QTest::newRow("one byte keeps 23") << QByteArray("A") << 1 << Wire(2, 1, 0, 3, "A23");
        QTest::newRow("two bytes keep 3") << QByteArray("AB") << 2 << Wire(2, 2, 0, 3, "AB3");
        QTest::newRow("three bytes alone") << QByteArray("xyz") << 3 << Wire(2, 3, 0, 3, "xyz");
        // 513 is 2 * 256 + 1, so the low byte 1 comes before the high byte 2. The two bytes
        // differ, so a swapped order would fail.
        QTest::newRow("index little-endian")
            << QByteArray("hello") << 513 << Wire(2, 1, 2, 3, "hello");
        QTest::newRow("65535") << QByteArray("a") << 65535 << Wire(2, 0xFF, 0xFF, 3, "a23");
        // From here the counter goes beyond 16 bits or below zero, and only its low 16 bits reach
        // the wire: 65537 leaves 1, -1 leaves 0xFFFF, 0x80000000 leaves 0 and 0x7FFFFFFF leaves
        // 0xFFFF.
        QTest::newRow("65536 wraps to 0") << QByteArray("a") << 65536 << Wire(2, 0, 0, 3, "a23");
        QTest::newRow("65537 wraps to 1") << QByteArray("a") << 65537 << Wire(2, 1, 0, 3, "a23");
        QTest::newRow("-1 is 65535") << QByteArray("a") << -1 << Wire(2, 0xFF, 0xFF, 3, "a23");
        QTest::newRow("INT32_MIN is 0")
            << QByteArray("a") << std::numeric_limits<int>::min() << Wire(2, 0, 0, 3, "a23");
        QTest::newRow("INT32_MAX is 65535")
            << QByteArray("a") << std::numeric_limits<int>::max() << Wire(2, 0xFF, 0xFF, 3, "a23");
        QTest::newRow("120 bytes fill the field")
            << QByteArray(120, 'q') << 7 << Wire(2, 7, 0, 3, QByteArray(120, 'q'));
        QTest::newRow("longer text cut at 120 bytes")
            << (QByteArray(120, 'q') + "TAIL") << 7 << Wire(2, 7, 0, 3, QByteArray(120, 'q'));
        QTest::newRow("UTF-8 bytes unchanged")
            << QByteArray("測試") << 0 << Wire(2, 0, 0, 3, QByteArray("測試"));
        // The length 3 is given because QByteArray would otherwise end the literal at its zero
        // byte and the row would test only "a".
        QTest::newRow("embedded zero copied")
            << QByteArray("a\0b", 3) << 0 << Wire(2, 0, 0, 3, QByteArray("a\0b", 3));
    }
    void build() {
        QFETCH(QByteArray, text);
        QFETCH(int, counter);
        QFETCH(QByteArray, wire);
        const DataFrame frame = DataFrame::Build(
            std::string_view(text.constData(), static_cast<std::size_t>(text.size())), counter);
        QCOMPARE(Bytes(frame.ToBytes()), wire);
        QCOMPARE(frame.OpCode, SentOpCode);
        QCOMPARE(frame.Command, SentCommand);
        // Rebuilds the index from the expected wire bytes, low byte first (1 | 2 << 8 is 513), so
        // the field is checked in host form as well as in its serialized form.
        QCOMPARE(frame.Index, static_cast<std::uint16_t>(static_cast<std::uint8_t>(wire[1]) |
                                                         static_cast<std::uint8_t>(wire[2]) << 8));
    }

    void buildFromNoText() {
        // A default string_view has a null data pointer, unlike the empty QByteArray row of
        // build_data, whose constData() is not null. Both must give the same frame.
        QCOMPARE(Bytes(DataFrame::Build(std::string_view(), 0).ToBytes()), Wire(2, 0, 0, 3, "123"));
    }

    void decode_data() {
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QString>("opCode");
        QTest::addColumn<QString>("index");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("text");
        // Blocks shorter than the header still decode, with each absent byte read as zero.
        QTest::newRow("nothing") << QByteArray() << "00"
                                 << "0"
                                 << "00" << QByteArray();
        QTest::newRow("one byte holding 7") << QByteArray("\x07") << "07"
                                            << "0"
                                            << "00" << QByteArray();
        QTest::newRow("index bytes 1,2 are 513") << QByteArray("\x02\x01\x02\x03") << "02"
                                                 << "513"
                                                 << "03" << QByteArray();
        QTest::newRow("index 65535") << QByteArray("\xC8\xFF\xFF\xFF") << "200"
                                     << "65535"
                                     << "255" << QByteArray();
        QTest::newRow("short text") << QByteArray("\x02\x00\x00\x03hi", 6) << "02"
                                    << "0"
                                    << "03" << QByteArray("hi");
        // The literal is split after \x03 because a hex escape takes every hex digit that follows,
        // and "ab" would be read as part of it. The length 9 is 4 header bytes plus 5 of content.
        QTest::newRow("text ends at the first zero") << QByteArray("\x02\x05\x00\x03"
                                                                   "ab\0cd",
                                                                   9)
                                                     << "02"
                                                     << "5"
                                                     << "03" << QByteArray("ab");
        QTest::newRow("text starting with zero") << QByteArray("\x02\x05\x00\x03\0cd", 7) << "02"
                                                 << "5"
                                                 << "03" << QByteArray();
        // With no zero in the field, the text has to end at the field's own limit of 120 bytes.
        QTest::newRow("120 text bytes without zero")
            << Wire(2, 0, 0, 3, QByteArray(120, 'z')) << "02"
            << "0"
            << "03" << QByteArray(120, 'z');
        QTest::newRow("bytes past 124 ignored")
            << (Wire(2, 0, 0, 3, QByteArray(120, 'z')) + "EXTRA") << "02"
            << "0"
            << "03" << QByteArray(120, 'z');
        // Round trip through Build: 70000 - 65536 leaves 4464 as the index.
        QTest::newRow("a built frame") << Bytes(DataFrame::Build("hello", 70000).ToBytes()) << "02"
                                       << "4464"
                                       << "03" << QByteArray("hello");
    }
    void decode() {
        QFETCH(QByteArray, block);
        QFETCH(QString, opCode);
        QFETCH(QString, index);
        QFETCH(QString, command);
        QFETCH(QByteArray, text);
        const DataFrame frame =
            DataFrame::Decode(reinterpret_cast<const std::uint8_t*>(block.constData()),
                              static_cast<std::size_t>(block.size()));
        QCOMPARE(QString::fromStdString(FormatOpCode(frame.OpCode)), opCode);
        QCOMPARE(QString::fromStdString(FormatIndex(frame.Index)), index);
        QCOMPARE(QString::fromStdString(FormatCommand(frame.Command)), command);
        QCOMPARE(QByteArray::fromStdString(frame.Text()), text);
        // Serializing again must give back the whole block, padded or cut to 124 bytes. This
        // covers what Text() hides: for "ab\0cd" the text is "ab", yet "cd" must still be in the
        // frame.
        QCOMPARE(Bytes(frame.ToBytes()), Wire(ByteAt(block, 0), ByteAt(block, 1), ByteAt(block, 2),
                                              ByteAt(block, 3), block.mid(4)));
    }

    void decodeNullBlock() {
        // The size of zero goes with the null pointer; the result must be a full frame of zeros,
        // not leftover memory.
        const DataFrame frame = DataFrame::Decode(nullptr, 0);
        QCOMPARE(Bytes(frame.ToBytes()), QByteArray(FrameSize, '\0'));
    }

    // The values are decimal, and two digits is a minimum width, not a limit: 2 becomes "02" while
    // 200 keeps all three digits.
    void displayForms_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("twoDigits");
        QTest::addColumn<QString>("plain");
        QTest::newRow("0") << 0 << "00"
                           << "0";
        QTest::newRow("2") << 2 << "02"
                           << "2";
        QTest::newRow("10") << 10 << "10"
                            << "10";
        QTest::newRow("200") << 200 << "200"
                             << "200";
        QTest::newRow("255") << 255 << "255"
                             << "255";
    }
    void displayForms() {
        QFETCH(int, value);
        QFETCH(QString, twoDigits);
        QFETCH(QString, plain);
        const auto byte = static_cast<std::uint8_t>(value);
        QCOMPARE(QString::fromStdString(FormatOpCode(byte)), twoDigits);
        QCOMPARE(QString::fromStdString(FormatCommand(byte)), twoDigits);
        QCOMPARE(QString::fromStdString(FormatIndex(static_cast<std::uint16_t>(value))), plain);
        // The rows stop at 255 because they also feed the one-byte forms, so the top of the 16-bit
        // index range is checked here.
        QCOMPARE(QString::fromStdString(FormatIndex(65535)), QString("65535"));
    }

    void fitContent_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("fitted");
        const QByteArray han("測"); // 3 bytes
        const QByteArray ascii119(119, 'a');
        QTest::newRow("short text whole") << QByteArray("abc") << QByteArray("abc");
        QTest::newRow("120 ASCII whole") << QByteArray(120, 'a') << QByteArray(120, 'a');
        QTest::newRow("121 ASCII cut") << QByteArray(121, 'a') << QByteArray(120, 'a');
        QTest::newRow("40 characters of 3 bytes whole") << han.repeated(40) << han.repeated(40);
        QTest::newRow("41 characters of 3 bytes cut to 40") << han.repeated(41) << han.repeated(40);
        // 119 + 3 is 122, so a plain cut at 120 would leave one byte of the character. The whole
        // character goes, and the result is 119 bytes, shorter than the field.
        QTest::newRow("3-byte character over the edge dropped") << (ascii119 + han) << ascii119;
        QTest::newRow("3-byte character ending at 120 kept")
            << (QByteArray(117, 'a') + han + "b") << (QByteArray(117, 'a') + han);
        QTest::newRow("2-byte character over the edge dropped") << (ascii119 + "ü") << ascii119;
        QTest::newRow("4-byte character over the edge dropped")
            << (QByteArray(118, 'a') + "😀") << QByteArray(118, 'a');
        // Here three of the four bytes would fit (117 + 4 is 121), the longest partial character
        // that can be left at the edge.
        QTest::newRow("4-byte character with 1 byte beyond dropped")
            << (QByteArray(117, 'a') + "😀") << QByteArray(117, 'a');
        // The bytes at the edge are continuation bytes with no lead byte, so there is no character
        // start to step back to. The expected result keeps 116 + 4 bytes instead of dropping the
        // whole run.
        QTest::newRow("not UTF-8: cut at 120 bytes")
            << (QByteArray(116, 'a') + QByteArray(10, '\x80'))
            << (QByteArray(116, 'a') + QByteArray(4, '\x80'));
    }
    void fitContent() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, fitted);
        // The result is a view that may point into text, so text has to stay alive and unchanged
        // until the checks below are done.
        const std::string_view result =
            FitContent(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
        QVERIFY(result.size() <= ContentSize);
        QCOMPARE(QByteArray(result.data(), static_cast<qsizetype>(result.size())), fitted);
        // Valid output is required only for valid input; the row of bare 0x80 bytes stays invalid
        // after the cut.
        if (text.isValidUtf8())
            QVERIFY(QByteArray(result.data(), static_cast<qsizetype>(result.size())).isValidUtf8());
    }
};

// Creates no application object, which suffices because no test here needs an event loop. The moc
// output included next holds the meta-object code through which the private slots are found, and
// is needed because the Q_OBJECT class is defined in a .cpp.
QTEST_APPLESS_MAIN(TestDataFrame)
#include "tst_dataframe.moc"
