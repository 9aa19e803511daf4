#include "ui/ReceiveLogAccessible.h"

#include "ui/ReceiveLog.h"

#include <algorithm>
#include <climits>

namespace wirelet {

namespace {

int ToInt(qsizetype offset) {
    return static_cast<int>(std::min<qsizetype>(offset, INT_MAX));
}

QAccessibleInterface* CreateFor(const QString&, QObject* object) {
    if (auto* log = qobject_cast<ReceiveLog*>(object))
        return new ReceiveLogAccessible(log);
    return nullptr;
}

} // namespace

void InstallReceiveLogAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(CreateFor);
        return true;
    }();
    (void)installed;
}

ReceiveLogAccessible::ReceiveLogAccessible(ReceiveLog* log)
    : QAccessibleWidget(log, QAccessible::EditableText) {}

ReceiveLog* ReceiveLogAccessible::log() const {
    return static_cast<ReceiveLog*>(widget());
}

void* ReceiveLogAccessible::interface_cast(QAccessible::InterfaceType type) {
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QAccessible::State ReceiveLogAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    state.editable = false;
    state.multiLine = true;
    state.selectableText = true;
    return state;
}

QString ReceiveLogAccessible::text(QAccessible::Text kind) const {
    if (kind == QAccessible::Value)
        return log()->AllText();
    return QAccessibleWidget::text(kind);
}

void ReceiveLogAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !log()->HasSelection())
        return;
    const ReceiveLog::Position a = log()->SelectionAnchor();
    const ReceiveLog::Position c = log()->SelectionCursor();
    *startOffset = ToInt(log()->OffsetOf(std::min(a, c)));
    *endOffset = ToInt(log()->OffsetOf(std::max(a, c)));
}

int ReceiveLogAccessible::selectionCount() const {
    return log()->HasSelection() ? 1 : 0;
}

void ReceiveLogAccessible::addSelection(int startOffset, int endOffset) {
    setSelection(0, startOffset, endOffset);
}

void ReceiveLogAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex == 0) {
        const ReceiveLog::Position c = log()->SelectionCursor();
        log()->SetSelection(c, c);
    }
}

void ReceiveLogAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    if (selectionIndex == 0)
        log()->SetSelection(log()->PositionAt(startOffset), log()->PositionAt(endOffset));
}

int ReceiveLogAccessible::cursorPosition() const {
    return ToInt(log()->OffsetOf(log()->SelectionCursor()));
}

void ReceiveLogAccessible::setCursorPosition(int position) {
    const ReceiveLog::Position at = log()->PositionAt(position);
    log()->SetSelection(at, at);
}

QString ReceiveLogAccessible::text(int startOffset, int endOffset) const {
    const qsizetype count = log()->CharacterCount();
    const qsizetype start = std::clamp<qsizetype>(startOffset, 0, count);
    const qsizetype end = std::clamp<qsizetype>(endOffset, start, count);
    if (start == end)
        return {};
    // Only the lines the range touches are decoded.
    const ReceiveLog::Position from = log()->PositionAt(start);
    const ReceiveLog::Position to = log()->PositionAt(end);
    QString text;
    for (int line = from.line; line <= to.line; ++line) {
        if (line > from.line)
            text += u'\n';
        text += log()->LineText(line);
    }
    return text.mid(from.column, end - start);
}

int ReceiveLogAccessible::characterCount() const {
    return ToInt(log()->CharacterCount());
}

QString ReceiveLogAccessible::Line(int line, int* startOffset, int* endOffset) const {
    if (line < 0 || line >= log()->LineCount()) {
        *startOffset = *endOffset = -1;
        return {};
    }
    const QString text = log()->LineText(line);
    *startOffset = ToInt(log()->LineStartOffset(line));
    *endOffset = ToInt(log()->LineStartOffset(line) + text.size());
    return text;
}

// Lines are answered from the log's own line table; other boundaries (words,
// sentences) by the generic search over the text.
QString ReceiveLogAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                           int* startOffset, int* endOffset) const {
    if (boundaryType != QAccessible::LineBoundary)
        return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
    if (offset < 0 || offset > log()->CharacterCount() || log()->LineCount() == 0) {
        *startOffset = *endOffset = -1;
        return {};
    }
    return Line(log()->PositionAt(offset).line, startOffset, endOffset);
}

QString ReceiveLogAccessible::textBeforeOffset(int offset,
                                               QAccessible::TextBoundaryType boundaryType,
                                               int* startOffset, int* endOffset) const {
    if (boundaryType != QAccessible::LineBoundary)
        return QAccessibleTextInterface::textBeforeOffset(offset, boundaryType, startOffset,
                                                          endOffset);
    if (offset < 0 || offset > log()->CharacterCount()) {
        *startOffset = *endOffset = -1;
        return {};
    }
    return Line(log()->PositionAt(offset).line - 1, startOffset, endOffset);
}

QString ReceiveLogAccessible::textAfterOffset(int offset,
                                              QAccessible::TextBoundaryType boundaryType,
                                              int* startOffset, int* endOffset) const {
    if (boundaryType != QAccessible::LineBoundary)
        return QAccessibleTextInterface::textAfterOffset(offset, boundaryType, startOffset,
                                                         endOffset);
    if (offset < 0 || offset > log()->CharacterCount()) {
        *startOffset = *endOffset = -1;
        return {};
    }
    return Line(log()->PositionAt(offset).line + 1, startOffset, endOffset);
}

QRect ReceiveLogAccessible::characterRect(int offset) const {
    const QRect inView = log()->CharacterRect(log()->PositionAt(offset));
    if (inView.isEmpty())
        return {};
    return QRect(log()->viewport()->mapToGlobal(inView.topLeft()), inView.size());
}

int ReceiveLogAccessible::offsetAtPoint(const QPoint& point) const {
    const QPoint inView = log()->viewport()->mapFromGlobal(point);
    if (!log()->viewport()->rect().contains(inView))
        return -1;
    return ToInt(log()->OffsetOf(log()->PositionAtPoint(inView)));
}

void ReceiveLogAccessible::scrollToSubstring(int startIndex, int) {
    log()->ScrollToLine(log()->PositionAt(startIndex).line);
}

QString ReceiveLogAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = offset;
    return {};
}

} // namespace wirelet
