// The log's lines and its view: appending, catching up, the oldest lines
// leaving, laying out, scrolling and painting. Selection and input are in
// ReceiveLogInput.cpp, the notices to assistive technology in
// ReceiveLogAnnounce.cpp.

#include "ui/ReceiveLog.h"

#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>

#include <algorithm>
#include <deque>

namespace wirelet {

namespace {

QTextOption WrapOption() {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

} // namespace

ReceiveLog::ReceiveLog(QWidget* parent) : QAbstractScrollArea(parent) {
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
    lines_.SetLeavingHandler([this](qint64 lines) { AnnounceLeaving(lines); });
}

ReceiveLog::~ReceiveLog() = default;

void ReceiveLog::AppendLine(QByteArrayView narrowText) {
    const qint64 droppedBefore = lines_.Lost().overBudget;
    const bool noteBefore = lines_.HasNote();
    lines_.Append(narrowText);
    if (lines_.Lost().overBudget != droppedBefore)
        LinesLeft(lines_.Lost().overBudget - droppedBefore, noteBefore);
    if (!flushPending_) {
        flushPending_ = true;
        if (flushRequest_)
            flushRequest_();
        else
            flushTimer_.start();
    }
}

void ReceiveLog::CountLostFrame() noexcept {
    const bool noteBefore = lines_.HasNote();
    LineStore::Losses after = lines_.Lost();
    ++after.outOfMemory;
    try {
        AnnounceLosses(0, after);
    } catch (...) {
        // Assistive technology misses this notice; the note still changes.
    }
    try {
        const bool wasEmpty = lines_.IsEmpty();
        lines_.CountLost();
        LinesLeft(0, noteBefore); // a new note line moves every line down one
        if (wasEmpty)
            anchor_ = cursor_ = Position{}; // nothing was there to move
    } catch (...) {
        // Not even the note's text could be had: the frame goes uncounted.
    }
}

void ReceiveLog::Flush() {
    flushTimer_.stop();
    flushPending_ = false;
    if (appendedAtFlush_ == lines_.Appended())
        return;
    appendedAtFlush_ = lines_.Appended();
    const QScrollBar* bar = verticalScrollBar();
    const bool follow = bar->value() == bar->maximum();
    shownLines_ = LineCount();
    UpdateScrollRange(follow);
    viewport()->update();
    AnnounceInserted();
}

void ReceiveLog::LinesLeft(qint64 dropped, bool noteBefore) {
    // Lines before the first that stays, then and now: the note and the
    // lines that left, then; the note, now.
    const qint64 goneTo = (noteBefore ? 1 : 0) + dropped;
    const qint64 shift = goneTo - 1;
    const auto moved = [&](Position p) -> Position {
        if (p.line == 0 && noteBefore)
            return {0, std::min(p.column, static_cast<int>(LineText(0).size()))};
        if (p.line < goneTo)
            return {1, 0};
        return {p.line - shift, p.column};
    };
    QScrollBar* bar = verticalScrollBar();
    const bool follow = bar->value() == bar->maximum();
    bar->setValue(static_cast<int>(std::max<qint64>(bar->value() - shift, 0)));
    shownLines_ = LineCount();
    UpdateScrollRange(follow);
    viewport()->update();

    const bool hadSelection = HasSelection();
    anchor_ = moved(anchor_);
    cursor_ = moved(cursor_);
    if (hadSelection)
        SelectionChanged(); // its offsets have moved, if nothing else
}

QString ReceiveLog::LineText(qint64 line) const {
    return lines_.Line(line);
}

QString ReceiveLog::AllText() const {
    return lines_.AllText();
}

qint64 ReceiveLog::LineCount() const {
    return lines_.Count();
}

QString ReceiveLog::LastLine() const {
    return lines_.IsEmpty() ? QString() : LineText(LineCount() - 1);
}

int ReceiveLog::TextWidth() const {
    return std::max(1, viewport()->width() - 2 * TextMargin);
}

int ReceiveLog::LayOut(QTextLayout& layout, qint64 line) const {
    ++layouts_;
    layout.setText(LineText(line));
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

int ReceiveLog::RowCount(qint64 line) const {
    QTextLayout layout;
    LayOut(layout, line);
    return layout.lineCount();
}

int ReceiveLog::FirstShownLine() const {
    return verticalScrollBar()->value();
}

void ReceiveLog::UpdateScrollRange(bool follow) {
    QScrollBar* bar = verticalScrollBar();
    // The last lines that fit in the view below the top margin: the first of
    // them is the last first line there is to scroll to.
    const int room = viewport()->height() - TextMargin;
    qint64 first = shownLines_;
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
    bar->setRange(0, static_cast<int>(first));
    // Follow the end, as a memo does, unless the operator has scrolled away.
    if (follow)
        bar->setValue(bar->maximum());
}

void ReceiveLog::ScrollToLine(qint64 line) {
    verticalScrollBar()->setValue(static_cast<int>(std::clamp<qint64>(line, 0, INT_MAX)));
}

void ReceiveLog::scrollContentsBy(int, int) {
    viewport()->update();
}

void ReceiveLog::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    const QScrollBar* bar = verticalScrollBar();
    UpdateScrollRange(bar->value() == bar->maximum());
}

void ReceiveLog::changeEvent(QEvent* event) {
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        const QScrollBar* bar = verticalScrollBar();
        UpdateScrollRange(bar->value() == bar->maximum());
        viewport()->update();
    }
}

void ReceiveLog::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QPalette& colours = palette();
    const Position from = std::min(anchor_, cursor_);
    const Position to = std::max(anchor_, cursor_);
    QTextCharFormat selected;
    selected.setBackground(colours.brush(QPalette::Highlight));
    selected.setForeground(colours.brush(QPalette::HighlightedText));

    const int bottom = viewport()->height();
    int y = TextMargin;
    for (qint64 line = FirstShownLine(); line < shownLines_ && y < bottom; ++line) {
        // The note is not a frame's text: it is drawn apart, as disabled text.
        const bool note = line < lines_.NoteLines();
        painter.setPen(colours.color(note ? QPalette::Disabled : QPalette::Active, QPalette::Text));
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

// A line in view: where it starts in the view and in the text, laid out.
struct ReceiveLog::ShownLine {
    qint64 line = 0;
    qint64 start = 0; // its first character's offset in AllText()
    int y = 0;
    int height = 0;
    QTextLayout layout;
};

struct ReceiveLog::View {
    // What the layouts depend on; when any of it changes they are laid out
    // again. Lines never change once stored, but the note does, and lines
    // leaving move every offset.
    qint64 first = -1;
    qint64 shown = -1;
    QSize size;
    QFont font;
    LineStore::Losses losses;
    // The lines whose top is in view, and the offsets they span: from the
    // first one's start to the last one's end.
    std::deque<ShownLine> lines;
    qint64 start = 0;
    qint64 end = -1;
};

const ReceiveLog::View& ReceiveLog::ShownView() const {
    const qint64 first = FirstShownLine();
    const QSize size = viewport()->size();
    const LineStore::Losses& losses = lines_.Lost();
    if (view_ && view_->first == first && view_->shown == shownLines_ && view_->size == size &&
        view_->losses.overBudget == losses.overBudget &&
        view_->losses.outOfMemory == losses.outOfMemory && view_->font == font())
        return *view_;
    auto view = std::make_unique<View>();
    view->first = first;
    view->shown = shownLines_;
    view->size = size;
    view->font = font();
    view->losses = losses;
    int y = TextMargin;
    qint64 start = first < shownLines_ ? LineStartOffset(first) : 0;
    view->start = start;
    for (qint64 line = first; line < shownLines_ && y < size.height(); ++line) {
        ShownLine& shown = view->lines.emplace_back();
        shown.line = line;
        shown.start = start;
        shown.y = y;
        shown.height = LayOut(shown.layout, line);
        view->end = start + shown.layout.text().size();
        start = view->end + 1;
        y += shown.height;
    }
    view_ = std::move(view);
    return *view_;
}

QRect ReceiveLog::RectIn(const ShownLine& shown, int column) {
    const QTextLine row = shown.layout.lineForTextPosition(column);
    if (!row.isValid())
        return {};
    const qreal x = row.cursorToX(column);
    const qreal next = row.cursorToX(column + 1);
    return QRectF(TextMargin + x, shown.y + row.y(), std::max<qreal>(1, next - x), row.height())
        .toAlignedRect();
}

ReceiveLog::Position ReceiveLog::PositionAtPoint(QPoint point) const {
    const qint64 count = shownLines_;
    if (count == 0)
        return {};
    const qint64 first = FirstShownLine();
    if (point.y() < 0 && first > 0)
        return {first - 1, 0};
    const View& view = ShownView();
    for (const ShownLine& shown : view.lines) {
        if (point.y() < shown.y + shown.height) {
            const int rowY = std::max(0, point.y() - shown.y);
            const QTextLayout& layout = shown.layout;
            for (int r = 0;; ++r) {
                const QTextLine row = layout.lineAt(r);
                if (rowY < row.y() + row.height() || r == layout.lineCount() - 1)
                    return {shown.line, row.xToCursor(point.x() - TextMargin)};
            }
        }
    }
    // Below the lines in view: the line after them, when there is one.
    const qint64 after = view.lines.empty() ? first : view.lines.back().line + 1;
    if (after < count)
        return {after, 0};
    return {count - 1, static_cast<int>(LineText(count - 1).size())};
}

qint64 ReceiveLog::OffsetAtPoint(QPoint point) const {
    const Position at = PositionAtPoint(point);
    for (const ShownLine& shown : ShownView().lines) {
        if (shown.line == at.line)
            return shown.start + at.column;
    }
    return OffsetOf(at);
}

QRect ReceiveLog::CharacterRect(Position position) const {
    for (const ShownLine& shown : ShownView().lines) {
        if (shown.line == position.line)
            return RectIn(shown, position.column);
    }
    return {};
}

QRect ReceiveLog::CharacterRectAt(qint64 offset) const {
    const View& view = ShownView();
    if (offset < view.start || offset > view.end)
        return {};
    // The last line in view that starts at or before the offset: an offset
    // on a separator is the end of the line before it.
    auto shown = view.lines.rbegin();
    while (shown->start > offset)
        ++shown;
    return RectIn(*shown, static_cast<int>(offset - shown->start));
}

qint64 ReceiveLog::LineStartOffset(qint64 line) const {
    return lines_.LineStartOffset(line);
}

qint64 ReceiveLog::CharacterCount() const {
    return lines_.CharacterCount();
}

ReceiveLog::Position ReceiveLog::PositionAt(qint64 offset) const {
    return lines_.PositionAt(offset);
}

qint64 ReceiveLog::OffsetOf(Position position) const {
    return lines_.OffsetOf(position);
}

QString ReceiveLog::Text(qint64 start, qint64 end) const {
    return lines_.Text(start, end);
}

} // namespace wirelet
