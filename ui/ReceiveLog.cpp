#include "ui/ReceiveLog.h"

#include "ui/ReceiveLogAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <climits>

namespace wirelet {

namespace {

// What a line paints: its breaks start new rows.
QString Painted(QString text) {
    text.replace(u'\n', QChar::LineSeparator);
    return text;
}

QTextOption WrapOption() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

ReceiveLog::ReceiveLog(QWidget* parent) : QAbstractScrollArea(parent) {
    InstallReceiveLogAccessibility();
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setRange(0, 0);
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(FlushIntervalMs);
    connect(&flushTimer_, &QTimer::timeout, this, &ReceiveLog::Flush);
}

void ReceiveLog::AppendLine(const QByteArray& narrowText) {
    lines_.Append(narrowText);
    if (!flushTimer_.isActive())
        flushTimer_.start();
}

void ReceiveLog::Flush() {
    flushTimer_.stop();
    if (shownLines_ == LineCount())
        return;
    shownLines_ = LineCount();
    UpdateScrollRange();
    viewport()->update();
    NotifyInserted();
}

QString ReceiveLog::LineText(int line) const {
    return lines_.Line(line);
}

QString ReceiveLog::AllText() const {
    return lines_.AllText();
}

int ReceiveLog::LineCount() const {
    return lines_.Count();
}

QString ReceiveLog::LastLine() const {
    return lines_.IsEmpty() ? QString() : LineText(LineCount() - 1);
}

int ReceiveLog::TextWidth() const {
    return std::max(1, viewport()->width() - 2 * TextMargin);
}

int ReceiveLog::LayOut(QTextLayout& layout, int line) const {
    layout.setText(Painted(LineText(line)));
    layout.setFont(font());
    layout.setTextOption(WrapOption());
    layout.setCacheEnabled(true);
    const qreal width = TextWidth();
    qreal y = 0;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLineWidth(width);
        row.setPosition(QPointF(0, y));
        y += row.height();
    }
    layout.endLayout();
    return std::max(qCeil(y), fontMetrics().height());
}

int ReceiveLog::RowCount(int line) const {
    QTextLayout layout;
    LayOut(layout, line);
    return layout.lineCount();
}

void ReceiveLog::UpdateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    // The last lines that fit in the view below the top margin: the first of
    // them is the last first line there is to scroll to.
    const int room = viewport()->height() - TextMargin;
    int first = shownLines_;
    int used = 0;
    while (first > 0) {
        QTextLayout layout;
        used += LayOut(layout, first - 1);
        if (used > room && first < shownLines_)
            break;
        --first;
    }
    const int lineHeight = std::max(1, fontMetrics().lineSpacing());
    bar->setPageStep(std::max(1, room / lineHeight));
    bar->setRange(0, first);
    // Follow the end, as a memo does, unless the operator has scrolled away.
    if (atEnd)
        bar->setValue(bar->maximum());
}

void ReceiveLog::ScrollToLine(int line) {
    verticalScrollBar()->setValue(line);
}

void ReceiveLog::scrollContentsBy(int, int) {
    viewport()->update();
}

void ReceiveLog::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollRange();
}

void ReceiveLog::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        UpdateScrollRange();
        viewport()->update();
    }
}

void ReceiveLog::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QPalette& colours = palette();
    painter.setPen(colours.color(QPalette::Text));
    const Position from = std::min(anchor_, cursor_);
    const Position to = std::max(anchor_, cursor_);
    QTextCharFormat selected;
    selected.setBackground(colours.brush(QPalette::Highlight));
    selected.setForeground(colours.brush(QPalette::HighlightedText));

    const int bottom = viewport()->height();
    int y = TextMargin;
    for (int line = verticalScrollBar()->value(); line < shownLines_ && y < bottom; ++line) {
        QTextLayout layout;
        const int height = LayOut(layout, line);
        QList<QTextLayout::FormatRange> ranges;
        if (from.line <= line && line <= to.line && from != to) {
            const int start = line == from.line ? from.column : 0;
            const int end = line == to.line ? to.column : static_cast<int>(layout.text().size());
            if (end > start)
                ranges.append({start, end - start, selected});
        }
        layout.draw(&painter, QPointF(TextMargin, y), ranges);
        y += height;
    }
}

ReceiveLog::Position ReceiveLog::PositionAtPoint(QPoint point) const {
    const int count = shownLines_;
    if (count == 0)
        return {};
    const int first = verticalScrollBar()->value();
    if (point.y() < 0 && first > 0)
        return {first - 1, 0};
    int y = TextMargin;
    for (int line = first; line < count; ++line) {
        QTextLayout layout;
        const int height = LayOut(layout, line);
        if (point.y() < y + height) {
            const int rowY = std::max(0, point.y() - y);
            for (int r = 0;; ++r) {
                const QTextLine row = layout.lineAt(r);
                if (rowY < row.y() + row.height() || r == layout.lineCount() - 1)
                    return {line, row.xToCursor(point.x() - TextMargin)};
            }
        }
        y += height;
        if (y >= viewport()->height() && line + 1 < count)
            return {line + 1, 0}; // below the view
    }
    return {count - 1, static_cast<int>(LineText(count - 1).size())};
}

QRect ReceiveLog::CharacterRect(Position position) const {
    int y = TextMargin;
    for (int line = verticalScrollBar()->value(); line < shownLines_; ++line) {
        if (y >= viewport()->height())
            break;
        QTextLayout layout;
        const int height = LayOut(layout, line);
        if (line == position.line) {
            const QTextLine row = layout.lineForTextPosition(position.column);
            if (!row.isValid())
                return {};
            const qreal x = row.cursorToX(position.column);
            const qreal next = row.cursorToX(position.column + 1);
            return QRectF(TextMargin + x, y + row.y(), std::max<qreal>(1, next - x), row.height())
                .toAlignedRect();
        }
        y += height;
    }
    return {};
}

void ReceiveLog::SetSelection(Position anchor, Position cursor) {
    const auto clamp = [this](Position p) {
        if (LineCount() == 0)
            return Position{};
        p.line = std::clamp(p.line, 0, LineCount() - 1);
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
    const Position from = std::min(anchor_, cursor_);
    const Position to = std::max(anchor_, cursor_);
    if (from == to)
        return {};
    QString text;
    for (int line = from.line; line <= to.line; ++line) {
        const QString whole = LineText(line);
        const int start = line == from.line ? from.column : 0;
        const int end = line == to.line ? to.column : static_cast<int>(whole.size());
        if (line > from.line)
            text += u'\n';
        text += whole.mid(start, end - start);
    }
    return text;
}

void ReceiveLog::CopySelection() const {
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

void ReceiveLog::SelectionChanged() {
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleTextSelectionEvent event(this,
                                            static_cast<int>(OffsetOf(std::min(anchor_, cursor_))),
                                            static_cast<int>(OffsetOf(std::max(anchor_, cursor_))));
        event.setCursorPosition(static_cast<int>(OffsetOf(cursor_)));
        QAccessible::updateAccessibility(&event);
    }
}

qsizetype ReceiveLog::LineStartOffset(int line) const {
    return lines_.LineStartOffset(line);
}

qsizetype ReceiveLog::CharacterCount() const {
    return lines_.CharacterCount();
}

ReceiveLog::Position ReceiveLog::PositionAt(qsizetype offset) const {
    return lines_.PositionAt(offset);
}

qsizetype ReceiveLog::OffsetOf(Position position) const {
    return lines_.OffsetOf(position);
}

void ReceiveLog::NotifyInserted() {
    if (!QAccessible::isActive()) {
        notifiedLines_ = LineCount();
        return;
    }
    if (notifiedLines_ == LineCount())
        return;
    QString inserted;
    for (int line = notifiedLines_; line < LineCount(); ++line) {
        if (line > 0)
            inserted += u'\n';
        inserted += LineText(line);
    }
    const qsizetype at = notifiedLines_ > 0 ? lines_.LineEndOffset(notifiedLines_ - 1) : 0;
    notifiedLines_ = LineCount();
    QAccessibleTextInsertEvent event(this, static_cast<int>(std::min<qsizetype>(at, INT_MAX)),
                                     inserted);
    QAccessible::updateAccessibility(&event);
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
    if (!(words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)))
        start = words.toPreviousBoundary();
    words.setPosition(at.column);
    qsizetype end = words.toNextBoundary();
    if (start < 0)
        start = 0;
    if (end < 0)
        end = text.size();
    SetSelection({at.line, static_cast<int>(start)}, {at.line, static_cast<int>(end)});
    selecting_ = false;
}

void ReceiveLog::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("&Copy"), this, &ReceiveLog::CopySelection);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(HasSelection());
    QAction* all = menu.addAction(tr("Select All"), this, &ReceiveLog::SelectAll);
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(LineCount() > 0);
    menu.exec(event->globalPos());
}

} // namespace wirelet
