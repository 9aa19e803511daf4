#pragma once
// The receive log: read-only, sunken frame, vertical scroll bar always shown,
// long lines wrap at the view's width; it only grows. Lines arrive as narrow
// (UTF-8) bytes and show as QString::fromLocal8Bit shows them.
//
// A line costs its bytes and one offset (LineStore.h), decoded only when a
// line is painted or read. Nothing is laid out until it is painted, and only
// the lines in view are. An appended line is stored at once (every accessor sees it); the view
// (scroll range, following the end, repaint, the accessibility notice) catches up at most every
// FlushIntervalMs, never once per line.
//
// The view scrolls by whole lines: the scroll bar's value is the first line
// shown. Selection and copy work as in any read-only text; the whole text is
// exposed to assistive technology (ReceiveLogAccessible.h).

#include "ui/LineStore.h"

#include <QAbstractScrollArea>
#include <QList>
#include <QTimer>

class QTextLayout;

namespace wirelet {

class ReceiveLog : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr int FlushIntervalMs = 16;
    // Space between the frame and the text, as a text document's margin.
    static constexpr int TextMargin = 4;

    // A place in the text: a line and a column in that line's shown text.
    using Position = LineStore::Position;

    explicit ReceiveLog(QWidget* parent = nullptr);

    // Appends one new line at the end.
    void AppendLine(const QByteArray& narrowText);
    // The whole text, lines joined by '\n'.
    QString AllText() const;
    int LineCount() const;
    QString LastLine() const;
    // Brings the view up to date with the lines appended so far now.
    void Flush();

    // The shown text of one line (line breaks and no-break spaces in it read
    // as '\n' and ' ', as in a plain-text document).
    QString LineText(int line) const;
    // Rows the line takes at the view's current width.
    int RowCount(int line) const;

    // Selection, from the anchor to the cursor (empty when they are equal).
    Position SelectionAnchor() const { return anchor_; }
    Position SelectionCursor() const { return cursor_; }
    void SetSelection(Position anchor, Position cursor);
    bool HasSelection() const { return anchor_ != cursor_; }
    QString SelectedText() const;
    void SelectAll();
    void CopySelection() const;

    // Offsets in AllText() of line starts, for the accessible text. The table
    // is built on first use and extended as lines arrive.
    qsizetype CharacterCount() const;
    qsizetype LineStartOffset(int line) const;
    // The position of an offset of AllText() (an offset on a separator is the
    // end of the line before it).
    Position PositionAt(qsizetype offset) const;
    qsizetype OffsetOf(Position position) const;
    // Where a point of the viewport lies in the text; the line may be one out
    // of view when the point is above or below the text shown.
    Position PositionAtPoint(QPoint viewportPoint) const;
    // The box of a character in viewport coordinates, empty when out of view.
    QRect CharacterRect(Position position) const;
    // Scrolls the least needed to show the line as the first line.
    void ScrollToLine(int line);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int TextWidth() const;
    // Lays out a line at the view's width from y 0; returns its height.
    int LayOut(QTextLayout& layout, int line) const;
    // The range of first lines that leave the text's end in view.
    void UpdateScrollRange();
    void NotifyInserted();
    void SelectionChanged();

    LineStore lines_;
    int shownLines_ = 0;    // lines the view has been brought up to date with
    int notifiedLines_ = 0; // lines announced to assistive technology
    Position anchor_;
    Position cursor_;
    bool selecting_ = false;
    QTimer flushTimer_;
};

} // namespace wirelet
