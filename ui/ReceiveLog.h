#pragma once
// The receive log: read-only, vertical scroll bar, long lines wrap; it only
// grows. Lines arrive as narrow (UTF-8) bytes, shown as that text.

#include <QPlainTextEdit>

namespace wirelet {

class ReceiveLog : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit ReceiveLog(QWidget* parent = nullptr);

    // Appends one new line at the end.
    void AppendLine(const QByteArray& narrowText);
    // The whole text, lines joined by '\n'.
    QString AllText() const;
    int LineCount() const;
    QString LastLine() const;

private:
    // Counted, not taken from the document: an empty first line leaves the
    // document looking empty.
    int lineCount_ = 0;
};

} // namespace wirelet
