// The receive log: every line reads back as it was shown, the view follows the
// end unless scrolled away and repaints at the flush pace, long lines wrap,
// the text can be selected and copied, and assistive technology reads it.

#include "tests/ui/FormFixture.h"
#include "ui/PlainAccessibleText.h"
#include "ui/ReceiveLog.h"
#include "ui/ReceiveLogAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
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
    void accessibleExtentsFromLinesInView();
    void oneFrameOneLine_data();
    void oneFrameOneLine();
    void marksHaveGlyphs();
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
    // A frame is one line: breaks inside it show as marks.
    QTest::newRow("breaks inside a line") << QList<QByteArray>{"a\r\nb\rc\nd", "e\xe2\x80\xa8"
                                                                               "f"}
                                          << "a\\x0d\\x0ab\\x0dc\\x0ad\ne\\u2028f"
                                          << "e\\u2028f";
    // As a plain-text document reads it: a no-break space is a space.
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

// A range's extents, as the accessibility bridge works them out: the box of
// every character in turn. Only the lines in view are laid out, once; a
// character out of view is the empty box, told without laying anything out.
// Hit tests come from the same lines, and follow the view as it moves.
void TestReceiveLog::accessibleExtentsFromLinesInView() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    Fill(log, 0, 2000);
    log.Flush();
    log.ScrollToLine(1000);
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&log)->textInterface();
    const int count = text->characterCount();
    const qint64 before = log.LayoutCount();
    QRect extents;
    int boxes = 0;
    for (int offset = 0; offset <= count; ++offset) {
        const QRect box = text->characterRect(offset);
        if (!box.isEmpty()) {
            extents |= box;
            ++boxes;
        }
    }
    const qint64 laidOut = log.LayoutCount() - before;
    qint64 inView = 0;
    while (!log.CharacterRect({1000 + inView, 0}).isEmpty())
        ++inView;
    QVERIFY(inView >= 2);
    QCOMPARE(laidOut, inView);
    // The boxes are those of the lines in view, separators included.
    const qint64 from = log.LineStartOffset(1000);
    const qint64 to = log.Lines().LineEndOffset(1000 + inView - 1);
    QCOMPARE(boxes, to - from + 1);
    const QPoint origin = log.viewport()->mapToGlobal(QPoint(0, 0));
    QCOMPARE(extents.top(), origin.y() + log.CharacterRect({1000, 0}).top());
    QVERIFY(text->characterRect(static_cast<int>(from) - 1).isEmpty());
    QVERIFY(text->characterRect(static_cast<int>(to) + 1).isEmpty());
    QCOMPARE(log.LayoutCount() - before, laidOut);

    // In view: the box of the character at its position, and a hit test in
    // it finds the offset again.
    for (const qint64 offset : {from, from + 3, log.Lines().LineEndOffset(1000)}) {
        const QRect box = text->characterRect(static_cast<int>(offset));
        QCOMPARE(box.translated(-origin), log.CharacterRect(log.PositionAt(offset)));
        QCOMPARE(text->offsetAtPoint(QPoint(box.left() + 1, box.center().y())), offset);
    }
    QCOMPARE(log.LayoutCount() - before, laidOut);

    // The view moves: the boxes follow.
    log.ScrollToLine(0);
    QVERIFY(!text->characterRect(0).isEmpty());
    QVERIFY(text->characterRect(static_cast<int>(from)).isEmpty());
    const QRect wide = text->characterRect(6);
    log.resize(569, 200);
    QCOMPARE(text->characterRect(6), wide);
    QVERIFY(!text->characterRect(static_cast<int>(log.LineStartOffset(inView + 1))).isEmpty());
}

void TestReceiveLog::oneFrameOneLine_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    // Every control character but TAB, C0, DEL and C1, and the Unicode
    // separators: its code in hex.
    QTest::newRow("LF") << QByteArray("\n") << "\\x0a";
    QTest::newRow("CR") << QByteArray("\r") << "\\x0d";
    QTest::newRow("CRLF, two marks") << QByteArray("\r\n") << "\\x0d\\x0a";
    QTest::newRow("LF at both ends") << QByteArray("\n") + "mid" + "\n"
                                     << "\\x0amid\\x0a";
    QTest::newRow("NUL") << QByteArray(1, '\0') << "\\x00";
    QTest::newRow("VT") << QByteArray("\v") << "\\x0b";
    QTest::newRow("FF") << QByteArray("\f") << "\\x0c";
    QTest::newRow("ESC") << QByteArray("\x1b[2J") << "\\x1b[2J";
    QTest::newRow("file, group, record separators")
        << QByteArray("\x1c\x1d\x1e") << "\\x1c\\x1d\\x1e";
    QTest::newRow("unit separator") << QByteArray("\x1f") << "\\x1f";
    QTest::newRow("DEL") << QByteArray("\x7f") << "\\x7f";
    QTest::newRow("NEL (C1)") << QByteArray("\xc2\x85") << "\\x85";
    QTest::newRow("first C1") << QByteArray("\xc2\x80") << "\\x80";
    QTest::newRow("last C1") << QByteArray("\xc2\x9f") << "\\x9f";
    QTest::newRow("line separator") << QByteArray("\xe2\x80\xa8") << "\\u2028";
    QTest::newRow("paragraph separator") << QByteArray("\xe2\x80\xa9") << "\\u2029";
    // Among printable ASCII after the first eight bytes, where a line is
    // looked at a word at a time.
    QTest::newRow("LF in a long line") << QByteArray("01234567890\n") << "01234567890\\x0a";
    // Not controls: as they are.
    QTest::newRow("TAB stays") << QByteArray("\t") << "\t";
    QTest::newRow("backslash stays") << QByteArray("\\x0a") << "\\x0a";
    QTest::newRow("frame mark stays") << QByteArray("\xef\xb7\x90") << U(u"\ufdd0");
    QTest::newRow("first after C1 stays") << QByteArray("\xc2\xa1") << U(u"\u00a1");
}

// A peer cannot make one frame look like several: its line is one line in
// the view, in the copied text and for assistive technology, the marks in all
// three.
void TestReceiveLog::oneFrameOneLine() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    ShownLog shown_;
    ReceiveLog& log = shown_.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.AppendLine("a" + bytes + "b");
    log.Flush();
    const QString line = "a" + shown + "b";
    QCOMPARE(log.LineCount(), 1);
    QCOMPARE(log.LineText(0), line);
    QCOMPARE(log.AllText(), line);
    QCOMPARE(log.CharacterCount(), line.size());
    QCOMPARE(log.RowCount(0), 1);

    log.SelectAll();
    log.CopySelection();
    QCOMPARE(QGuiApplication::clipboard()->text(), line);

    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&log)->textInterface();
    QCOMPARE(text->text(0, text->characterCount()), line);
    int start = -1;
    int end = -1;
    QCOMPARE(text->textAtOffset(text->characterCount(), QAccessible::LineBoundary, &start, &end),
             line);
    QCOMPARE(start, 0);
    QCOMPARE(end, line.size());
}

// Every mark is drawn with glyphs of the window's font, none of them the box
// of a missing glyph (glyph 0).
void TestReceiveLog::marksHaveGlyphs() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    fixture::Form form(dir.path() + u'/');
    ReceiveLog& log = *form->MemoReceive;
    QByteArray controls;
    for (int c = 0; c < 0x80; ++c) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            controls += static_cast<char>(c);
    }
    log.AppendLine(controls + "\xc2\x80\xc2\x9f\xe2\x80\xa8\xe2\x80\xa9");
    const QString marks = log.LineText(0);
    // C0 but TAB, DEL and two of C1 as \xHH, the two separators as \uHHHH.
    QCOMPARE(marks.size(), (32 + 2) * 4 + 2 * 6);
    const QFontMetrics metrics(log.font());
    for (const QChar c : marks)
        QVERIFY2(metrics.inFontUcs4(c.unicode()),
                 qPrintable(QString("U+%1").arg(c.unicode(), 4, 16, QChar(u'0'))));
    QTextLayout layout(marks, log.font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun& run : layout.glyphRuns()) {
        for (const quint32 glyph : run.glyphIndexes()) {
            QVERIFY2(glyph != 0, qPrintable(run.rawFont().familyName()));
            ++glyphs;
        }
    }
    QCOMPARE(glyphs, marks.size());
}

QTEST_MAIN(TestReceiveLog)
#include "tst_receivelog.moc"
