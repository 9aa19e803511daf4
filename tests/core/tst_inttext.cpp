// Integer text: one table for the parse, the strict and the lenient conversion.

#include "core/Errors.h"
#include "core/IntText.h"

#include <QtTest>

#include <optional>
#include <string>

using namespace wirelet;

// Lets QtTest carry the optional as a column type of the data table.
Q_DECLARE_METATYPE(std::optional<std::int32_t>)

class TestIntText : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before conversions(), which is then called once for each row.
    void conversions_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::optional<std::int32_t>>("value");
        const std::optional<std::int32_t> none;
        // The parameter type turns a plain 10 into the optional the column was declared with;
        // QtTest checks that streamed values match their column's type.
        auto row = [](const char* name, const QByteArray& text, std::optional<std::int32_t> value) {
            QTest::newRow(name) << text << value;
        };
        row("0", "0", 0);
        row("00", "00", 0);
        row("8000", "8000", 8000);
        row("leading zeros", "007", 7);
        row("plus sign", "+5", 5);
        row("minus sign", "-5", -5);
        row("minus zero", "-0", 0);
        row("leading spaces", "   42", 42);
        row("spaces before sign", "  -42", -42);
        row("largest", "2147483647", 2147483647);
        row("smallest", "-2147483648", std::numeric_limits<std::int32_t>::min());
        row("one past largest", "2147483648", none);
        row("one past smallest", "-2147483649", none);
        row("far too large", "99999999999999999999", none);
        row("$ hex", "$A", 10);
        row("x hex", "x1f", 31);
        row("X hex", "X1F", 31);
        row("0x hex", "0x10", 16);
        row("0X hex", "0XaB", 171);
        row("hex with sign", "-$10", -16);
        row("hex with plus", "+0x10", 16);
        row("hex with leading spaces", "  $ff", 255);
        row("hex 7FFFFFFF", "$7FFFFFFF", 2147483647);
        // Hex text is taken as a 32-bit pattern, unlike decimal, where 2147483648 is already out
        // of range. So $FFFFFFFF, 4294967295 unsigned, reads as 4294967295 - 4294967296 = -1.
        row("hex 80000000 is negative", "0x80000000", std::numeric_limits<std::int32_t>::min());
        row("hex FFFFFFFF is -1", "$FFFFFFFF", -1);
        // Nine digits, yet accepted: the value sets the limit, not the digit count. The next row
        // also has nine but needs 33 bits.
        row("hex leading zeros", "0x000000001", 1);
        row("hex 100000000 too wide", "$100000000", none);
        row("0x alone", "0x", none);
        row("$ alone", "$", none);
        row("x alone", "x", none);
        row("hex digits without prefix", "FF", none);
        row("bad hex digit", "0x1G", none);
        row("sign then space", "- 1", none);
        row("sign alone", "-", none);
        row("two signs", "--1", none);
        row("trailing text", "12abc", none);
        // Spaces are skipped only in front, and a tab is not counted as one.
        row("trailing space", "12 ", none);
        row("leading tab", "\t12", none);
        row("inner space", "1 2", none);
        row("decimal point", "1.0", none);
        row("word", "true", none);
        row("empty", "", none);
        row("spaces only", "   ", none);
        // A digit outside ASCII, several bytes long in UTF-8, must not pass as 1.
        row("full-width digit", "１", none);
    }
    void conversions() {
        QFETCH(QByteArray, text);
        QFETCH(std::optional<std::int32_t>, value);
        const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
        QCOMPARE(ParseIntText(view), value);
        // No row expects -77, so a fallback returned for valid text, or a parsed value returned
        // for bad text, cannot match by chance.
        constexpr std::int32_t fallback = -77;
        QCOMPARE(StrToIntDef(view, fallback), value.value_or(fallback));
        if (value) {
            QCOMPARE(StrToInt(view), *value);
            return;
        }
        // Text without a value must make the strict conversion throw, with the input quoted
        // unchanged in the message, spaces included: '12 ' is not a valid integer value.
        try {
            StrToInt(view);
            QFAIL("no EConvertError for text that is not an integer");
        } catch (const EConvertError& e) {
            QCOMPARE(QByteArray(e.what()), "'" + text + "' is not a valid integer value");
        }
    }
};

// The conversions need no application object, so the generated main creates none.
QTEST_APPLESS_MAIN(TestIntText)
#include "tst_inttext.moc"
