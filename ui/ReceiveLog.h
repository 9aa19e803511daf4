#pragma once
// The receive log: read-only, vertical scroll bar, long lines wrap; it only
// grows. Lines arrive as narrow (UTF-8) bytes, shown as that text.
//
// Lines reach the document at the screen's pace, not one by one: an appended
// line waits at most FlushIntervalMs, then every waiting line goes in with one
// edit. One line at a time, the document would lay out and scroll once per
// line, which under a flood costs far more than receiving the frames. The
// accessors below always include the waiting lines (reading the text puts
// them in first).

#include <QPlainTextEdit>
#include <QTimer>

namespace wirelet {

class ReceiveLog : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int FlushIntervalMs = 16;

    explicit ReceiveLog(QWidget* parent = nullptr);

    // Appends one new line at the end.
    void AppendLine(const QByteArray& narrowText);
    // The whole text, lines joined by '\n'.
    QString AllText() const;
    int LineCount() const;
    QString LastLine() const;
    // Puts the waiting lines into the document now.
    void Flush();

private:
    int lineCount_ = 0;    // lines appended
    int flushedLines_ = 0; // of those, the ones in the document
    QString waiting_;      // the others, joined by '\n'
    QTimer flushTimer_;
};

} // namespace wirelet
