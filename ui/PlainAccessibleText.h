#pragma once
// A plain string behind Qt's accessible text interface, with nothing to
// select and no place on screen: Qt's own search for the words, sentences and
// characters around an offset then runs over that string. The log hands it a
// few lines around an offset, so the search never copies the whole log.

#include <QAccessibleTextInterface>
#include <QString>

#include <utility>

namespace wirelet {

class PlainAccessibleText : public QAccessibleTextInterface {
public:
    explicit PlainAccessibleText(QString text) : text_(std::move(text)) {}
    QString text(int startOffset, int endOffset) const override {
        return text_.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return static_cast<int>(text_.size()); }

    void selection(int, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
    }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = offset;
        return {};
    }

private:
    QString text_;
};

} // namespace wirelet
