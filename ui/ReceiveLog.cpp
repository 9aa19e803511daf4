#include "ReceiveLog.h"

#include <QTextBlock>

namespace wirelet {

ReceiveLog::ReceiveLog(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(false);
}

void ReceiveLog::AppendLine(const QByteArray& narrowText) {
    appendPlainText(QString::fromLocal8Bit(narrowText));
}

QString ReceiveLog::AllText() const { return toPlainText(); }

int ReceiveLog::LineCount() const { return document()->isEmpty() ? 0 : document()->blockCount(); }

QString ReceiveLog::LastLine() const { return document()->lastBlock().text(); }

} // namespace wirelet
