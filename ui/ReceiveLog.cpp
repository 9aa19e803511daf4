#include "ReceiveLog.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace wirelet {

ReceiveLog::ReceiveLog(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(false);
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(FlushIntervalMs);
    connect(&flushTimer_, &QTimer::timeout, this, &ReceiveLog::Flush);
}

void ReceiveLog::AppendLine(const QByteArray& narrowText) {
    if (lineCount_ > flushedLines_)
        waiting_ += u'\n';
    else
        flushTimer_.start();
    waiting_ += QString::fromLocal8Bit(narrowText);
    ++lineCount_;
}

void ReceiveLog::Flush() {
    flushTimer_.stop();
    if (lineCount_ == flushedLines_)
        return;
    QScrollBar* bar = verticalScrollBar();
    const bool atBottom = bar->value() == bar->maximum();
    // One insertion of many blocks: the document lays out only what is shown,
    // where appending block by block lays out every one.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    // Every line starts a block of its own, the first one excepted, also when
    // the lines before are empty (an empty document has one empty block).
    if (flushedLines_ > 0)
        waiting_.prepend(u'\n');
    end.insertText(waiting_);
    waiting_.clear();
    flushedLines_ = lineCount_;
    // Follow the end, as a memo does, unless the operator has scrolled away.
    if (atBottom)
        bar->setValue(bar->maximum());
}

// Reading the text puts the waiting lines in first, so that what is read is
// exactly the document's own text (the text assistive technology reads).
QString ReceiveLog::AllText() const {
    const_cast<ReceiveLog*>(this)->Flush();
    return toPlainText();
}

int ReceiveLog::LineCount() const {
    return lineCount_;
}

QString ReceiveLog::LastLine() const {
    const_cast<ReceiveLog*>(this)->Flush();
    return document()->lastBlock().text();
}

} // namespace wirelet
