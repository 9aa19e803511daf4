// The receive log under bursts: every line reaches the document, in order, as
// a line of its own, and the view follows the end unless scrolled away.

#include "ReceiveLog.h"

#include <QScrollBar>
#include <QTest>

using wirelet::ReceiveLog;

class TestReceiveLog : public QObject {
    Q_OBJECT

private slots:
    void burstReachesDocument_data();
    void burstReachesDocument();
    void accessorsSeeWaitingLines();
    void followsEndUnlessScrolledAway();
};

void TestReceiveLog::burstReachesDocument_data() {
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::newRow("one line") << QList<QByteArray>{"only"};
    QTest::newRow("empty first line") << QList<QByteArray>{"", "b", "c"};
    QTest::newRow("empty lines only") << QList<QByteArray>{"", "", ""};
    QTest::newRow("empty last line") << QList<QByteArray>{"a", ""};
    QTest::newRow("UTF-8 text") << QList<QByteArray>{"\xe6\x94\xb6\xe5\x88\xb0", "x"};
}

void TestReceiveLog::burstReachesDocument() {
    QFETCH(QList<QByteArray>, lines);
    ReceiveLog log;
    log.resize(569, 64);
    log.show();
    QStringList expected;
    // Two bursts, the second after the first has reached the document.
    for (const QByteArray& line : lines) {
        log.AppendLine(line);
        expected << QString::fromUtf8(line);
    }
    QTRY_COMPARE(log.document()->blockCount(), static_cast<int>(lines.size()));
    for (const QByteArray& line : lines) {
        log.AppendLine(line);
        expected << QString::fromUtf8(line);
    }
    // The document's own text, as assistive technology reads it.
    QTRY_COMPARE(log.document()->toPlainText(), expected.join(u'\n'));
    QCOMPARE(log.document()->blockCount(), static_cast<int>(expected.size()));
    QCOMPARE(log.LineCount(), static_cast<int>(expected.size()));
}

void TestReceiveLog::accessorsSeeWaitingLines() {
    ReceiveLog log;
    log.AppendLine("");
    log.AppendLine("second");
    QCOMPARE(log.LineCount(), 2);
    QCOMPARE(log.LastLine(), QString("second"));
    log.AppendLine("third");
    QCOMPARE(log.AllText(), QString("\nsecond\nthird"));
    QCOMPARE(log.LastLine(), QString("third"));
    QCOMPARE(log.LineCount(), 3);
}

void TestReceiveLog::followsEndUnlessScrolledAway() {
    ReceiveLog log;
    log.resize(569, 64);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QScrollBar* bar = log.verticalScrollBar();
    for (int i = 0; i < 50; ++i)
        log.AppendLine("line " + QByteArray::number(i));
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    for (int i = 50; i < 100; ++i)
        log.AppendLine("line " + QByteArray::number(i));
    const int before = bar->maximum();
    QTRY_VERIFY(bar->maximum() > before);
    QCOMPARE(bar->value(), bar->maximum());

    bar->setValue(0);
    for (int i = 100; i < 150; ++i)
        log.AppendLine("line " + QByteArray::number(i));
    const int scrolledMaximum = bar->maximum();
    QTRY_VERIFY(bar->maximum() > scrolledMaximum);
    QCOMPARE(bar->value(), 0);
}

QTEST_MAIN(TestReceiveLog)
#include "tst_receivelog.moc"
