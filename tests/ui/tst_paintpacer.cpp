// Repaints under a flood of lines come at the screen's pace, the last state is
// always painted, and with no new line a repaint is never held back.

#include "ui/PaintPacer.h"
#include "ui/ReceiveLog.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

using wirelet::PaintPacer;
using wirelet::ReceiveLog;

namespace {
// Counts the paint events of a label and keeps the text last painted.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QLabel* label) : label_(label) { label->installEventFilter(this); }
    int paints = 0;
    QString painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
            painted = label_->text();
        }
        return false;
    }

private:
    QLabel* label_;
};

struct Window {
    Window() : log(&window), label(&window), pacer(&window, &log) {
        window.resize(300, 120);
        log.setGeometry(0, 0, 300, 80);
        label.setGeometry(0, 90, 100, 20);
        window.show();
    }
    QWidget window;
    ReceiveLog log;
    QLabel label;
    PaintPacer pacer;
};
} // namespace

class TestPaintPacer : public QObject {
    Q_OBJECT

private slots:
    void floodIsPaintedAtPace();
    void noNewLineIsPaintedAtOnce();
};

void TestPaintPacer::floodIsPaintedAtPace() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    QTest::qWait(50);
    PaintCounter counter(&w.label);
    constexpr int FloodMs = 300;
    QElapsedTimer clock;
    clock.start();
    int changes = 0;
    while (clock.elapsed() < FloodMs) {
        w.log.AppendLine("line " + QByteArray::number(changes));
        w.label.setText(QString::number(++changes));
        QCoreApplication::processEvents();
    }
    const qint64 elapsed = clock.elapsed();
    const int paintsDuringFlood = counter.paints;
    QVERIFY2(changes > paintsDuringFlood, "every change painted");
    QVERIFY2(paintsDuringFlood <= elapsed / PaintPacer::IntervalMs + 3,
             qPrintable(QString("%1 paints in %2 ms").arg(paintsDuringFlood).arg(elapsed)));
    // The last state reaches the screen without any further change.
    QTRY_COMPARE(counter.painted, w.label.text());
}

void TestPaintPacer::noNewLineIsPaintedAtOnce() {
    Window w;
    QVERIFY(QTest::qWaitForWindowExposed(&w.window));
    PaintCounter counter(&w.label);
    w.log.AppendLine("one");
    w.label.setText("one");
    QTRY_VERIFY(counter.paints > 0);
    QCOMPARE(w.log.AllText(), QString("one"));
    // As Connect does: a new text, then the messages already waiting.
    const int before = counter.paints;
    w.label.setText("two");
    QCoreApplication::processEvents();
    QVERIFY(counter.paints > before);
}

QTEST_MAIN(TestPaintPacer)
#include "tst_paintpacer.moc"
