#include "ui/LineStore.h"

#include <algorithm>

namespace wirelet {

namespace {

// The text of a line as a plain-text document reads it: every line break
// (CR LF, CR, LF, the Unicode separators) is '\n', a no-break space is ' '.
QString Normalised(QString text) {
    qsizetype out = 0;
    for (qsizetype in = 0; in < text.size(); ++in) {
        char16_t c = text.at(in).unicode();
        switch (c) {
        case u'\r':
            if (in + 1 < text.size() && text.at(in + 1) == u'\n')
                continue; // the LF that follows stands for both
            c = u'\n';
            break;
        case QChar::LineSeparator:
        case QChar::ParagraphSeparator:
        case 0xfdd0: // the document's frame markers
        case 0xfdd1:
            c = u'\n';
            break;
        case QChar::Nbsp:
            c = u' ';
            break;
        default:
            break;
        }
        text[out++] = QChar(c);
    }
    text.truncate(out);
    return text;
}

} // namespace

void LineStore::Append(const QByteArray& narrowText) {
    bytes_.append(narrowText);
    ends_.append(bytes_.size());
}

QString LineStore::Line(int line) const {
    const qsizetype start = line > 0 ? ends_.at(line - 1) : 0;
    return Normalised(QString::fromLocal8Bit(bytes_.constData() + start, ends_.at(line) - start));
}

QString LineStore::AllText() const {
    QString text;
    for (int line = 0; line < Count(); ++line) {
        if (line > 0)
            text += u'\n';
        text += Line(line);
    }
    return text;
}

void LineStore::ExtendCharacterTable() const {
    for (int line = static_cast<int>(charEnds_.size()); line < Count(); ++line)
        charEnds_.append(LineStartOffset(line) + Line(line).size());
}

qsizetype LineStore::LineStartOffset(int line) const {
    // Each line before ends with its separator.
    return line > 0 ? charEnds_.at(line - 1) + 1 : 0;
}

qsizetype LineStore::LineEndOffset(int line) const {
    ExtendCharacterTable();
    return charEnds_.at(line);
}

qsizetype LineStore::CharacterCount() const {
    ExtendCharacterTable();
    return charEnds_.isEmpty() ? 0 : charEnds_.back();
}

LineStore::Position LineStore::PositionAt(qsizetype offset) const {
    ExtendCharacterTable();
    if (charEnds_.isEmpty() || offset <= 0)
        return {};
    // The first line that ends at or after the offset.
    const auto it = std::lower_bound(charEnds_.cbegin(), charEnds_.cend(), offset);
    if (it == charEnds_.cend())
        return {Count() - 1, static_cast<int>(Line(Count() - 1).size())};
    const int line = static_cast<int>(it - charEnds_.cbegin());
    return {line, static_cast<int>(offset - LineStartOffset(line))};
}

qsizetype LineStore::OffsetOf(Position position) const {
    ExtendCharacterTable();
    if (charEnds_.isEmpty())
        return 0;
    return LineStartOffset(position.line) + position.column;
}

} // namespace wirelet
