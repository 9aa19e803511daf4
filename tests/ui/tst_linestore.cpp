// The log's store of lines, without a widget: every line, range and offset
// reads back across blocks and chunks; past its budget the oldest lines leave
// in blocks under a note line, and memory stays within the budget.

#include "ui/LineStore.h"

#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <random>

using wirelet::LineStore;

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// A line to append and the text it shows.
struct Line {
    QByteArray bytes;
    QString shown;
};

// Line i of a mixed log: mostly plain, now and then decoded (UTF-8, invalid
// UTF-8, control characters), now and then long or empty.
Line Mixed(int i) {
    const QByteArray number = QByteArray::number(i);
    switch (i % 11) {
    case 3:
        return {"\xe6\x94\xb6 " + number, QString::fromUtf8("\xe6\x94\xb6 ") + number};
    case 5:
        return {"a\r\nb\xff" + number, QString::fromUtf16(u"a\\x0d\\x0ab\ufffd") + number};
    case 7:
        return {QByteArray(120, 'w'), QString(120, u'w')};
    case 9:
        return {{}, {}};
    default:
        return {"line " + number, "line " + number};
    }
}

// What the store holds: the shown lines, kept beside it.
struct Model {
    QStringList lines;
    QString Text() const { return lines.join(u'\n'); }
};

// The text, lines with their offsets (the first and last 600, and a sample
// between) and ranges of the text, as the model has them.
void CompareWithModel(const LineStore& store, const Model& model) {
    const QString text = model.Text();
    const qsizetype count = model.lines.size();
    QCOMPARE(store.Count(), count);
    QCOMPARE(store.CharacterCount(), text.size());
    QCOMPARE(store.AllText(), text);
    const qsizetype stride = std::max<qsizetype>(1, count / 1000);
    qint64 start = 0;
    for (qsizetype line = 0; line < count; ++line) {
        const qint64 end = start + model.lines.at(line).size();
        if (line >= 600 && line < count - 600 && line % stride != 0) {
            start = end + 1;
            continue;
        }
        QCOMPARE(store.Line(line), model.lines.at(line));
        QCOMPARE(store.LineStartOffset(line), start);
        QCOMPARE(store.LineEndOffset(line), end);
        // Its first and last characters, and the separator after it, which
        // belongs to it.
        QCOMPARE(store.PositionAt(start), (LineStore::Position{line, 0}));
        QCOMPARE(store.PositionAt(end), (LineStore::Position{line, static_cast<int>(end - start)}));
        QCOMPARE(store.OffsetOf({line, static_cast<int>(end - start)}), end);
        start = end + 1;
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<qint64> offset(0, text.size());
    for (int i = 0; i < 200; ++i) {
        qint64 a = offset(random);
        qint64 b = offset(random);
        if (a > b)
            std::swap(a, b);
        QCOMPARE(store.Text(a, b), text.mid(a, b - a));
    }
}

} // namespace

class TestLineStore : public QObject {
    Q_OBJECT

private slots:
    void readsBackAcrossBlocksAndChunks_data();
    void readsBackAcrossBlocksAndChunks();
    void oldestLinesLeaveUnderNote_data();
    void oldestLinesLeaveUnderNote();
    void lineBiggerThanBudgetStays();
    void lostLinesCountedOnNote();
    void defaultBudget_data();
    void defaultBudget();
};

void TestLineStore::readsBackAcrossBlocksAndChunks_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("kind");
    // A block holds 512 lines or 64 KiB, a chunk 64 KiB under a 1 MiB budget.
    QTest::newRow("one block") << 100 << QByteArray("mixed");
    QTest::newRow("blocks of 512 lines") << 2000 << QByteArray("short");
    QTest::newRow("blocks cut by their bytes, chunks") << 3000 << QByteArray("long");
    QTest::newRow("mixed, many chunks") << 6000 << QByteArray("mixed");
    QTest::newRow("lines bigger than a chunk") << 6 << QByteArray("huge");
}

void TestLineStore::readsBackAcrossBlocksAndChunks() {
    QFETCH(int, count);
    QFETCH(QByteArray, kind);
    LineStore store(1 * MiB);
    Model model;
    for (int i = 0; i < count; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        Line line = Mixed(i);
        if (kind == "short")
            line = {QByteArray::number(i), QString::number(i)};
        else if (kind == "long")
            line = {QByteArray(118, letter) + "\xc3\xa9", QString(118, QChar(letter)) + u'\u00e9'};
        else if (kind == "huge")
            line = {QByteArray(100 * KiB, letter), QString(100 * KiB, QChar(letter))};
        store.Append(line.bytes);
        model.lines << line.shown;
    }
    QVERIFY(!store.HasNote());
    QCOMPARE(store.Appended(), count);
    CompareWithModel(store, model);
}

void TestLineStore::oldestLinesLeaveUnderNote_data() {
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<qint64>("maxLines");
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("memory, frame-like lines")
        << 256 * KiB << LineStore::MaxLines << QByteArray("frames");
    QTest::newRow("memory, mixed lines") << 256 * KiB << LineStore::MaxLines << QByteArray("mixed");
    // Empty lines cost no bytes, only their share of the index.
    QTest::newRow("memory, empty lines") << 64 * KiB << LineStore::MaxLines << QByteArray("empty");
    QTest::newRow("line limit") << 64 * MiB << qint64{1500} << QByteArray("frames");
}

void TestLineStore::oldestLinesLeaveUnderNote() {
    QFETCH(qint64, budget);
    QFETCH(qint64, maxLines);
    QFETCH(QByteArray, kind);
    LineStore store(budget, maxLines);
    QStringList appended;
    qint64 told = 0;
    QString oldestWhenTold;
    store.SetLeavingHandler([&](qint64 lines) {
        told += lines;
        // Still there to read: the oldest line that leaves.
        oldestWhenTold = store.Line(store.NoteLines());
    });
    constexpr int Lines = 40'000;
    int firstDrop = -1;
    for (int i = 0; i < Lines; ++i) {
        Line line = kind == "mixed" ? Mixed(i)
                    : kind == "empty"
                        ? Line{}
                        : Line{"frame " + QByteArray::number(i).rightJustified(14, '0'),
                               "frame " + QString::number(i).rightJustified(14, u'0')};
        const qint64 droppedBefore = store.Lost().overBudget;
        store.Append(line.bytes);
        appended << line.shown;
        QVERIFY2(store.MemoryBytes() <= budget, qPrintable(QString::number(store.MemoryBytes())));
        QVERIFY(store.Count() <= maxLines);
        if (store.Lost().overBudget != droppedBefore) {
            if (firstDrop < 0)
                firstDrop = i;
            // The oldest line the handler read is the first that left now.
            QCOMPARE(oldestWhenTold, appended.at(droppedBefore));
        }
    }
    QVERIFY2(firstDrop > 0, "the budget was never reached");
    QVERIFY(store.HasNote());
    // Lines left in whole blocks, oldest first, and only as many as needed:
    // the budget would not hold the last lines kept and another block.
    const qint64 dropped = store.Lost().overBudget;
    QCOMPARE(told, dropped);
    QCOMPARE(store.Count(), Lines - dropped + 1);
    QCOMPARE(store.Appended(), Lines);
    QVERIFY(store.Count() - 1 > std::min<qint64>(firstDrop, maxLines) / 2);

    Model model;
    model.lines
        << QStringLiteral("[%1 earlier lines dropped: log memory budget reached]").arg(dropped);
    model.lines << appended.mid(dropped);
    CompareWithModel(store, model);
}

// The newest line always stays, even on its own past the budget.
void TestLineStore::lineBiggerThanBudgetStays() {
    LineStore store(64 * KiB);
    store.Append("first");
    store.Append("second");
    const QByteArray big(100 * KiB, 'B');
    store.Append(big);
    QCOMPARE(store.Count(), 2);
    QCOMPARE(store.Line(0), QStringLiteral("[2 earlier lines dropped: log memory budget reached]"));
    QCOMPARE(store.Line(1), QString::fromLatin1(big));
    store.Append("after");
    QCOMPARE(store.Line(0), QStringLiteral("[3 earlier lines dropped: log memory budget reached]"));
    QCOMPARE(store.AllText(),
             QStringLiteral("[3 earlier lines dropped: log memory budget reached]\nafter"));
    QVERIFY(store.MemoryBytes() <= 64 * KiB);
}

// Lines that could not be stored are counted on the note line, from an empty
// store on (a note and no line), and beside the lines dropped for the budget.
void TestLineStore::lostLinesCountedOnNote() {
    LineStore store(64 * KiB);
    store.CountLost();
    Model model;
    model.lines << QStringLiteral("[1 frames not shown: out of memory]");
    CompareWithModel(store, model);
    for (int i = 0; i < 3; ++i) {
        store.Append("line " + QByteArray::number(i));
        model.lines << "line " + QString::number(i);
    }
    store.CountLost();
    model.lines[0] = QStringLiteral("[2 frames not shown: out of memory]");
    CompareWithModel(store, model);
    QCOMPARE(store.Appended(), 3);

    store.Append(QByteArray(100 * KiB, 'B')); // past the budget: the others leave
    QCOMPARE(store.Lost().overBudget, 3);
    QCOMPARE(store.Lost().outOfMemory, 2);
    model.lines = QStringList{QStringLiteral("[3 earlier lines dropped: log memory budget reached; "
                                             "2 frames not shown: out of memory]"),
                              QString(100 * KiB, u'B')};
    CompareWithModel(store, model);
}

void TestLineStore::defaultBudget_data() {
    QTest::addColumn<QByteArray>("knob");
    QTest::addColumn<qint64>("expected"); // 0: what the machine suggests
    QTest::newRow("unset") << QByteArray() << qint64{0};
    QTest::newRow("64 MiB") << QByteArray("64") << 64 * MiB;
    QTest::newRow("1 MiB") << QByteArray("1") << 1 * MiB;
    QTest::newRow("zero") << QByteArray("0") << qint64{0};
    QTest::newRow("negative") << QByteArray("-5") << qint64{0};
    QTest::newRow("not a number") << QByteArray("lots") << qint64{0};
}

void TestLineStore::defaultBudget() {
    QFETCH(QByteArray, knob);
    QFETCH(qint64, expected);
    if (expected == 0) {
        const qint64 physical = qint64{sysconf(_SC_PHYS_PAGES)} * sysconf(_SC_PAGESIZE);
        expected = std::min(physical / 4, 4096 * MiB);
    }
    const QByteArray saved = qgetenv("WIRELET_LOG_BUDGET_MB");
    if (knob.isNull())
        qunsetenv("WIRELET_LOG_BUDGET_MB");
    else
        qputenv("WIRELET_LOG_BUDGET_MB", knob);
    const qint64 budget = LineStore::DefaultBudget();
    const LineStore store;
    if (saved.isNull())
        qunsetenv("WIRELET_LOG_BUDGET_MB");
    else
        qputenv("WIRELET_LOG_BUDGET_MB", saved);
    QCOMPARE(budget, expected);
    QCOMPARE(store.Budget(), expected);
}

QTEST_APPLESS_MAIN(TestLineStore)
#include "tst_linestore.moc"
