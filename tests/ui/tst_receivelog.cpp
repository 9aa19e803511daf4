// The receive log: every line reads back as it was shown, the view follows the
// end unless scrolled away and repaints at the flush pace, long lines wrap,
// the text can be selected and copied, and assistive technology reads it.

#include "ui/PlainAccessibleText.h"
#include "ui/ReceiveLog.h"
#include "ui/ReceiveLogAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

using wirelet::ReceiveLog;
using Position = wirelet::ReceiveLog::Position;

namespace {

// A log of the receive memo's size, shown.
struct ShownLog {
    ShownLog() {
        log.resize(569, 64);
        log.show();
    }
    ReceiveLog log;
};

void Fill(ReceiveLog& log, int from, int to) {
    for (int i = from; i < to; ++i)
        log.AppendLine("line " + QByteArray::number(i));
}

// Counts the paint events of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

QString U(const char16_t* text) {
    return QString::fromUtf16(text);
}

// A point on the left edge of a character in view.
QPoint At(const ReceiveLog& log, Position position) {
    const QRect box = log.CharacterRect(position);
    return {box.left() + 1, box.center().y()};
}

} // namespace

class TestReceiveLog : public QObject {
    Q_OBJECT

private slots:
    // The log's accessible interface, as the window registers it.
    void initTestCase() { wirelet::InstallReceiveLogAccessibility(); }
    void readsBack_data();
    void readsBack();
    void followsEndUnlessScrolledAway();
    void repaintsAtFlushPace();
    void keysAndWheelScroll();
    void longLinesWrap_data();
    void longLinesWrap();
    void selectAndCopy();
    void mouseSelects();
    void contextMenu();
    void accessibleText();
    void accessibleWordsAndCharacters();
};

void TestReceiveLog::readsBack_data() {
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("one line") << QList<QByteArray>{"only"} << "only"
                              << "only";
    QTest::newRow("empty first line") << QList<QByteArray>{"", "b", "c"} << "\nb\nc"
                                      << "c";
    QTest::newRow("empty lines only") << QList<QByteArray>{"", "", ""} << "\n\n"
                                      << "";
    QTest::newRow("empty last line") << QList<QByteArray>{"a", ""} << "a\n"
                                     << "";
    QTest::newRow("UTF-8 text") << QList<QByteArray>{"\xe6\x94\xb6\xe5\x88\xb0", "x"}
                                << U(u"\u6536\u5230\nx") << "x";
    QTest::newRow("invalid UTF-8") << QList<QByteArray>{"a\xff"
                                                        "z",
                                                        "\xe6\x94"}
                                   << U(u"a\ufffdz\n\ufffd\ufffd") << U(u"\ufffd\ufffd");
    QTest::newRow("120-byte line")
        << QList<QByteArray>{QByteArray(120, 'x'), "y"} << QString(120, u'x') + "\ny"
        << "y";
    // As a plain-text document reads them: breaks are '\n', a no-break space
    // is a space.
    QTest::newRow("breaks inside a line") << QList<QByteArray>{"a\r\nb\rc\nd", "e\xe2\x80\xa8"
                                                                               "f"}
                                          << "a\nb\nc\nd\ne\nf"
                                          << "e\nf";
    QTest::newRow("no-break space") << QList<QByteArray>{"a\xc2\xa0"
                                                         "b"}
                                    << "a b"
                                    << "a b";
}

void TestReceiveLog::readsBack() {
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QString, expected);
    QFETCH(QString, lastLine);
    ShownLog shown;
    ReceiveLog& log = shown.log;
    for (const QByteArray& line : lines)
        log.AppendLine(line);
    // Stored at once: the accessors do not wait for the view.
    QCOMPARE(log.AllText(), expected);
    QCOMPARE(log.LineCount(), static_cast<int>(lines.size()));
    QCOMPARE(log.LastLine(), lastLine);
    // A second burst once the view has caught up with the first.
    QTRY_COMPARE(log.verticalScrollBar()->maximum(), log.verticalScrollBar()->value());
    for (const QByteArray& line : lines)
        log.AppendLine(line);
    QCOMPARE(log.AllText(), expected + u'\n' + expected);
    QCOMPARE(log.LineCount(), 2 * static_cast<int>(lines.size()));
    QCOMPARE(log.CharacterCount(), log.AllText().size());
}

void TestReceiveLog::followsEndUnlessScrolledAway() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QScrollBar* bar = log.verticalScrollBar();
    const auto lastLineInView = [&log] {
        const QRect box = log.CharacterRect({log.LineCount() - 1, 0});
        return !box.isEmpty() && log.viewport()->rect().contains(box);
    };

    Fill(log, 0, 50);
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastLineInView());
    // The scroll range ends where the last line is just in view: one line
    // less and it is out.
    bar->setValue(bar->maximum() - 1);
    QVERIFY(!lastLineInView());
    bar->setValue(bar->maximum());

    Fill(log, 50, 100);
    const int before = bar->maximum();
    QTRY_VERIFY(bar->maximum() > before);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastLineInView());

    bar->setValue(0);
    Fill(log, 100, 150);
    const int scrolledMaximum = bar->maximum();
    QTRY_VERIFY(bar->maximum() > scrolledMaximum);
    QCOMPARE(bar->value(), 0);
    QVERIFY(!log.CharacterRect({0, 0}).isEmpty());
}

void TestReceiveLog::repaintsAtFlushPace() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QTest::qWait(50);
    PaintCounter counter(log.viewport());
    QElapsedTimer clock;
    clock.start();
    int lines = 0;
    while (clock.elapsed() < 200) {
        log.AppendLine("line " + QByteArray::number(lines++));
        QCoreApplication::processEvents();
    }
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(counter.paints <= elapsed / ReceiveLog::FlushIntervalMs + 3,
             qPrintable(QString("%1 paints for %2 lines in %3 ms")
                            .arg(counter.paints)
                            .arg(lines)
                            .arg(elapsed)));
    // The last line is painted without any further one.
    QTRY_VERIFY(!log.CharacterRect({lines - 1, 0}).isEmpty());
}

void TestReceiveLog::keysAndWheelScroll() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QCOMPARE(log.focusPolicy(), Qt::StrongFocus);
    log.setFocus();
    Fill(log, 0, 40);
    log.Flush();
    QScrollBar* bar = log.verticalScrollBar();
    const int end = bar->maximum();
    QCOMPARE(bar->value(), end);

    QTest::keyClick(&log, Qt::Key_Up);
    QCOMPARE(bar->value(), end - 1);
    QTest::keyClick(&log, Qt::Key_PageUp);
    QCOMPARE(bar->value(), end - 1 - bar->pageStep());
    QVERIFY(bar->pageStep() >= 1);
    QTest::keyClick(&log, Qt::Key_Home);
    QCOMPARE(bar->value(), 0);
    QTest::keyClick(&log, Qt::Key_PageDown);
    QCOMPARE(bar->value(), bar->pageStep());
    QTest::keyClick(&log, Qt::Key_Down);
    QCOMPARE(bar->value(), bar->pageStep() + 1);
    QTest::keyClick(&log, Qt::Key_End);
    QCOMPARE(bar->value(), end);
    // One notch of the wheel up, by the system's lines per notch.
    QWheelEvent wheel(QPointF(10, 10), log.viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                      QPoint(0, QWheelEvent::DefaultDeltasPerStep), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(log.viewport(), &wheel);
    QCOMPARE(bar->value(), end - std::min(QApplication::wheelScrollLines(), bar->pageStep()));
    // Typing changes nothing.
    QTest::keyClicks(&log, "typed");
    QCOMPARE(log.LineCount(), 40);
    QCOMPARE(log.LastLine(), QString("line 39"));
}

void TestReceiveLog::longLinesWrap_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("wraps");
    QTest::newRow("short line") << QByteArray("a short line") << false;
    QTest::newRow("words") << QByteArray("word ").repeated(24) << true;
    QTest::newRow("one long word, cut anywhere") << QByteArray(120, 'W') << true;
}

void TestReceiveLog::longLinesWrap() {
    QFETCH(QByteArray, line);
    QFETCH(bool, wraps);
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.AppendLine(line);
    log.AppendLine("next");
    log.Flush();
    log.ScrollToLine(0);
    QCOMPARE(log.RowCount(0) > 1, wraps);
    QCOMPARE(log.RowCount(1), 1);
    // The next line starts below every row of the wrapped one.
    const int rowHeight = log.fontMetrics().height();
    const int nextTop = log.CharacterRect({1, 0}).top();
    const int firstTop = log.CharacterRect({0, 0}).top();
    QVERIFY2(nextTop - firstTop >= log.RowCount(0) * rowHeight,
             qPrintable(QString("first at %1, next at %2").arg(firstTop).arg(nextTop)));
    // Every character of the line is within the view's width.
    const QRect last = log.CharacterRect({0, static_cast<int>(line.size()) - 1});
    QVERIFY(log.viewport()->rect().contains(last));
}

void TestReceiveLog::selectAndCopy() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.setFocus();
    log.AppendLine("first");
    log.AppendLine("");
    log.AppendLine("\xe6\x94\xb6 third");
    QGuiApplication::clipboard()->setText("before");
    // Nothing selected: copying leaves the clipboard alone.
    QTest::keyClick(&log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("before"));

    QTest::keyClick(&log, Qt::Key_A, Qt::ControlModifier);
    QVERIFY(log.HasSelection());
    QTest::keyClick(&log, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), U(u"first\n\n\u6536 third"));

    log.SetSelection({0, 3}, {2, 1});
    QCOMPARE(log.SelectedText(), U(u"st\n\n\u6536"));
    // Backwards, the same text.
    log.SetSelection({2, 1}, {0, 3});
    QCOMPARE(log.SelectedText(), U(u"st\n\n\u6536"));
    // Out of range ends are kept inside the text.
    log.SetSelection({0, 99}, {9, 99});
    QCOMPARE(log.SelectedText(), U(u"\n\n\u6536 third"));
}

void TestReceiveLog::mouseSelects() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.AppendLine("line 0");
    log.AppendLine("hello world");
    log.Flush();
    QWidget* view = log.viewport();

    QTest::mousePress(view, Qt::LeftButton, {}, At(log, {0, 2}));
    QTest::mouseMove(view, At(log, {1, 3}));
    QTest::mouseRelease(view, Qt::LeftButton, {}, At(log, {1, 3}));
    QCOMPARE(log.SelectedText(), QString("ne 0\nhel"));

    QTest::mouseDClick(view, Qt::LeftButton, {}, At(log, {1, 8}));
    QCOMPARE(log.SelectedText(), QString("world"));

    // A click clears the selection.
    QTest::mouseClick(view, Qt::LeftButton, {}, At(log, {0, 1}));
    QVERIFY(!log.HasSelection());
}

void TestReceiveLog::contextMenu() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.AppendLine("one");
    log.AppendLine("two");
    log.Flush();
    QStringList offered;
    // The menu runs its own loop: look at it, then pick Select All.
    QTimer::singleShot(0, &log, [&offered] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        QAction* selectAll = nullptr;
        for (QAction* action : menu->actions()) {
            offered << QString("%1 %2").arg(action->text().remove(u'&'),
                                            action->isEnabled() ? "on" : "off");
            if (action->text().contains("Select All"))
                selectAll = action;
        }
        menu->close();
        if (selectAll)
            selectAll->trigger();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                            log.viewport()->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(log.viewport(), &event);
    // Nothing was selected, so Copy is offered but off.
    QCOMPARE(offered, QStringList({"Copy off", "Select All on"}));
    QCOMPARE(log.SelectedText(), QString("one\ntwo"));
}

void TestReceiveLog::accessibleText() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    log.AppendLine("alpha");
    log.AppendLine("");
    log.AppendLine("\xe6\x94\xb6 gamma");
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(&log);
    QVERIFY(access);
    // As a read-only plain-text editor is exposed.
    QCOMPARE(access->role(), QAccessible::EditableText);
    QVERIFY(access->state().readOnly);
    QVERIFY(access->state().multiLine);
    QAccessibleTextInterface* text = access->textInterface();
    QVERIFY(text);

    const QString whole = U(u"alpha\n\n\u6536 gamma");
    QCOMPARE(text->characterCount(), whole.size());
    QCOMPARE(text->text(0, text->characterCount()), whole);
    QCOMPARE(text->text(3, 9), whole.mid(3, 6));

    struct Case {
        int offset;
        QString at, before, after;
        int atStart, atEnd;
    };
    const Case cases[] = {
        {0, "alpha", "", "", 0, 5},
        {5, "alpha", "", "", 0, 5}, // the separator belongs to the line before
        {6, "", "alpha", U(u"\u6536 gamma"), 6, 6},
        {9, U(u"\u6536 gamma"), "", "", 7, 14},
    };
    for (const Case& c : cases) {
        int start = -2;
        int end = -2;
        QCOMPARE(text->textAtOffset(c.offset, QAccessible::LineBoundary, &start, &end), c.at);
        QCOMPARE(start, c.atStart);
        QCOMPARE(end, c.atEnd);
        if (c.offset == 6) {
            QCOMPARE(text->textBeforeOffset(c.offset, QAccessible::LineBoundary, &start, &end),
                     c.before);
            QCOMPARE(start, 0);
            QCOMPARE(text->textAfterOffset(c.offset, QAccessible::LineBoundary, &start, &end),
                     c.after);
            QCOMPARE(start, 7);
            QCOMPARE(end, 14);
        }
    }

    // Lines arriving later are part of the text at once.
    log.AppendLine("delta");
    QCOMPARE(text->text(0, text->characterCount()), whole + "\ndelta");

    QCOMPARE(text->selectionCount(), 0);
    log.SelectAll();
    QCOMPARE(text->selectionCount(), 1);
    int start = -1;
    int end = -1;
    text->selection(0, &start, &end);
    QCOMPARE(start, 0);
    QCOMPARE(end, text->characterCount());
    text->setSelection(0, 2, 8);
    QCOMPARE(log.SelectedText(), U(u"pha\n\n\u6536"));
}

// Words, sentences and characters are found from the lines around the
// offset, never from a copy of the whole log, as Qt finds them in the whole
// text.
void TestReceiveLog::accessibleWordsAndCharacters() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    for (const char* line :
         {"alpha beta", "gamma, delta.", "\xe6\x94\xb6\xe5\x88\xb0 x", "One. Two three", "z"})
        log.AppendLine(line);
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&log)->textInterface();
    // Qt's own search for words, sentences and characters over the whole text.
    const wirelet::PlainAccessibleText whole(log.AllText());
    for (const auto type :
         {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::SentenceBoundary}) {
        for (int offset = 0; offset < whole.characterCount(); ++offset) {
            int start = 0;
            int end = 0;
            int expectedStart = 0;
            int expectedEnd = 0;
            QCOMPARE(text->textAtOffset(offset, type, &start, &end),
                     whole.QAccessibleTextInterface::textAtOffset(offset, type, &expectedStart,
                                                                  &expectedEnd));
            QCOMPARE(start, expectedStart);
            QCOMPARE(end, expectedEnd);
            QCOMPARE(text->textBeforeOffset(offset, type, &start, &end),
                     whole.QAccessibleTextInterface::textBeforeOffset(offset, type, &expectedStart,
                                                                      &expectedEnd));
            QCOMPARE(start, expectedStart);
            QCOMPARE(end, expectedEnd);
            QCOMPARE(text->textAfterOffset(offset, type, &start, &end),
                     whole.QAccessibleTextInterface::textAfterOffset(offset, type, &expectedStart,
                                                                     &expectedEnd));
            QCOMPARE(start, expectedStart);
            QCOMPARE(end, expectedEnd);
        }
        // -1 stands for the end of the text.
        int start = 0;
        int end = 0;
        int endStart = 0;
        int endEnd = 0;
        QCOMPARE(text->textBeforeOffset(-1, type, &start, &end),
                 text->textBeforeOffset(whole.characterCount(), type, &endStart, &endEnd));
        QCOMPARE(start, endStart);
        QCOMPARE(end, endEnd);
    }
}

QTEST_MAIN(TestReceiveLog)
#include "tst_receivelog.moc"
