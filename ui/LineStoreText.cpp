// Reading the store: lines, ranges of the text and character offsets, each
// from the blocks it covers only.

#include "ui/LineStore.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace wirelet {

namespace {

// What shows as a mark: every control character (C0, DEL, C1) but TAB, and
// the line and paragraph separators. Any of them would start a new row or
// line somewhere (the view, the clipboard, a screen reader), and a frame is
// one line of the log wherever it is read.
bool IsMarked(char16_t c) {
    return (c < 0x20 && c != u'\t') || (c >= 0x7f && c <= 0x9f) || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// A marked character as the peer prints a byte: its code in hex, \x0a for a
// LF, \x85 for NEL, \u2028 for the line separator.
void AppendMark(QString& out, char16_t c) {
    constexpr char Hex[] = "0123456789abcdef";
    out += u'\\';
    if (c > 0xff) {
        out += u'u';
        out += QLatin1Char(Hex[c >> 12]);
        out += QLatin1Char(Hex[(c >> 8) & 0xf]);
    } else {
        out += u'x';
    }
    out += QLatin1Char(Hex[(c >> 4) & 0xf]);
    out += QLatin1Char(Hex[c & 0xf]);
}

// The text of a line as the log shows it: the marks in place of the
// characters above, a no-break space as ' ' (as a plain-text document reads
// it); everything else as it is.
QString WithMarks(QString text) {
    qsizetype marks = 0;
    for (const QChar c : std::as_const(text)) {
        if (IsMarked(c.unicode()))
            ++marks;
    }
    if (marks == 0) {
        text.replace(QChar::Nbsp, u' ');
        return text;
    }
    QString out;
    out.reserve(text.size() + 5 * marks);
    for (const QChar c : std::as_const(text)) {
        if (IsMarked(c.unicode()))
            AppendMark(out, c.unicode());
        else
            out += c == QChar::Nbsp ? QChar(u' ') : c;
    }
    return out;
}

// Printable ASCII and TAB read as they are, a character a byte: the usual
// line, shown without decoding. Looked at eight bytes at a time.
bool Plain(QByteArrayView bytes) {
    constexpr std::uint64_t Ones = 0x0101010101010101;
    constexpr std::uint64_t High = 0x8080808080808080;
    constexpr std::uint64_t Spaces = 0x2020202020202020;
    const auto plainByte = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte >= 0x20 && byte < 0x7f) || byte == '\t';
    };
    const char* at = bytes.data();
    qsizetype left = bytes.size();
    for (; left >= 8; at += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        // A high bit where a byte is 0x7f or above, or (for some byte) where
        // one is below 0x20; a TAB is told apart byte by byte.
        const std::uint64_t above = (word + Ones) | word;
        const std::uint64_t below = (word - Spaces) & ~word;
        if ((above | below) & High) {
            if (!std::all_of(at, at + 8, plainByte))
                return false;
        }
    }
    return std::all_of(at, at + left, plainByte);
}

QString Shown(QByteArrayView bytes) {
    if (Plain(bytes))
        return QString::fromLatin1(bytes);
    return WithMarks(QString::fromLocal8Bit(bytes));
}

} // namespace

qint64 LineStore::CharCount(QByteArrayView bytes) {
    return Plain(bytes) ? bytes.size() : Shown(bytes).size();
}

size_t LineStore::BlockOf(qint64 frameLine) const {
    const qint64 line = blocks_.front().firstLine + frameLine;
    if (line >= blocks_.back().firstLine)
        return blocks_.size() - 1; // the newest lines are read most
    const auto after = std::upper_bound(blocks_.begin(), blocks_.end(), line,
                                        [](qint64 l, const Block& b) { return l < b.firstLine; });
    return static_cast<size_t>(after - blocks_.begin()) - 1;
}

LineStore::Place LineStore::Find(qint64 frameLine) const {
    const size_t block = BlockOf(frameLine);
    const Block& b = blocks_[block];
    return {block, static_cast<int>(blocks_.front().firstLine + frameLine - b.firstLine)};
}

QByteArrayView LineStore::Bytes(Place place) const {
    const Block& b = blocks_[place.block];
    const qint64 begin = b.starts[place.index];
    const qint64 end = place.index + 1 < b.count ? b.starts[place.index + 1] : b.size;
    return {b.bytes + begin, end - begin};
}

bool LineStore::Next(Place& place) const {
    if (++place.index < blocks_[place.block].count)
        return true;
    place = {place.block + 1, 0};
    return place.block < blocks_.size();
}

QString LineStore::Line(qint64 line) const {
    if (line < NoteLines())
        return NoteText(losses_);
    return Shown(Bytes(Find(line - NoteLines())));
}

QString LineStore::AllText() const {
    return Text(0, CharacterCount());
}

QString LineStore::Text(qint64 start, qint64 end) const {
    const qint64 count = CharacterCount();
    start = std::clamp<qint64>(start, 0, count);
    end = std::clamp<qint64>(end, start, count);
    if (start == end)
        return {};
    QString text;
    text.reserve(end - start);
    const Position from = PositionAt(start);
    qint64 left = end - start;
    // Appends a line's text from `column` on, and the separator after it,
    // within what is left of the range.
    const auto take = [&](auto line, qint64 column) {
        const auto piece = line.mid(column, left);
        text += piece;
        left -= piece.size();
        if (left > 0) {
            text += u'\n';
            --left;
        }
    };
    qint64 column = from.column;
    if (from.line < NoteLines()) {
        const QString note = NoteText(losses_);
        take(QStringView(note), column);
        column = 0;
    }
    if (left == 0)
        return text;
    Place place = Find(std::max<qint64>(from.line - NoteLines(), 0));
    do {
        const QByteArrayView bytes = Bytes(place);
        if (Plain(bytes)) {
            take(QLatin1StringView(bytes), column);
        } else {
            const QString shown = Shown(bytes);
            take(QStringView(shown), column);
        }
        column = 0;
    } while (left > 0 && Next(place));
    return text;
}

qint64 LineStore::CharacterCount() const {
    if (keptLines_ == 0)
        return HasNote() ? NoteSize() : 0;
    return FramesOffset() + (nextChar_ - 1 - FramesFirstChar());
}

qint64 LineStore::FrameStart(qint64 frameLine) const {
    const Place place = Find(frameLine);
    qint64 start = blocks_[place.block].firstChar;
    for (Place p{place.block, 0}; p.index < place.index; ++p.index)
        start += LineChars(p) + 1;
    return start;
}

qint64 LineStore::LineStartOffset(qint64 line) const {
    if (line < NoteLines())
        return 0;
    return FramesOffset() + FrameStart(line - NoteLines()) - FramesFirstChar();
}

qint64 LineStore::LineEndOffset(qint64 line) const {
    if (line < NoteLines())
        return NoteSize();
    return LineStartOffset(line) + LineChars(Find(line - NoteLines()));
}

LineStore::Position LineStore::PositionAt(qint64 offset) const {
    if (IsEmpty() || offset <= 0)
        return {};
    if (HasNote() && (offset <= NoteSize() || keptLines_ == 0))
        return {0, static_cast<int>(std::min(offset, NoteSize()))};
    const qint64 frameChar = offset - FramesOffset() + FramesFirstChar();
    // The first block that ends at or after the offset, then its first line
    // that does.
    const auto block =
        std::lower_bound(blocks_.begin(), blocks_.end(), frameChar, [](const Block& b, qint64 c) {
            return b.firstChar + b.chars + b.count - 1 < c;
        });
    if (block == blocks_.end())
        return {Count() - 1,
                static_cast<int>(LineChars({blocks_.size() - 1, blocks_.back().count - 1}))};
    Place place{static_cast<size_t>(block - blocks_.begin()), 0};
    qint64 start = block->firstChar;
    for (;; ++place.index) {
        const qint64 chars = LineChars(place);
        if (frameChar <= start + chars || place.index + 1 == block->count) {
            const qint64 frameLine = block->firstLine + place.index - blocks_.front().firstLine;
            return {NoteLines() + frameLine, static_cast<int>(frameChar - start)};
        }
        start += chars + 1;
    }
}

qint64 LineStore::OffsetOf(Position position) const {
    if (IsEmpty())
        return 0;
    return LineStartOffset(position.line) + position.column;
}

} // namespace wirelet
