#pragma once
// What assistive technology sees of the receive log: an editable-text role
// in the read-only state (as a read-only plain-text editor is exposed) whose
// text interface reads the log's text, its lines and its selection. Every
// answer is built from the lines it covers, never from a copy of the whole
// text; offsets count from ReceiveLog::AccessibleStart().

#include "ui/ReceiveLog.h"

#include <QAccessibleWidget>

namespace wirelet {

class ReceiveLogAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit ReceiveLogAccessible(ReceiveLog* log);

    void* interface_cast(QAccessible::InterfaceType type) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text kind) const override;

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                             int* startOffset, int* endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                            int* startOffset, int* endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int* startOffset,
                         int* endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    enum class Search { Before, At, After };

    ReceiveLog* log() const;
    int Offset(qint64 logOffset) const;
    ReceiveLog::Position PositionAt(int offset) const;
    // The line at a line index, as far as it shows, with its offsets; empty
    // and -1 when out of range.
    QString Line(qint64 line, int* startOffset, int* endOffset) const;
    QString Boundary(Search search, int offset, QAccessible::TextBoundaryType boundaryType,
                     int* startOffset, int* endOffset) const;
};

// Makes QAccessible create a ReceiveLogAccessible for every ReceiveLog.
void InstallReceiveLogAccessibility();

} // namespace wirelet
