#pragma once
// The receive log: read-only, sunken frame, vertical scroll bar always shown,
// long lines wrap at the view's width; it only grows. Lines arrive as narrow
// (UTF-8) bytes and show as QString::fromLocal8Bit shows them, except that a
// frame is always one line: what would break it shows as a mark
// (LineStore::Line).
//
// A line costs its bytes and a small share of an index (LineStore.h), decoded
// only when a line is painted or read. Nothing is laid out until it is
// painted, and only the lines in view are. An appended line is stored at once
// (every accessor sees it); the view (scroll range, following the end,
// repaint, the accessibility notice) catches up at most every
// FlushIntervalMs, never once per line, or when whoever took the flush over
// (SetFlushRequest: the window's paint pacer) calls Flush.
//
// The log keeps within a memory budget (LineStore::DefaultBudget). Past it,
// the oldest lines leave and the first line becomes a note saying how many,
// drawn in the disabled text colour. The view keeps showing the lines it
// showed, a selection keeps to the lines that stay, and assistive technology
// is told what left and how the note changed.
//
// The view scrolls by whole lines: the scroll bar's value is the first line
// shown. Selection and copy work as in any read-only text; the text is exposed
// to assistive technology (ReceiveLogAccessible.h), whose offsets are int:
// beyond AccessibleLimit() characters it sees the newest AccessibleLimit().
// That interface is registered by whoever builds a log
// (InstallReceiveLogAccessibility), so the log itself knows nothing of it.

#include "ui/LineStore.h"

#include <QAbstractScrollArea>
#include <QTimer>

#include <climits>
#include <functional>
#include <memory>
#include <utility>

class QAccessibleEvent;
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
    ~ReceiveLog() override;

    // Appends one new line at the end.
    void AppendLine(QByteArrayView narrowText);
    // A line that could not be appended for want of memory: counted on the
    // note line (LineStore::CountLost), the view and assistive technology
    // told as far as memory allows. Never throws.
    void CountLostFrame() noexcept;
    // The whole text, lines joined by '\n'.
    QString AllText() const;
    // Lines in the text, the note included.
    qint64 LineCount() const;
    QString LastLine() const;
    // Lines ever appended, also those that have left since.
    qint64 AppendedLines() const { return lines_.Appended(); }
    const LineStore& Lines() const { return lines_; }
    // Brings the view up to date with the lines appended so far now.
    void Flush();
    // Hands the flush to `request`, called at the first line appended after a
    // flush, instead of the log's own timer; it is the caller's to call Flush.
    void SetFlushRequest(std::function<void()> request) { flushRequest_ = std::move(request); }

    // The shown text of one line: never more than one line, control
    // characters and separators read as marks (LineStore::Line).
    QString LineText(qint64 line) const;
    // Rows the line takes at the view's current width.
    int RowCount(qint64 line) const;

    // Selection, from the anchor to the cursor (empty when they are equal).
    Position SelectionAnchor() const { return anchor_; }
    Position SelectionCursor() const { return cursor_; }
    void SetSelection(Position anchor, Position cursor);
    bool HasSelection() const { return anchor_ != cursor_; }
    QString SelectedText() const;
    void SelectAll();
    void CopySelection() const;

    // Offsets in AllText().
    qint64 CharacterCount() const;
    qint64 LineStartOffset(qint64 line) const;
    // The position of an offset of AllText() (an offset on a separator is the
    // end of the line before it).
    Position PositionAt(qint64 offset) const;
    qint64 OffsetOf(Position position) const;
    // [start, end) of AllText(), from the lines it covers.
    QString Text(qint64 start, qint64 end) const;
    // Where a point of the viewport lies in the text; the line may be one out
    // of view when the point is above or below the text shown.
    Position PositionAtPoint(QPoint viewportPoint) const;
    // The box of a character in viewport coordinates, empty when out of view.
    QRect CharacterRect(Position position) const;
    // The same for the character at an offset of AllText(). Out of view it is
    // told at once, without laying out or looking the line up; in view it
    // comes from the lines in view as laid out once, however long the log is.
    QRect CharacterRectAt(qint64 offset) const;
    // The offset of PositionAtPoint(), from the lines in view when it is in
    // view.
    qint64 OffsetAtPoint(QPoint viewportPoint) const;
    // Scrolls the least needed to show the line as the first line.
    void ScrollToLine(qint64 line);

    // Assistive technology sees the newest AccessibleLimit() characters of the
    // text, from AccessibleStart() on. The limit is INT_MAX; a smaller one
    // lets a test see the window move without 2^31 characters.
    int AccessibleLimit() const { return accessibleLimit_; }
    void SetAccessibleLimit(int characters);
    qint64 AccessibleStart() const;
    // An offset of AllText() as assistive technology counts it.
    int AccessibleOffset(qint64 offset) const;
    // For tests: every notice to assistive technology goes to `hook` instead,
    // whether assistive technology is listening or not.
    void SetAccessibilityHook(std::function<void(QAccessibleEvent&)> hook);
    // For tests: lines laid out so far (painting, the scroll range, queries).
    qint64 LayoutCount() const { return layouts_; }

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
    int LayOut(QTextLayout& layout, qint64 line) const;
    int FirstShownLine() const;
    // The lines in view, laid out (ReceiveLog.cpp): kept for as long as what
    // they depend on stays as it is, so that a run of queries (a screen
    // reader asking for each character's box in turn) lays nothing out again.
    struct ShownLine;
    struct View;
    const View& ShownView() const;
    // The box of a column of a line in view.
    static QRect RectIn(const ShownLine& shown, int column);
    // The range of first lines that leave the text's end in view; at its end
    // when `follow`.
    void UpdateScrollRange(bool follow);
    void SelectionChanged();
    // After `dropped` lines left from the top: the view, the selection.
    void LinesLeft(qint64 dropped, bool noteBefore);

    // What assistive technology is told (ReceiveLogAnnounce.cpp): the lines
    // appended since the last notice, and the oldest lines about to leave.
    void AnnounceInserted();
    void AnnounceLeaving(qint64 lines);
    // The oldest `lines` leave (maybe none) and the note comes to tell `after`.
    void AnnounceLosses(qint64 lines, const LineStore::Losses& after);
    bool Announcing() const;
    void Tell(QAccessibleEvent& event);
    void TellRemoved(qint64 at, const QString& text);
    void TellInserted(qint64 at, const QString& text);

    LineStore lines_;
    qint64 shownLines_ = 0;      // lines the view has been brought up to date with
    qint64 appendedAtFlush_ = 0; // lines ever appended, when it was
    qint64 announcedChars_ = 0;  // characters of the text assistive technology was told of
    int accessibleLimit_ = INT_MAX;
    std::function<void(QAccessibleEvent&)> accessibilityHook_;
    Position anchor_;
    Position cursor_;
    bool selecting_ = false;
    QTimer flushTimer_;
    bool flushPending_ = false; // a flush is asked for: once, not once a line
    std::function<void()> flushRequest_;
    mutable std::unique_ptr<View> view_;
    mutable qint64 layouts_ = 0;
};

} // namespace wirelet
