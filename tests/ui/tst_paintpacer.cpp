// What a paced show changes reaches the screen at once after a quiet interval
// and at the screen's pace under a flood, every paint showing the paced
// widgets of one moment; a repaint with no show waiting is never held back.

#include "ui/PaintPacer.h"
#include "ui/ReceiveLog.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

using wirelet::PaintPacer;
using wirelet::ReceiveLog;

namespace {
// Counts the paint events of a label and keeps the text last painted, with
// the log's lines flushed to its view at that moment.
class PaintCounter : public QObject {
public:
    PaintCounter(QLabel* label, const qint64* shownLines) : label_(label), shown_(shownLines) {
        label->installEventFilter(this);
    }
    int paints = 0;
    QString painted;
    bool inStep = true; // at every paint, the label told of the log's newest flushed line

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            painted = label_->text();
            inStep = inStep && painted == QString::number(*shown_);
        }
        return false;
    }

private:
    QLabel* label_;
    const qint64* shown_;
};

// A window of a log and a label paced together, as the form's log and boxes
// are: a change counts a line and asks for a show, which brings both up to date.
struct Window {
    Window()
        : log(&window), label(&window), pacer(&window, [this] {
              label.setText(QString::number(changes));
              log.Flush();
              shownLines = log.AppendedLines();
          }) {
        window.resize(300, 120);
        log.setGeometry(0, 0, 300, 80);
        label.setGeometry(0, 90, 100, 20);
        log.SetFlushRequest([this] { pacer.Changed(); });
        window.show();
    }
    void Change() {
        ++changes;
        log.AppendLine("line " + QByteArray::number(changes));
    }
    QWidget window;
    ReceiveLog log;
    QLabel label;
    PaintPacer pacer;
    int changes = 0;
    qint64 shownLines = 0;
};
} // namespace

class TestPaintPacer : public QObject {
    Q_OBJECT

private slots:
    void loneChangeIsPaintedNextTurn();
    void floodIsPaintedAtPace();
    void noShowWaitingIsPaintedAtOnce();
};

void TestPaintPacer::loneChangeIsPaintedNextTurn() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTest::qWait(3 * PaintPacer::IntervalMs);
    PaintCounter counter(&w.label, &w.shownLines);
    w.Change();
    QCOMPARE(counter.paints, 0); // shown by the pacer, not by the change itself
    QCoreApplication::processEvents();
    QCOMPARE(counter.painted, QStringLiteral("1"));
    QCOMPARE(w.shownLines, 1);
    // A second change within the interval waits for it.
    w.Change();
    QCoreApplication::processEvents();
    QCOMPARE(counter.painted, QStringLiteral("1"));
    QTRY_COMPARE(counter.painted, QStringLiteral("2"));
}

void TestPaintPacer::floodIsPaintedAtPace() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTest::qWait(50);
    PaintCounter counter(&w.label, &w.shownLines);
    constexpr int FloodMs = 300;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < FloodMs) {
        w.Change();
        QCoreApplication::processEvents();
    }
    const qint64 elapsed = clock.elapsed();
    const int paintsDuringFlood = counter.paints;
    QVERIFY2(w.changes > paintsDuringFlood, "every change painted");
    QVERIFY2(paintsDuringFlood <= elapsed / PaintPacer::IntervalMs + 3,
             qPrintable(QString("%1 paints in %2 ms").arg(paintsDuringFlood).arg(elapsed)));
    // The last state reaches the screen without any further change.
    QTRY_COMPARE(counter.painted, QString::number(w.changes));
    QVERIFY2(counter.inStep, "a paint showed the label and the log of different moments");
}

void TestPaintPacer::noShowWaitingIsPaintedAtOnce() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    PaintCounter counter(&w.label, &w.shownLines);
    w.Change();
    QTRY_VERIFY(counter.paints > 0);
    QVERIFY(!w.pacer.ShowWaiting());
    // As Connect does: a new text, then the messages already waiting.
    const int before = counter.paints;
    w.label.setText("two");
    QCoreApplication::processEvents();
    QVERIFY(counter.paints > before);
}

QTEST_MAIN(TestPaintPacer)
#include "tst_paintpacer.moc"
