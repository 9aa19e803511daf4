/*
 * Translates assistive technology's calls on the receive log into calls on ReceiveLog and turns
 * the answers back. No text or selection is kept here: each query asks the log anew, so answers
 * follow lines being appended or leaving. Two coordinate systems meet: int offsets within the
 * visible window outside, qint64 offsets of the whole text inside, with Offset and PositionAt
 * converting between them. Line queries go through Line, while word, sentence and character
 * queries run Qt's own search over a short excerpt. The factory must be installed before Qt can
 * create this interface for a log.
 */
#include "ui/ReceiveLogAccessible.h"

#include "ui/PlainAccessibleText.h"
#include "ui/ReceiveLog.h"

#include <algorithm>

namespace wirelet {

namespace {

QAccessibleInterface* CreateFor(const QString&, QObject* object) {
    // The cast decides by the object's real type, so the class name is ignored and a subclass of
    // ReceiveLog is served too. For other objects the null result lets Qt try its other factories.
    if (auto* log = qobject_cast<ReceiveLog*>(object))
        return new ReceiveLogAccessible(log);
    return nullptr;
}

} // namespace

void InstallReceiveLogAccessibility() {
    // A static local is initialised once, so repeated calls install the factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(CreateFor);
        return true;
    }();
    (void)installed;
}

ReceiveLogAccessible::ReceiveLogAccessible(ReceiveLog* log)
    : QAccessibleWidget(log, QAccessible::EditableText) {}

ReceiveLog* ReceiveLogAccessible::log() const {
    // The cast holds because the constructor accepts nothing but a ReceiveLog.
    return static_cast<ReceiveLog*>(widget());
}

void* ReceiveLogAccessible::interface_cast(QAccessible::InterfaceType type) {
    // The cast to the text interface has to come before the conversion to void*: with two base
    // classes that part lies at a different address than the object, and the caller casts the
    // void* straight back to it.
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
        return text(0, characterCount());
    return QAccessibleWidget::text(kind);
}

int ReceiveLogAccessible::Offset(qint64 logOffset) const {
    // With 1000 characters and a limit of 300 the window starts at 700: log offset 750 becomes 50,
    // and 200, before the window, is clamped to 0.
    return log()->AccessibleOffset(logOffset);
}

ReceiveLog::Position ReceiveLogAccessible::PositionAt(int offset) const {
    // The reverse of Offset, added in 64 bits: with the window at 700, offset 50 is 750 in the
    // log.
    return log()->PositionAt(log()->AccessibleStart() + offset);
}

void ReceiveLogAccessible::selection(int selectionIndex, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = 0;
    if (selectionIndex != 0 || !log()->HasSelection())
        return;
    // The anchor lies after the cursor when the selection was made backwards, so the two are
    // ordered before they are reported.
    const ReceiveLog::Position a = log()->SelectionAnchor();
    const ReceiveLog::Position c = log()->SelectionCursor();
    *startOffset = Offset(log()->OffsetOf(std::min(a, c)));
    *endOffset = Offset(log()->OffsetOf(std::max(a, c)));
}

int ReceiveLogAccessible::selectionCount() const {
    return log()->HasSelection() ? 1 : 0;
}

void ReceiveLogAccessible::addSelection(int startOffset, int endOffset) {
    // The log holds one selection, so adding one replaces it.
    setSelection(0, startOffset, endOffset);
}

void ReceiveLogAccessible::removeSelection(int selectionIndex) {
    if (selectionIndex == 0) {
        // Collapsing onto the cursor ends the selection without moving the cursor.
        const ReceiveLog::Position c = log()->SelectionCursor();
        log()->SetSelection(c, c);
    }
}

void ReceiveLogAccessible::setSelection(int selectionIndex, int startOffset, int endOffset) {
    // The start becomes the anchor and the end the cursor, so cursorPosition() then reports
    // endOffset.
    if (selectionIndex == 0)
        log()->SetSelection(PositionAt(startOffset), PositionAt(endOffset));
}

int ReceiveLogAccessible::cursorPosition() const {
    return Offset(log()->OffsetOf(log()->SelectionCursor()));
}

void ReceiveLogAccessible::setCursorPosition(int position) {
    const ReceiveLog::Position at = PositionAt(position);
    log()->SetSelection(at, at);
}

QString ReceiveLogAccessible::text(int startOffset, int endOffset) const {
    const int count = characterCount();
    // The start is clamped first because it is the lower bound for the end. With 300 characters,
    // 250 to 900 gives 250 to 300, and a reversed 250 to 100 gives an empty range.
    const int start = std::clamp(startOffset, 0, count);
    const int end = std::clamp(endOffset, start, count);
    const qint64 base = log()->AccessibleStart();
    return log()->Text(base + start, base + end);
}

int ReceiveLogAccessible::characterCount() const {
    // The difference is at most AccessibleLimit(), so it fits an int.
    return static_cast<int>(log()->CharacterCount() - log()->AccessibleStart());
}

QString ReceiveLogAccessible::Line(qint64 line, int* startOffset, int* endOffset) const {
    const qint64 base = log()->AccessibleStart();
    const qint64 first = log()->PositionAt(base).line; // the first line that shows
    if (line < first || line >= log()->LineCount()) {
        *startOffset = *endOffset = -1;
        return {};
    }
    // The window can begin inside a line, which then shows only its tail: a line from 690 to 720
    // with the window at 700 is reported as 0 to 20.
    const qint64 start = std::max(log()->LineStartOffset(line), base);
    const qint64 end = log()->Lines().LineEndOffset(line);
    *startOffset = Offset(start);
    *endOffset = Offset(end);
    return log()->Text(start, end);
}

QString ReceiveLogAccessible::Boundary(Search search, int offset,
                                       QAccessible::TextBoundaryType boundaryType, int* startOffset,
                                       int* endOffset) const {
    if (offset == -1) // by convention, the end of the text
        offset = characterCount();
    if (offset < 0 || offset > characterCount() || log()->LineCount() == 0) {
        *startOffset = *endOffset = -1;
        return {};
    }
    const qint64 line = PositionAt(offset).line;
    if (boundaryType == QAccessible::LineBoundary) {
        // Stepping before the first line that shows, or past the last, is left to Line, which
        // answers with -1.
        const qint64 step = search == Search::Before ? -1 : search == Search::After ? 1 : 0;
        return Line(line + step, startOffset, endOffset);
    }
    // Words, sentences and characters: searched in the line and the lines
    // beside it, where the item before or after one at a line's edge lies.
    // Qt's search can run on for ever at the very end of a text, so a line
    // of one letter follows the excerpt; what is found is cut at the
    // excerpt's end.
    const qint64 base = log()->AccessibleStart();
    const qint64 from = std::max(log()->LineStartOffset(std::max<qint64>(line - 1, 0)), base);
    // With the separator after it, when there is one.
    const qint64 to = log()->Lines().LineEndOffset(std::min(line + 1, log()->LineCount() - 1)) + 1;
    const QString lines = log()->Text(from, to);
    const PlainAccessibleText excerpt(lines + QStringLiteral("\nx"));
    // The offset within the excerpt: window 700, offset 50 and an excerpt from 710 give 40. It
    // can't be negative, as the excerpt starts no later than the line holding the offset.
    const int at = static_cast<int>(base + offset - from);
    int start = -1;
    int end = -1;
    switch (search) {
    case Search::Before:
        // The qualified name calls Qt's generic search directly, bypassing virtual dispatch.
        excerpt.QAccessibleTextInterface::textBeforeOffset(at, boundaryType, &start, &end);
        break;
    case Search::At:
        excerpt.QAccessibleTextInterface::textAtOffset(at, boundaryType, &start, &end);
        break;
    case Search::After:
        excerpt.QAccessibleTextInterface::textAfterOffset(at, boundaryType, &start, &end);
        break;
    }
    // Only the letter that follows: nothing.
    if (start >= lines.size() && end > start)
        start = end = -1;
    end = std::min(end, static_cast<int>(lines.size()));
    // Moves results from excerpt to window offsets: an excerpt from 710 in a window at 700 adds
    // 10, so 25 becomes 35. A result of -1 is left unshifted, since it means nothing was found.
    const int shift = Offset(from);
    *startOffset = start < 0 ? start : start + shift;
    *endOffset = end < 0 ? end : end + shift;
    return start < 0 || end < start ? QString() : lines.mid(start, end - start);
}

QString ReceiveLogAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                           int* startOffset, int* endOffset) const {
    return Boundary(Search::At, offset, boundaryType, startOffset, endOffset);
}

QString ReceiveLogAccessible::textBeforeOffset(int offset,
                                               QAccessible::TextBoundaryType boundaryType,
                                               int* startOffset, int* endOffset) const {
    return Boundary(Search::Before, offset, boundaryType, startOffset, endOffset);
}

QString ReceiveLogAccessible::textAfterOffset(int offset,
                                              QAccessible::TextBoundaryType boundaryType,
                                              int* startOffset, int* endOffset) const {
    return Boundary(Search::After, offset, boundaryType, startOffset, endOffset);
}

QRect ReceiveLogAccessible::characterRect(int offset) const {
    // Asked for every character of a range in turn by the bridge: answered
    // from the lines in view, at once for a character out of view.
    const QRect inView = log()->CharacterRectAt(log()->AccessibleStart() + offset);
    if (inView.isEmpty())
        return {};
    return QRect(log()->viewport()->mapToGlobal(inView.topLeft()), inView.size());
}

int ReceiveLogAccessible::offsetAtPoint(const QPoint& point) const {
    // Text coordinates belong to the viewport, so a point on the frame or scroll bar falls outside
    // it and gives -1.
    const QPoint inView = log()->viewport()->mapFromGlobal(point);
    if (!log()->viewport()->rect().contains(inView))
        return -1;
    return Offset(log()->OffsetAtPoint(inView));
}

void ReceiveLogAccessible::scrollToSubstring(int startIndex, int) {
    // Only the start counts, as the view scrolls by whole lines.
    log()->ScrollToLine(PositionAt(startIndex).line);
}

QString ReceiveLogAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = *endOffset = offset;
    // No formatting is reported, so the run is empty and sits at the offset asked for.
    return {};
}

} // namespace wirelet
