// The receive log past its memory budget: the oldest lines leave under a note
// line drawn apart, the view and the selection keep to the lines that stay,
// assistive technology is told every change, and the window shows every frame
// as before.

#include "tests/ui/LinkFixture.h"
#include "ui/ReceiveLogAccessible.h"

#include <QAccessible>
#include <QImage>
#include <QScrollBar>

using wirelet::ReceiveLog;
using namespace linktest;

namespace {

QString Note(qint64 dropped) {
    return QStringLiteral("[%1 earlier lines dropped: log memory budget reached]").arg(dropped);
}

// The budget knob, for as long as it lives.
class BudgetKnob {
public:
    explicit BudgetKnob(const char* mib) : saved_(qgetenv("WIRELET_LOG_BUDGET_MB")) {
        qputenv("WIRELET_LOG_BUDGET_MB", mib);
    }
    ~BudgetKnob() {
        if (saved_.isNull())
            qunsetenv("WIRELET_LOG_BUDGET_MB");
        else
            qputenv("WIRELET_LOG_BUDGET_MB", saved_);
    }

private:
    QByteArray saved_;
};

// A log of the receive memo's size under a 1 MiB budget, shown.
struct ShownLog {
    ShownLog() {
        log.resize(569, 64);
        log.show();
    }
    BudgetKnob knob{"1"};
    ReceiveLog log;
    int next = 0; // the number of the next line

    QByteArray NextLine() { return "frame " + QByteArray::number(next++).rightJustified(14, '0'); }
    // Appends lines until the oldest have left once more.
    void FillUntilDrop() {
        const qint64 before = log.Lines().Lost().overBudget;
        while (log.Lines().Lost().overBudget == before)
            log.AppendLine(NextLine());
        log.Flush();
    }
    qint64 Dropped() const { return log.Lines().Lost().overBudget; }
};

// Counts the pixels of a band of rows by their colour: red, blue.
QPair<int, int> RedAndBlue(const QImage& image, int top, int bottom) {
    int red = 0;
    int blue = 0;
    for (int y = std::max(top, 0); y < std::min(bottom, image.height()); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            red += c.red() > c.blue() + 60;
            blue += c.blue() > c.red() + 60;
        }
    }
    return {red, blue};
}

} // namespace

class TestLogBudget : public QObject {
    Q_OBJECT

private slots:
    // The log's accessible interface, as the window registers it.
    void initTestCase() { wirelet::InstallReceiveLogAccessibility(); }
    void viewAndSelectionKeepToLinesThatStay();
    void noteIsDrawnApart();
    void accessibleTextFollows_data();
    void accessibleTextFollows();
    void framesShownAsBefore();
};

void TestLogBudget::viewAndSelectionKeepToLinesThatStay() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    QScrollBar* bar = log.verticalScrollBar();

    shown.FillUntilDrop();
    QCOMPARE(log.LineText(0), Note(shown.Dropped()));
    QCOMPARE(log.LineCount(), shown.next - shown.Dropped() + 1);
    QCOMPARE(log.LineText(1),
             QString::fromLatin1("frame %1").arg(shown.Dropped(), 14, 10, QChar(u'0')));
    // Following the end goes on.
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!log.CharacterRect({log.LineCount() - 1, 0}).isEmpty());

    // Scrolled away, with a selection across two lines that stay: the same
    // line stays at the top and the same text selected.
    const qint64 top = log.LineCount() - 200;
    log.ScrollToLine(top);
    const QString topText = log.LineText(top);
    log.SetSelection({top, 6}, {top + 1, 10});
    const QString selected = log.SelectedText();
    const qint64 droppedBefore = shown.Dropped();
    shown.FillUntilDrop();
    QVERIFY(shown.Dropped() > droppedBefore);
    QCOMPARE(log.LineText(0), Note(shown.Dropped()));
    QCOMPARE(log.LineText(bar->value()), topText);
    QVERIFY(!log.CharacterRect({bar->value(), 0}).isEmpty());
    QCOMPARE(log.SelectedText(), selected);

    // A selection within lines that leave is gone; one that reaches into
    // them now starts at the first line that stays. The view, scrolled to the
    // top, shows the note.
    log.ScrollToLine(0);
    log.SetSelection({2, 1}, {4, 3});
    shown.FillUntilDrop();
    QVERIFY(!log.HasSelection());
    QCOMPARE(bar->value(), 0);
    const qint64 last = log.LineCount() - 1;
    log.SetSelection({3, 2}, {last, 9});
    const QString lastText = log.LineText(last);
    shown.FillUntilDrop();
    const QString now = log.SelectedText();
    QVERIFY2(now.startsWith(log.LineText(1) + u'\n') && now.endsWith(lastText.left(9)),
             qPrintable(now.left(60) + " ... " + now.right(30)));
    QCOMPARE(now, log.Text(log.LineStartOffset(1), log.OffsetOf(log.SelectionCursor())));
}

void TestLogBudget::noteIsDrawnApart() {
    ShownLog shown;
    ReceiveLog& log = shown.log;
    QPalette colours = log.palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Active, QPalette::Text, Qt::blue);
    colours.setColor(QPalette::Inactive, QPalette::Text, Qt::blue);
    colours.setColor(QPalette::Disabled, QPalette::Text, Qt::red);
    log.setPalette(colours);
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    shown.FillUntilDrop();
    log.ScrollToLine(0);
    const QImage image = log.viewport()->grab().toImage();
    const int noteTop = log.CharacterRect({0, 0}).top();
    const int frameTop = log.CharacterRect({1, 0}).top();
    const int frameBottom = log.CharacterRect({1, 0}).bottom();
    const auto [noteRed, noteBlue] = RedAndBlue(image, noteTop, frameTop);
    const auto [frameRed, frameBlue] = RedAndBlue(image, frameTop, frameBottom);
    QVERIFY2(noteRed > 0 && noteBlue == 0, qPrintable(QString("%1 %2").arg(noteRed).arg(noteBlue)));
    QVERIFY2(frameBlue > 0 && frameRed == 0,
             qPrintable(QString("%1 %2").arg(frameRed).arg(frameBlue)));
}

// What assistive technology is told, applied to a copy of what it saw, gives
// what it reads now, after every catch-up of the view; also when it sees the
// newest characters only.
void TestLogBudget::accessibleTextFollows_data() {
    QTest::addColumn<int>("limit");
    QTest::newRow("the whole text") << INT_MAX;
    QTest::newRow("the newest 3000 characters") << 3000;
    QTest::newRow("fewer characters than the note") << 30;
}

void TestLogBudget::accessibleTextFollows() {
    QFETCH(int, limit);
    ShownLog shown;
    ReceiveLog& log = shown.log;
    log.SetAccessibleLimit(limit);
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&log)->textInterface();
    QString seen;
    QStringList problems;
    int removals = 0;
    bool noteTold = false;
    log.SetAccessibilityHook([&](QAccessibleEvent& event) {
        QString removed;
        QString inserted;
        int at = 0;
        if (event.type() == QAccessible::TextInserted) {
            auto& e = static_cast<QAccessibleTextInsertEvent&>(event);
            at = e.changePosition();
            inserted = e.textInserted();
        } else if (event.type() == QAccessible::TextRemoved) {
            auto& e = static_cast<QAccessibleTextRemoveEvent&>(event);
            at = e.changePosition();
            removed = e.textRemoved();
            ++removals;
        } else if (event.type() == QAccessible::TextUpdated) {
            auto& e = static_cast<QAccessibleTextUpdateEvent&>(event);
            at = e.changePosition();
            removed = e.textRemoved();
            inserted = e.textInserted();
        } else {
            return;
        }
        if (at < 0 || at > seen.size() || seen.mid(at, removed.size()) != removed)
            problems << QString("removed at %1 of %2: not what was there").arg(at).arg(seen.size());
        seen.replace(at, removed.size(), inserted);
        noteTold =
            noteTold || inserted.contains(" earlier lines dropped: log memory budget reached]");
    });
    for (int drops = 0; drops < 3;) {
        const qint64 before = shown.Dropped();
        for (int i = 0; i < 400; ++i)
            log.AppendLine(shown.NextLine());
        drops += shown.Dropped() != before;
        log.Flush();
        if (seen != text->text(0, text->characterCount()))
            problems << QString("after line %1: %2 characters seen, %3 there")
                            .arg(shown.next)
                            .arg(seen.size())
                            .arg(text->characterCount());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
    }
    // It reads the newest characters, the first line cut where they begin.
    const QString newest = log.AllText().right(limit);
    QCOMPARE(text->characterCount(), newest.size());
    QCOMPARE(text->text(0, text->characterCount()), newest);
    int start = -1;
    int end = -1;
    const QString first = text->textAtOffset(0, QAccessible::LineBoundary, &start, &end);
    QCOMPARE(first, newest.section(u'\n', 0, 0));
    QCOMPARE(start, 0);
    QCOMPARE(end, first.size());
    QCOMPARE(text->textBeforeOffset(0, QAccessible::LineBoundary, &start, &end), QString());
    QCOMPARE(start, -1);
    QVERIFY(removals > 0);
    if (limit == INT_MAX)
        QVERIFY(noteTold);
}

// Past the budget the window reads and shows frames as before: the boxes and
// the status bar the last frame, the newest lines every frame in order.
void TestLogBudget::framesShownAsBefore() {
    const BudgetKnob knob("1");
    Window w;
    const std::uint16_t local = w.openUdp();
    QVERIFY(local != 0);
    const Fd peer = boundSocket(SOCK_DGRAM);
    ReceiveLog* log = w->MemoReceive;
    // Near the budget without the network, then over it by frames.
    for (int i = 0; i < 9000; ++i)
        log->AppendLine("filler " + QByteArray::number(i) + QByteArray(90, '.'));
    const qint64 droppedBefore = log->Lines().Lost().overBudget;
    const auto text = [](int i) {
        return ("frame " + QByteArray::number(i)).leftJustified(100, '-');
    };
    constexpr int Frames = 2000;
    for (int sent = 0; sent < Frames;) {
        for (const int end = sent + 100; sent < end; ++sent) {
            const auto frame = expectedFrame(text(sent), sent);
            sendDatagram(peer.get(), local, frame.data(), frame.size());
        }
        QTRY_COMPARE(log->LastLine(), QString::fromLatin1(text(sent - 1)));
    }
    QVERIFY(log->Lines().Lost().overBudget > droppedBefore);
    QCOMPARE(log->LineText(0), Note(log->Lines().Lost().overBudget));
    for (int i = 0; i < Frames; ++i)
        QCOMPARE(log->LineText(log->LineCount() - Frames + i), QString::fromLatin1(text(i)));
    // The boxes show the last frame within a paint interval.
    QTRY_COMPARE(w->STIndex->text(), QString::number(Frames - 1));
    QCOMPARE(w->STOpCode->text(), QStringLiteral("02"));
    QCOMPARE(w->STCommand->text(), QStringLiteral("03"));
    QCOMPARE(w.panel(0),
             QStringLiteral("收到來自ip地址:127.0.0.1   端口:%1的數據").arg(portOf(peer.get())));
}

QTEST_MAIN(TestLogBudget)
#include "tst_logbudget.moc"
