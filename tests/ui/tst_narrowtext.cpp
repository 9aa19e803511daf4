// The settings fields' text against the file's bytes: which bytes decode as
// characters and which as escapes, every byte string back as it was, and text
// without escapes written as it was before.

#include "ui/NarrowText.h"

#include <QRandomGenerator>
#include <QtTest>

#include <string>

using wirelet::DecodeNarrow;
using wirelet::EncodeNarrow;

namespace {

// The expected text of a byte that does not decode: a lone low surrogate, 0xDC00 plus the byte, so
// 0xE9 becomes U+DCE9. Valid UTF-8 never decodes to a lone surrogate, so an escape cannot be
// confused with a real character.
QChar Escape(unsigned byte) {
    return QChar(static_cast<char16_t>(0xDC00 + byte));
}

// Copies by length, so a NUL inside the bytes does not end the string.
std::string Bytes(const QByteArray& bytes) {
    return bytes.toStdString();
}

} // namespace

class TestNarrowText : public QObject {
    Q_OBJECT

private slots:
    void decodeAndBack_data();
    void decodeAndBack();
    void anyBytesBack();
    void textWithoutEscapesAsBefore_data();
    void textWithoutEscapesAsBefore();
};

// Each row is checked in both directions, so the text must be exactly what the bytes decode to and
// also encode back to them.
void TestNarrowText::decodeAndBack_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QByteArray() << QString();
    // The explicit length 3 keeps the NUL and the b; without it the literal would end at the NUL.
    QTest::newRow("ASCII, NUL inside") << QByteArray("a\0b", 3) << QString::fromUtf8("a\0b", 3);
    QTest::newRow("two, three, four bytes")
        << QByteArray("\xC3\xA9\xE5\xA5\x97\xF0\x9F\x98\x80")
        << QString::fromUtf8("\xC3\xA9\xE5\xA5\x97\xF0\x9F\x98\x80");
    // The lowest and highest character of each length: 0xC2 0x80 is U+0080 and 0xDF 0xBF is
    // U+07FF. The four-byte ones need surrogate pairs: U+10000 is D800 DC00, U+10FFFF is DBFF
    // DFFF.
    QTest::newRow("edges of each length")
        << QByteArray(
               "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")
        << QString(QChar(0x7F)) + QChar(0x80) + QChar(0x7FF) + QChar(0x800) + QChar(0xFFFF) +
               QChar(0xD800) + QChar(0xDC00) + QChar(0xDBFF) + QChar(0xDFFF);
    // The mark stays in the text as a character; dropping it would lose three bytes on the way
    // back.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBFx") << QString(QChar(0xFEFF)) + "x";
    QTest::newRow("Latin-1") << QByteArray("caf\xE9") << "caf" + QString(Escape(0xE9));
    QTest::newRow("lone continuation") << QByteArray("a\x80z") << "a" + QString(Escape(0x80)) + "z";
    // Read loosely, these two bytes would give 0x2F, which encodes back as one byte, so each is
    // escaped instead.
    QTest::newRow("overlong slash, two bytes")
        << QByteArray("\xC0\xAF") << QString(Escape(0xC0)) + Escape(0xAF);
    QTest::newRow("overlong slash, three bytes")
        << QByteArray("\xE0\x80\xAF") << QString(Escape(0xE0)) + Escape(0x80) + Escape(0xAF);
    QTest::newRow("overlong, four bytes")
        << QByteArray("\xF0\x8F\xBF\xBF")
        << QString(Escape(0xF0)) + Escape(0x8F) + Escape(0xBF) + Escape(0xBF);
    QTest::newRow("encoded surrogate")
        << QByteArray("\xED\xA0\x80") << QString(Escape(0xED)) + Escape(0xA0) + Escape(0x80);
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xF4\x90\x80\x80")
        << QString(Escape(0xF4)) + Escape(0x90) + Escape(0x80) + Escape(0x80);
    QTest::newRow("bytes never in UTF-8")
        << QByteArray("\xF5\xFE\xFF") << QString(Escape(0xF5)) + Escape(0xFE) + Escape(0xFF);
    QTest::newRow("cut at the end")
        << QByteArray("a\xE5\xA5") << "a" + QString(Escape(0xE5)) + Escape(0xA5);
    // The lead 0xF0 calls for three more bytes but only two follow; the z after them is still read
    // as itself.
    QTest::newRow("cut before ASCII")
        << QByteArray("\xF0\x9F\x98z") << QString(Escape(0xF0)) + Escape(0x9F) + Escape(0x98) + "z";
    // The second byte, 0x4D, is ASCII and decodes as M although it is half of a Big5 character.
    QTest::newRow("Big5") << QByteArray("\xAE\x4D\xB1\xB5") // 套接 in Big5
                          << QString(Escape(0xAE)) + "M" + Escape(0xB1) + Escape(0xB5);
}

// Encoding starts from the expected text, not from the decoded result, so each direction is
// checked on its own.
void TestNarrowText::decodeAndBack() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(DecodeNarrow(Bytes(bytes)), text);
    QCOMPARE(QByteArray::fromStdString(EncodeNarrow(text)), bytes);
}

void TestNarrowText::anyBytesBack() {
    // Random bytes, weighted towards the lead and continuation bytes where a
    // decoder goes wrong.
    QRandomGenerator random(20240611);
    // The generator's seed is fixed, so a failing string comes up again in the next run.
    for (int round = 0; round < 2000; ++round) {
        // The upper bound is exclusive: 1 to 23 bytes.
        std::string bytes(random.bounded(1, 24), '\0');
        for (char& byte : bytes) {
            const unsigned pick = random.bounded(4u);
            // A quarter ASCII, a quarter 0x80 to 0xBF, and half 0xC0 to 0xFF, which includes bytes
            // that UTF-8 never uses.
            byte = static_cast<char>(pick == 0   ? random.bounded(0x80u)
                                     : pick == 1 ? 0x80 + random.bounded(0x40u)
                                                 : 0xC0 + random.bounded(0x40u));
        }
        const std::string back = EncodeNarrow(DecodeNarrow(bytes));
        QVERIFY2(back == bytes, QByteArray::fromStdString(bytes).toHex(' ').constData());
    }
}

void TestNarrowText::textWithoutEscapesAsBefore_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("digits") << QString("8000");
    QTest::newRow("Chinese") << QString::fromUtf8("套接口:1   地址:127.0.0.1");
    QTest::newRow("pair") << QString::fromUtf8("\xF0\x9F\x98\x80");
    // The low half of a pair may lie in the escape range: still one character.
    QTest::newRow("pair, low half U+DCE9") << QString(QChar(0xD800)) + QChar(0xDCE9);
    QTest::newRow("lone high surrogate") << "a" + QString(QChar(0xD800)) + "b";
    QTest::newRow("high surrogate at the end") << "a" + QString(QChar(0xDBFF));
    // U+DC7F and U+DD00 lie just outside U+DC80 to U+DCFF, so neither may be turned into a single
    // raw byte.
    QTest::newRow("lone low surrogate below the escapes") << QString(QChar(0xDC7F));
    QTest::newRow("lone low surrogate above the escapes") << QString(QChar(0xDD00));
}

// The expected bytes come from Qt's own conversion, so whatever it substitutes for a lone
// surrogate is what EncodeNarrow must give too.
void TestNarrowText::textWithoutEscapesAsBefore() {
    QFETCH(QString, text);
    QCOMPARE(QByteArray::fromStdString(EncodeNarrow(text)), text.toLocal8Bit());
}

QTEST_APPLESS_MAIN(TestNarrowText)
#include "tst_narrowtext.moc"
