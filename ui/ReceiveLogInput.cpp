// The log's selection and what the operator does to it: keys, the mouse, the
// context menu, the clipboard.

#include "ui/ReceiveLog.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace wirelet {

// Turns keys, mouse and menu commands into a selection held as two positions, anchor_ and cursor_.
// Changes go through SetSelection, which clamps both ends, drops calls that change nothing and
// lets SelectionChanged repaint and announce the rest. A left press sets selecting_, which lets
// moves drag the cursor until release. The cursor may lie before the anchor, so code needing a
// range orders the two with min and max.
void ReceiveLog::SetSelection(Position anchor, Position cursor) {
    const auto clamp = [this](Position p) {
        // With no lines the upper bound would be -1, below the lower one, which std::clamp does
        // not allow.
        if (LineCount() == 0)
            return Position{};
        p.line = std::clamp<qint64>(p.line, 0, LineCount() - 1);
        p.column = std::clamp(p.column, 0, static_cast<int>(LineText(p.line).size()));
        return p;
    };
    anchor = clamp(anchor);
    cursor = clamp(cursor);
    if (anchor == anchor_ && cursor == cursor_)
        return;
    anchor_ = anchor;
    cursor_ = cursor;
    SelectionChanged();
}

void ReceiveLog::SelectAll() {
    if (LineCount() > 0)
        SetSelection({}, {LineCount() - 1, static_cast<int>(LastLine().size())});
}

QString ReceiveLog::SelectedText() const {
    return Text(OffsetOf(std::min(anchor_, cursor_)), OffsetOf(std::max(anchor_, cursor_)));
}

void ReceiveLog::CopySelection() const {
    // Copying an empty selection would wipe what the clipboard holds.
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

void ReceiveLog::SelectionChanged() {
    viewport()->update();
    if (Announcing()) {
        QAccessibleTextSelectionEvent event(this,
                                            AccessibleOffset(OffsetOf(std::min(anchor_, cursor_))),
                                            AccessibleOffset(OffsetOf(std::max(anchor_, cursor_))));
        // The event puts the cursor at the selection's end by default, which is wrong for one
        // dragged backwards.
        event.setCursorPosition(AccessibleOffset(OffsetOf(cursor_)));
        Tell(event);
    }
}

void ReceiveLog::keyPressEvent(QKeyEvent* event) {
    QScrollBar* bar = verticalScrollBar();
    if (event == QKeySequence::SelectAll) {
        SelectAll();
    } else if (event == QKeySequence::Copy) {
        CopySelection();
    } else if (event->key() == Qt::Key_Home || event == QKeySequence::MoveToStartOfDocument) {
        bar->triggerAction(QAbstractSlider::SliderToMinimum);
    } else if (event->key() == Qt::Key_End || event == QKeySequence::MoveToEndOfDocument) {
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
    } else {
        // Page and arrow keys scroll; everything else is refused, as a
        // read-only text refuses typing.
        QAbstractScrollArea::keyPressEvent(event);
        // Skips the accept below, so a key the base class ignored can still travel to the parent.
        return;
    }
    event->accept();
}

void ReceiveLog::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const Position at = PositionAtPoint(event->position().toPoint());
    if (event->modifiers() & Qt::ShiftModifier)
        SetSelection(anchor_, at);
    else
        SetSelection(at, at);
    selecting_ = true;
}

void ReceiveLog::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_ || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint point = event->position().toPoint();
    // Dragging past an edge scrolls a line at a time.
    if (point.y() < 0)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (point.y() >= viewport()->height())
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // Taken after the scroll step, so the point is matched against the lines now in view.
    SetSelection(anchor_, PositionAtPoint(point));
}

void ReceiveLog::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        selecting_ = false;
}

void ReceiveLog::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || LineCount() == 0)
        return;
    const Position at = PositionAtPoint(event->position().toPoint());
    const QString text = LineText(at.line);
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(at.column);
    qsizetype start = at.column;
    // At a word's start, stepping back would reach the text before it. In "ab cd", column 3 stays
    // 3, while column 4 steps back to 3; both end at 5.
    if (!(words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)))
        start = words.toPreviousBoundary();
    words.setPosition(at.column);
    qsizetype end = words.toNextBoundary();
    // The finder returns -1 when no boundary lies that way, as on an empty line; the line's own
    // ends then serve.
    if (start < 0)
        start = 0;
    if (end < 0)
        end = text.size();
    SetSelection({at.line, static_cast<int>(start)}, {at.line, static_cast<int>(end)});
    // Moving before the button is released must not shrink the chosen word.
    selecting_ = false;
}

void ReceiveLog::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"), this, &ReceiveLog::CopySelection);
    copy->setShortcut(QKeySequence::Copy);
    // Set once, before the menu opens; both actions check again when they run.
    copy->setEnabled(HasSelection());
    QAction* all = menu.addAction(tr("Select All"), this, &ReceiveLog::SelectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(LineCount() > 0);
    menu.exec(event->globalPos());
}

} // namespace wirelet
