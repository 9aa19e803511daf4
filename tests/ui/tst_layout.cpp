// The built window against the layout it must have: every control's kind,
// parent, place, size, text and start state, the window's own properties, the
// tab order, the status-bar panels, the header line in the real font, and the
// target list that no typed character enters but keys without one edit.

#include "net/Link.h"
#include "ui/Dialogs.h"
#include "ui/FormWirelet.h"
#include "ui/ReceiveLog.h"
#include "ui/StatusBar.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSizeGrip>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using wirelet::TFormWirelet;

// Each test function, and each data row of one, gets a new TFormWirelet over an empty temporary
// folder, so a test may change the form freely. Widgets are reached by object name through
// control() or by the form's public pointers, then compared with fixed expectations. The rows for
// controls() are read from layout.tsv by ReadLayout(); the two other data-driven tests list theirs
// in code. Tests that depend on focus first show the window and wait until it is active, because
// activation also loads the settings and so changes which radio buttons are checked.
class TestLayout : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void controls_data();
    void controls();
    void announcedNamesFollowTheShownText();
    void window();
    void tabOrderAndFocus();
    void tabEntersRadioGroupAtCheckedButton();
    void enterAndEscapePressNothing();
    void statusBarPanels();
    void headerLineInWindowFont();
    void memoIsReadOnlyAndScrolls();
    void targetListTakesNoTypedText_data();
    void targetListTakesNoTypedText();
    void targetListTakesNoInputMethodText();
    void targetListKeysWithoutCharacterEdit_data();
    void targetListKeysWithoutCharacterEdit();
    void targetListOperations();

private:
    QWidget* control(const char* name) const;

    // Declared before form_, so that even implicit destruction, which runs in reverse order,
    // removes the form while its folder still exists.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<TFormWirelet> form_;
};

// A failed check in here makes Qt Test skip the test function, so no test body runs with a null
// form_.
void TestLayout::init() {
    // Showing the window activates it and loads the settings; any box that
    // load raises is kept out of the way.
    wirelet::SetDialogHook([](const wirelet::DialogRecord&) {});
    // The link state is reset by a free function, apart from any form, so building a new form is
    // not relied on to clear it.
    wirelet::ResetLinkState();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // QTemporaryDir::path() has no trailing separator, so one is added. The folder is new and
    // holds no settings file, which is what tabEntersRadioGroupAtCheckedButton() counts on for its
    // start state.
    form_ = std::make_unique<TFormWirelet>(dir_->path().toStdString() + "/");
}

void TestLayout::cleanup() {
    // The form goes first, while its folder is still there, and the hook goes last, so a box
    // raised during destruction still reaches the hook.
    form_.reset();
    dir_.reset();
    wirelet::SetDialogHook({});
}

// The search is recursive, so controls inside group boxes and panels are found as well as direct
// children of the window. The result is null when no widget has that name.
QWidget* TestLayout::control(const char* name) const {
    return form_->findChild<QWidget*>(QString::fromLatin1(name));
}

namespace {

// One control as tests/ui/layout.tsv gives it.
struct LayoutRow {
    // parent and labelledBy hold object names. An empty parent means the window itself, an empty
    // labelledBy that no label names the control.
    QString name, kind, parent, text, labelledBy;
    // Relative to the parent widget, since controls() compares it with QWidget::geometry().
    QRect geometry;
    bool enabled = false;
};

// The rows of the layout file, in creation order; fails the test and gives
// nothing when the file is missing or a row is malformed.
std::vector<LayoutRow> ReadLayout() {
    // Gives an empty string when the file can't be found, which the next check treats like a file
    // that won't open.
    const QString path = QFINDTESTDATA("layout.tsv");
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        // qFail() only records the failure and carries on, so the return has to be written out.
        // The QFAIL macro would not do here: it returns without a value, and this function must
        // return a vector.
        QTest::qFail("tests/ui/layout.tsv not found", __FILE__, __LINE__);
        return {};
    }
    std::vector<LayoutRow> rows;
    for (const QByteArray& bytes : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(bytes);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Eleven columns: name, kind, parent, x, y, width, height, text, enabled or disabled,
        // labelling control, and a closing dot. split() keeps empty fields, so an empty text or
        // label still counts as a column. The dot keeps a row with no label from ending in a bare
        // tab that an editor might strip.
        const QStringList f = line.split('\t');
        bool numbers = f.size() == 11;
        int geometry[4] = {};
        // The flag is also the loop's guard: a short row never reaches f[3], and the first field
        // that is not a number ends the loop, so a later good number can't set the flag back to
        // true.
        for (int i = 0; numbers && i < 4; ++i)
            geometry[i] = f[3 + i].toInt(&numbers);
        // The flag is tested first because a row with fewer than eleven fields has no f[10] or
        // f[8] to look at.
        if (!numbers || f[10] != "." || (f[8] != "enabled" && f[8] != "disabled")) {
            QTest::qFail(qPrintable("malformed layout row: " + line), __FILE__, __LINE__);
            return {};
        }
        // Filled by position, so the values must keep the order in which LayoutRow declares its
        // fields: the five strings, the rectangle, the enabled flag.
        rows.push_back({f[0], f[1], f[2] == "window" ? QString() : f[2], f[7], f[9],
                        QRect(geometry[0], geometry[1], geometry[2], geometry[3]),
                        f[8] == "enabled"});
    }
    if (rows.size() != 34) // the layout's controls
        QTest::qFail("tests/ui/layout.tsv: not 34 controls", __FILE__, __LINE__);
    return rows;
}

// The widget class each kind of control is made of.
const QMap<QString, QString> ClassOfKind = {
    {"label", "QLabel"},
    {"bevel", "QFrame"},
    {"button", "QPushButton"},
    {"memo", "wirelet::ReceiveLog"},
    {"one-line edit", "QLineEdit"},
    {"static text box", "QLabel"},
    {"group box", "QGroupBox"},
    {"panel", "QWidget"},
    {"check box", "QCheckBox"},
    {"radio button", "QRadioButton"},
    {"status bar", "wirelet::StatusBar"},
    {"combo box", "QComboBox"},
};

} // namespace

void TestLayout::controls_data() {
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName"); // empty: the window
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    // What assistive technology announces: the text the control shows, or for
    // a control without a caption the text of the label that names it.
    QTest::addColumn<QString>("announced");
    QTest::addColumn<QString>("labelledBy"); // empty: no label names it

    const std::vector<LayoutRow> rows = ReadLayout();
    // All texts are gathered before any row is added, so a control may be labelled by one that
    // comes later in the file.
    QMap<QString, QString> texts;
    for (const LayoutRow& row : rows)
        texts[row.name] = row.text;
    for (const LayoutRow& row : rows) {
        // Without this check an unknown kind would pass an empty class name on to controls(), and
        // the failure there would not show the cause.
        QVERIFY2(ClassOfKind.contains(row.kind), qPrintable(row.kind));
        // EditHostPort, for example, is announced as "Local Port", the text of its label, and not
        // by what the field holds.
        const QString announced = row.labelledBy.isEmpty() ? row.text : texts.value(row.labelledBy);
        // The row's tag is the control's object name; controls() reads it back to find the widget.
        QTest::newRow(qPrintable(row.name))
            << ClassOfKind.value(row.kind) << row.parent << row.geometry << row.text << row.enabled
            << announced << row.labelledBy;
    }
}

void TestLayout::controls() {
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, announced);
    QFETCH(QString, labelledBy);
    // The tag set in controls_data(), used here as the object name to look up.
    const char* name = QTest::currentDataTag();

    QWidget* w = control(name);
    QVERIFY2(w, name);
    // Compares the exact class, namespace included. A qobject_cast would also accept a subclass.
    QCOMPARE(QString(w->metaObject()->className()), className);
    if (parentName.isEmpty())
        QCOMPARE(w->parentWidget(), form_.get());
    else
        QCOMPARE(w->parentWidget()->objectName(), parentName);
    QCOMPARE(w->geometry(), geometry);
    // isEnabled() is the effective state: it is false as well when a parent is disabled, so a
    // row's "disabled" may come from the group or panel around the control.
    QCOMPARE(w->isEnabled(), enabled);
    // The window is not shown in this test, so isVisible() would be false for every control.
    // isHidden() is true only for a control that was itself hidden.
    QVERIFY(!w->isHidden());

    // Stays empty for kinds that show no text of their own, such as bevels, panels and the status
    // bar, so their rows must have an empty text column.
    QString shown;
    if (auto* label = qobject_cast<QLabel*>(w))
        shown = label->text();
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        shown = button->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(w))
        shown = edit->text();
    else if (auto* box = qobject_cast<QGroupBox*>(w))
        shown = box->title();
    else if (auto* combo = qobject_cast<QComboBox*>(w))
        shown = combo->currentText();
    else if (auto* memo = qobject_cast<wirelet::ReceiveLog*>(w))
        shown = memo->AllText();
    QCOMPARE(shown, text);
    // Holds for radio buttons too: none is checked until the settings are loaded, which happens
    // when the window is shown.
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        QVERIFY(!button->isChecked());

    // The accessible name is what a screen reader says; the description, a
    // sentence for people, never the control's internal name. Labels, bevels
    // and invisible panels have none.
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(w);
    QVERIFY(access);
    QCOMPARE(access->text(QAccessible::Name), announced);
    const QString description = access->text(QAccessible::Description);
    const QString nameText(name);
    const bool placesOnly = nameText.startsWith("Label") || nameText.startsWith("Bevel") ||
                            nameText.startsWith("Panel");
    // Checks both directions: a control whose name starts with one of these prefixes must have no
    // description, and any other control must have one.
    QVERIFY2(description.isEmpty() == placesOnly, qPrintable(description));
    QVERIFY2(!description.contains(nameText), qPrintable(description));
    // The objects that the accessibility interface reports as labelling this control. Comparing
    // whole lists also catches a second label tied to the same control.
    QStringList labels;
    for (const auto& [label, relation] : access->relations(QAccessible::Label))
        labels << label->object()->objectName();
    QCOMPARE(labels, labelledBy.isEmpty() ? QStringList() : QStringList{labelledBy});
}

// controls() checks the names at the start; this test changes the texts afterwards, so it catches
// a name that was fixed when the widget was built.
void TestLayout::announcedNamesFollowTheShownText() {
    const auto announced = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
    };
    // A box, a status panel and a button are announced by what they show now.
    form_->STOpCode->setText("02");
    form_->STIndex->setText("65535");
    form_->StatusBar1->SetPanelText(0, QString::fromUtf8("連接成功！"));
    form_->BtnConnect->setText("Again");
    QCOMPARE(announced(form_->STOpCode), QString("02"));
    QCOMPARE(announced(form_->STIndex), QString("65535"));
    QCOMPARE(announced(form_->StatusBar1->Panel(0)), QString::fromUtf8("連接成功！"));
    QCOMPARE(announced(form_->BtnConnect), QString("Again"));
    // What a box holds is its name; what it is for, its description.
    QCOMPARE(QAccessible::queryAccessibleInterface(form_->STIndex)->text(QAccessible::Description),
             QString("Index of the last frame received"));

    // A field keeps its label's name whatever it holds; its text is its value.
    form_->EditHostPort->setText("8000");
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(form_->EditHostPort);
    QCOMPARE(field->text(QAccessible::Name), QString("Local Port"));
    QCOMPARE(field->text(QAccessible::Value), QString("8000"));
}

void TestLayout::window() {
    QCOMPARE(form_->windowTitle(), QString::fromUtf8("TCP/UDP?据通?"));
    // Counts UTF-16 units: seven for "TCP/UDP", then a question mark, two Chinese characters and
    // another question mark. The question marks are literal characters of the title.
    QCOMPARE(form_->windowTitle().size(), 11);
    // Equal minimum and maximum sizes are what fix the window's size; the resize() to 800 by 400
    // further down is cut back to 664 by 258 because of them.
    QCOMPARE(form_->minimumSize(), QSize(664, 258));
    QCOMPARE(form_->maximumSize(), QSize(664, 258));
    const Qt::WindowFlags flags = form_->windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(form_->findChildren<QSizeGrip*>().isEmpty());

    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    QCOMPARE(form_->pos(), QPoint(180, 100));
    QCOMPARE(form_->size(), QSize(664, 258));
    form_->resize(800, 400);
    QCOMPARE(form_->size(), QSize(664, 258));

    // The combo box shows up to 8 items; a typed-and-entered text never
    // becomes one.
    QCOMPARE(form_->CmbSendTo->maxVisibleItems(), 8);
    QCOMPARE(form_->CmbSendTo->insertPolicy(), QComboBox::NoInsert);
    QVERIFY(form_->CmbSendTo->isEditable());
    QCOMPARE(form_->CmbSendTo->count(), 0);
}

void TestLayout::tabOrderAndFocus() {
    const QStringList expected = {"BtnSend",      "MemoReceive",    "EditSend",       "ChkBind",
                                  "EditHostPort", "EditRemoteHost", "EditRemotePort", "RBTCP",
                                  "RBUDP",        "RBClient",       "RBServer",       "BtnConnect",
                                  "BtnClose",     "CmbSendTo"};
    // The focus chain is a ring, so the walk starts at the window and ends on coming back to it. A
    // policy matches when it contains all the bits asked for: StrongFocus contains both ClickFocus
    // and TabFocus, NoFocus neither. Unnamed helper widgets are left out, and so are the combo
    // box's own children, whose line edit would otherwise list the target list twice.
    const auto chain = [this](Qt::FocusPolicy policy) {
        QStringList names;
        QWidget* w = form_.get();
        do {
            w = w->nextInFocusChain();
            if ((w->focusPolicy() & policy) == policy && !w->objectName().isEmpty() &&
                w->parentWidget() != form_->CmbSendTo)
                names << w->objectName();
        } while (w != form_.get());
        return names;
    };
    QCOMPARE(chain(Qt::ClickFocus), expected);
    // A radio button is a tab stop only while it is checked.
    QStringList tabStops = expected;
    // Takes out all four radio buttons, as none is checked yet.
    tabStops.removeIf([](const QString& n) { return n.startsWith("RB"); });
    QCOMPARE(chain(Qt::TabFocus), tabStops);
    form_->RBUDP->setChecked(true);
    form_->RBServer->setChecked(true);
    // Each insertion goes directly before BtnConnect, whose index is looked up again because the
    // first insertion moves it. The result is EditRemotePort, RBUDP, RBServer, BtnConnect.
    tabStops.insert(tabStops.indexOf("BtnConnect"), "RBUDP");
    tabStops.insert(tabStops.indexOf("BtnConnect"), "RBServer");
    QCOMPARE(chain(Qt::TabFocus), tabStops);
    // Checking TCP unchecks UDP in the same group, so one tab stop takes the other's place while
    // RBServer, in the other group, keeps its own.
    form_->RBTCP->setChecked(true);
    tabStops.replace(tabStops.indexOf("RBUDP"), "RBTCP");
    QCOMPARE(chain(Qt::TabFocus), tabStops);

    for (const char* never : {"Label1",     "Label2",    "Label3",    "Label4",    "Label5",
                              "Label6",     "Label7",    "STOpCode",  "STIndex",   "STCommand",
                              "StatusBar1", "GroupBox1", "GroupBox2", "GroupBox3", "GroupBox4",
                              "PanelLocal", "PanelDest", "Panel1",    "Bevel1",    "Bevel2"})
        QVERIFY2(control(never)->focusPolicy() == Qt::NoFocus, never);

    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // BtnSend leads the tab order, yet the memo must have the focus once the window is active.
    QCOMPARE(QApplication::focusWidget(), form_->MemoReceive);
}

void TestLayout::tabEntersRadioGroupAtCheckedButton() {
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // Without a settings file the load leaves UDP and Client checked, the
    // role buttons disabled.
    QVERIFY(form_->RBUDP->isChecked());
    // Set only after activation, since the load has then run and the radio buttons are in their
    // final state.
    form_->EditRemotePort->setFocus();
    QCOMPARE(QApplication::focusWidget(), form_->EditRemotePort);
    QTest::keyClick(form_->EditRemotePort, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form_->RBUDP);
    // RBClient is checked too, but it is disabled, so Tab passes over it and lands on BtnConnect.
    QTest::keyClick(form_->RBUDP, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form_->BtnConnect);
}

void TestLayout::enterAndEscapePressNothing() {
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    for (QPushButton* button : {form_->BtnSend, form_->BtnConnect, form_->BtnClose}) {
        QVERIFY(!button->isDefault());
        // A disabled button never emits clicked(), so without this the zero count at the end would
        // prove nothing.
        button->setEnabled(true);
    }
    QSignalSpy send(form_->BtnSend, &QPushButton::clicked);
    QSignalSpy connect(form_->BtnConnect, &QPushButton::clicked);
    QSignalSpy close(form_->BtnClose, &QPushButton::clicked);
    // Two cases: focus in a text field, where a default button would react to Return, and focus on
    // a button, where an auto-default one would press itself. The casts give the list a single
    // element type.
    for (QWidget* focus :
         {static_cast<QWidget*>(form_->EditSend), static_cast<QWidget*>(form_->BtnConnect)}) {
        focus->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(focus, key);
    }
    // Counts can't be negative, so a sum of zero means that none of the three was pressed.
    QCOMPARE(send.count() + connect.count() + close.count(), 0);
}

void TestLayout::statusBarPanels() {
    wirelet::StatusBar* bar = form_->StatusBar1;
    // Announced as a status bar, its panels as texts a screen reader reads.
    QCOMPARE(QAccessible::queryAccessibleInterface(bar)->role(), QAccessible::StatusBar);
    for (int i = 0; i < wirelet::StatusBar::PanelCount; ++i)
        QCOMPARE(QAccessible::queryAccessibleInterface(bar->Panel(i))->role(),
                 QAccessible::StaticText);
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    // Each panel starts where the widths before it end: 0, then 380, then 380 + 150 = 530.
    QCOMPARE(bar->Panel(0)->x(), 0);
    QCOMPARE(bar->Panel(1)->x(), 380);
    QCOMPARE(bar->Panel(2)->x(), 530);
    // The first two panels may be up to 4 pixels narrower than their share, which leaves room for
    // a gap before the next one.
    QVERIFY(bar->Panel(0)->width() <= 380 && bar->Panel(0)->width() >= 376);
    QVERIFY(bar->Panel(1)->width() <= 150 && bar->Panel(1)->width() >= 146);
    // The last panel runs on to the window's right edge: 664 - 530 = 134.
    QCOMPARE(bar->Panel(2)->x() + bar->Panel(2)->width(), 664); // 134, not the 50 it is set to
    // With plain text, a message that contains markup characters is shown as it stands and not
    // rendered as rich text.
    for (int i = 0; i < wirelet::StatusBar::PanelCount; ++i) {
        QCOMPARE(bar->Panel(i)->frameShadow(), QFrame::Sunken);
        QCOMPARE(bar->Panel(i)->textFormat(), Qt::PlainText);
        QCOMPARE(bar->PanelText(i), QString());
    }
    bar->SetPanelText(2, QString::fromUtf8("共有：100個連接"));
    QCOMPARE(bar->PanelText(2), QString::fromUtf8("共有：100個連接"));
    QVERIFY(bar->Panel(2)->fontMetrics().horizontalAdvance(bar->PanelText(2)) < 134);
}

void TestLayout::headerLineInWindowFont() {
    QLabel* header = form_->Label3;
    // The family is checked only on machines that have this font file; the positions below are
    // checked with whatever font the window got.
    if (QFile::exists("/usr/share/wine/fonts/ms_sans_serif.ttf"))
        QCOMPARE(QFontInfo(header->font()).family(), QString("MS Sans Serif"));
    QCOMPARE(header->font(), form_->font());
    // The status bar follows the system's font instead.
    const QFontInfo bar(form_->StatusBar1->font());
    const QFontInfo system(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    QCOMPARE(bar.family(), system.family());
    QCOMPARE(bar.pixelSize(), system.pixelSize());

    const QFontMetrics metrics = header->fontMetrics();
    const QString text = header->text();
    // Where the text begins, in window coordinates: the label is a direct child of the window, and
    // its contents rectangle leaves out any frame or margin.
    const int left = header->x() + header->contentsRect().left();
    struct Word {
        const char* word;
        int from, to; // the gap before the word's box, in window coordinates
    };
    // Each word must fit between the box before it and its own box. "Opeate", spelled as in the
    // caption, has to start at 80 or later and end by 128, so it may be at most 48 pixels wide.
    for (const Word& w :
         {Word{"Opeate", 80, 128}, Word{"Packet", 169, 280}, Word{"Command", 361, 472}}) {
        const int at = int(text.indexOf(w.word));
        QVERIFY(at >= 0);
        // The width of everything before the word, spaces included, gives its start. A font with
        // other space widths therefore moves the later words more than the first.
        const int start = left + metrics.horizontalAdvance(text.left(at));
        const int end = start + metrics.horizontalAdvance(w.word);
        QVERIFY2(start >= w.from && end <= w.to,
                 qPrintable(QString("%1 at %2-%3").arg(w.word).arg(start).arg(end)));
    }
    // The label lies behind the three boxes of its row.
    const QObjectList siblings = form_->children();
    // Qt stacks sibling widgets in the order of children(), later ones on top, so the header must
    // come earlier or it would cover the boxes.
    QVERIFY(siblings.indexOf(header) < siblings.indexOf(form_->STOpCode));
}

void TestLayout::memoIsReadOnlyAndScrolls() {
    wirelet::ReceiveLog* memo = form_->MemoReceive;
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
    memo->setFocus();
    QTest::keyClicks(memo, "typed");
    QCOMPARE(memo->AllText(), QString());
    QCOMPARE(memo->LineCount(), 0);

    // An empty first line is a line of its own.
    memo->AppendLine("");
    // Nineteen numbered lines after the empty one make 20.
    for (int i = 1; i < 20; ++i)
        memo->AppendLine(QByteArray("line ") + QByteArray::number(i));
    QCOMPARE(memo->LineCount(), 20);
    QCOMPARE(memo->LastLine(), QString("line 19"));
    // Exactly 20 pieces also shows that AllText() puts line breaks between lines and none after
    // the last, which would give a 21st, empty piece.
    const QStringList lines = memo->AllText().split('\n');
    QCOMPARE(lines.size(), 20);
    QCOMPARE(lines.front(), QString());
    QCOMPARE(lines.at(1), QString("line 1"));
    // The lines reach the document, and its scroll bar, at the screen's pace.
    QTRY_VERIFY(memo->verticalScrollBar()->maximum() > 0);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Long lines wrap at the memo's width.
    memo->AppendLine(QByteArray("word ").repeated(24));
    // Line numbers start at 0, so this asks for the line just added: 24 times "word ", 120
    // characters, which must take more than one row.
    QVERIFY(memo->RowCount(memo->LineCount() - 1) > 1);
}

void TestLayout::targetListTakesNoTypedText_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("letters") << "abcXYZ";
    QTest::newRow("digits") << "0123456789";
    QTest::newRow("spaces") << "   ";
    QTest::newRow("punctuation") << ".:-_/";
}

void TestLayout::targetListTakesNoTypedText() {
    QFETCH(QString, typed);
    QComboBox* combo = form_->CmbSendTo;
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // "abc" is also how the first row's typed text begins, so a match or completion against the
    // list would show up in the field.
    form_->TargetListAdd("abc");
    combo->setFocus();
    QTest::keyClicks(combo, typed);
    // Return would normally make an editable combo box act on its text; the count of 1 below shows
    // that no item was added.
    QTest::keyClick(combo, Qt::Key_Return);
    QCOMPARE(combo->currentText(), QString());
    QCOMPARE(combo->lineEdit()->text(), QString());
    QCOMPARE(combo->count(), 1);
    // Straight to the text field, too.
    QTest::keyClicks(combo->lineEdit(), typed);
    QCOMPARE(combo->lineEdit()->text(), QString());
}

void TestLayout::targetListKeysWithoutCharacterEdit_data() {
    QTest::addColumn<int>("key");
    // Key and modifiers travel as plain int and are turned back into Qt's types when the event is
    // sent.
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text"); // as the key event carries it
    QTest::addColumn<QString>("after");
    // The cursor stands after "abc" of "abcdef".
    const int none = Qt::NoModifier;
    const int del = Qt::Key_Delete;
    // Delete carries the control character 0x7f as its text, so a filter that refuses every key
    // event with text would block it too. Deleting after "abc" takes out the "d" and leaves
    // "abcef".
    QTest::newRow("Delete as X11 sends it") << del << none << "\x7f" << QString("abcef");
    QTest::newRow("Delete without text") << del << none << "" << QString("abcef");
    QTest::newRow("keypad Delete") << del << int(Qt::KeypadModifier) << "\x7f" << QString("abcef");
    // Removes "def", from the cursor to the end of the word.
    QTest::newRow("Ctrl+Delete: to the word's end")
        << del << int(Qt::ControlModifier) << "\x7f" << QString("abc");
    // An ordinary line edit would give "abdef"; here the text must stay whole, as it must for a
    // letter.
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << none << "\b" << QString("abcdef");
    QTest::newRow("a letter") << int(Qt::Key_X) << none << "x" << QString("abcdef");
    QTest::newRow("Escape") << int(Qt::Key_Escape) << none << "\x1b" << QString("abcdef");
}

void TestLayout::targetListKeysWithoutCharacterEdit() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QString, after);
    QComboBox* combo = form_->CmbSendTo;
    QLineEdit* field = combo->lineEdit();
    form_->show();
    form_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    // The order matters: activation has loaded UDP and Client with the role buttons disabled, and
    // click() does nothing on a disabled button, so TCP has to be chosen before Server. Unlike
    // setChecked(), click() also emits clicked().
    form_->RBTCP->click(); // the TCP server view, where the list is enabled
    form_->RBServer->click();
    QVERIFY(combo->isEnabled());
    form_->TargetListAdd("abcdef");
    combo->setCurrentIndex(0);
    combo->setFocus();
    // Moving without Shift drops any selection that taking the focus or picking the item may have
    // left; otherwise Delete would remove the selected text instead of one character.
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_Home);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(field, Qt::Key_Right);
    QCOMPARE(field->cursorPosition(), 3);

    // sendKeyEvent() lets the row set the event's text, whereas keyClick() would derive it from
    // the key.
    QTest::sendKeyEvent(QTest::Click, field, Qt::Key(key), text, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(field->text(), after);
    QCOMPARE(form_->TargetListText(), after);
    // The edit touches only the field: the item in the list keeps its full text and no new item
    // appears.
    QCOMPARE(combo->count(), 1);
    QCOMPARE(combo->itemText(0), QString("abcdef"));
}

void TestLayout::targetListTakesNoInputMethodText() {
    QComboBox* combo = form_->CmbSendTo;
    // With the attribute off, Qt does not offer the field to the platform's input method. The
    // events below are sent straight to the widgets, past that setting, and must leave the text
    // empty as well.
    QVERIFY(!combo->lineEdit()->testAttribute(Qt::WA_InputMethodEnabled));
    QInputMethodEvent commit;
    commit.setCommitString(QString::fromUtf8("套接口"));
    QCoreApplication::sendEvent(combo->lineEdit(), &commit);
    QCoreApplication::sendEvent(combo, &commit);
    QCOMPARE(combo->currentText(), QString());
}

void TestLayout::targetListOperations() {
    QComboBox* combo = form_->CmbSendTo;
    const QString first = QString::fromUtf8("套接口:1   地址:127.0.0.1   端口:40001");
    const QString second = QString::fromUtf8("套接口:2   地址:127.0.0.1   端口:40002");

    form_->TargetListAdd(first);
    form_->TargetListAdd(second);
    QCOMPARE(combo->count(), 2);
    // A QComboBox normally makes the first item added to an empty list current; the target list
    // must leave the choice to the operator.
    QCOMPARE(form_->TargetListText(), QString()); // nothing picked yet
    QCOMPARE(combo->currentIndex(), -1);

    combo->setCurrentIndex(1); // the operator picks the second
    QCOMPARE(form_->TargetListText(), second);
    // The list is now first, second, first, with the pick at index 1: equal items are allowed, and
    // adding one does not move the pick.
    form_->TargetListAdd(first);
    QCOMPARE(form_->TargetListText(), second);

    // Deleting another item leaves the pick alone; deleting the first equal
    // item removes only that one.
    QVERIFY(form_->TargetListDeleteFirst(first));
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->itemText(0), second);
    QCOMPARE(combo->itemText(1), first);
    QCOMPARE(form_->TargetListText(), second);
    // The pick stays on the same item, so its index drops from 1 to 0 when the item before it
    // goes.
    QCOMPARE(combo->currentIndex(), 0);

    // Deleting the picked item leaves its text shown, with no item picked.
    QVERIFY(form_->TargetListDeleteFirst(second));
    // Only the remaining copy of the first item is left. The shown text now matches no item, so
    // code reading TargetListText() can get a target that is no longer listed.
    QCOMPARE(combo->count(), 1);
    QCOMPARE(form_->TargetListText(), second);
    QCOMPARE(combo->currentIndex(), -1);

    // An unknown text gives false and leaves the list as it was.
    QVERIFY(!form_->TargetListDeleteFirst("no such item"));
    QCOMPARE(combo->count(), 1);

    // Clearing wipes the shown text too, unlike deleting the picked item.
    form_->TargetListClear();
    QCOMPARE(combo->count(), 0);
    QCOMPARE(form_->TargetListText(), QString());
    // Adding to the emptied list must again pick nothing, just as with the new form.
    form_->TargetListAdd(first);
    QCOMPARE(form_->TargetListText(), QString());
}

// Supplies main() with the application object and runs the private slots as tests, treating init,
// cleanup and the _data slots as helpers. The moc output is included after it because the Q_OBJECT
// class is defined in a source file, not in a header.
QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
