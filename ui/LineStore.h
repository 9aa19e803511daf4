#pragma once
// The receive log's lines, without a widget: every line's bytes back to back in
// one arena plus one end offset a line. A line is decoded (as narrow, UTF-8,
// text) only when it is read. The character table, the offsets of the lines in
// the whole text as assistive technology counts them, is built on first use
// and extended as lines arrive.

#include <QByteArray>
#include <QList>
#include <QString>

#include <compare>

namespace wirelet {

class LineStore {
public:
    // A place in the text: a line and a column in that line's shown text.
    struct Position {
        int line = 0;
        int column = 0;
        friend auto operator<=>(const Position&, const Position&) = default;
    };

    void Append(const QByteArray& narrowText);
    int Count() const { return static_cast<int>(ends_.size()); }
    bool IsEmpty() const { return ends_.isEmpty(); }

    // The shown text of one line: every line break in it (CR LF, CR, LF, the
    // Unicode separators) reads as '\n', a no-break space as ' ', as in a
    // plain-text document.
    QString Line(int line) const;
    // The whole text, lines joined by '\n'.
    QString AllText() const;

    // Offsets in AllText().
    qsizetype CharacterCount() const;
    qsizetype LineStartOffset(int line) const;
    // The position of an offset (an offset on a separator is the end of the
    // line before it).
    Position PositionAt(qsizetype offset) const;
    qsizetype OffsetOf(Position position) const;
    // Where line `line` ends in AllText(); the table covers it afterwards.
    qsizetype LineEndOffset(int line) const;

private:
    void ExtendCharacterTable() const;

    QByteArray bytes_;                  // every line's bytes, back to back
    QList<qsizetype> ends_;             // ends_[i]: where line i ends in bytes_
    mutable QList<qsizetype> charEnds_; // where line i ends in AllText(), filled on demand
};

} // namespace wirelet
