#include "ReceiveLog.h"

#include <QTextBlock>
#include <QTextCursor>

namespace wirelet {

ReceiveLog::ReceiveLog(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(false);
}

void ReceiveLog::AppendLine(const QByteArray& narrowText) {
    const QString text = QString::fromLocal8Bit(narrowText);
    if (lineCount_ == 1 && document()->isEmpty()) {
        // The one line so far is empty, and appendPlainText would fill it
        // instead of starting the second.
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        end.insertBlock();
        end.insertText(text);
    } else {
        appendPlainText(text);
    }
    ++lineCount_;
}

QString ReceiveLog::AllText() const {
    return toPlainText();
}

int ReceiveLog::LineCount() const {
    return lineCount_;
}

QString ReceiveLog::LastLine() const {
    return document()->lastBlock().text();
}

} // namespace wirelet
