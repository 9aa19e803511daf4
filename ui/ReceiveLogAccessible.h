#pragma once
// What assistive technology sees of the receive log: an editable-text role
// in the read-only state (as a read-only plain-text editor is exposed) whose
// text interface reads the log's whole text, its lines and its selection.

#include <QAccessibleWidget>

namespace wirelet {

class ReceiveLog;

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
    ReceiveLog* log() const;
    // The line at a line index, with its offsets; empty and -1 when out of range.
    QString Line(int line, int* startOffset, int* endOffset) const;
};

// Makes QAccessible create a ReceiveLogAccessible for every ReceiveLog.
void InstallReceiveLogAccessibility();

} // namespace wirelet
