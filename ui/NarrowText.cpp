/*
 * Turns bytes into text and back so that malformed input survives the round trip. DecodeNarrow
 * asks SequenceLength at each position whether a sequence starts there, then either builds its
 * character with CodePoint or escapes a single byte. EncodeNarrow undoes this, undoing escapes
 * itself and leaving real characters to AppendUtf8. Both directions must agree on the escape
 * range, or bytes would be lost.
 */
#include "ui/NarrowText.h"

#include <cstddef>

namespace wirelet {

namespace {

constexpr char16_t EscapeBase = 0xDC00;
// Escapes start at 0x80 because a byte below that is a sequence of its own and never needs one.
constexpr char16_t FirstEscape = EscapeBase + 0x80;
constexpr char16_t LastEscape = EscapeBase + 0xFF;
constexpr char32_t Replacement = 0xFFFD;

unsigned ByteAt(std::string_view bytes, std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
}

bool IsContinuation(unsigned byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed sequence starting at bytes[i], 0 when there is
// none: the lead byte fixes the length and the range of the second byte, which
// rules out overlong forms, encoded surrogates and code points past U+10FFFF.
std::size_t SequenceLength(std::string_view bytes, std::size_t i) {
    const unsigned lead = ByteAt(bytes, i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned secondMin = 0x80;
    unsigned secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            secondMin = 0xA0;
        else if (lead == 0xED)
            secondMax = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            secondMin = 0x90;
        else if (lead == 0xF4)
            secondMax = 0x8F;
    } else {
        return 0;
    }
    // Callers keep i below the size, so the subtraction cannot wrap. A sequence cut off by the end
    // of the input counts as malformed.
    if (bytes.size() - i < length)
        return 0;
    const unsigned second = ByteAt(bytes, i + 1);
    if (second < secondMin || second > secondMax)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!IsContinuation(ByteAt(bytes, i + k)))
            return 0;
    }
    return length;
}

// Needs the length SequenceLength gave, never 0. E4 BD A0 has length 3: 0xE4 & 0x0F is 4, adding
// 0x3D gives 0x13D, adding 0x20 gives U+4F60.
char32_t CodePoint(std::string_view bytes, std::size_t i, std::size_t length) {
    static constexpr unsigned LeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = ByteAt(bytes, i) & LeadMask[length];
    for (std::size_t k = 1; k < length; ++k)
        value = (value << 6) | (ByteAt(bytes, i + k) & 0x3F);
    return value;
}

void AppendUtf8(std::string& out, char32_t c) {
    const auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (c < 0x80) {
        put(c);
    } else if (c < 0x800) {
        put(0xC0 | (c >> 6));
        put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        put(0xE0 | (c >> 12));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    } else {
        put(0xF0 | (c >> 18));
        put(0x80 | ((c >> 12) & 0x3F));
        put(0x80 | ((c >> 6) & 0x3F));
        put(0x80 | (c & 0x3F));
    }
}

} // namespace

QString DecodeNarrow(std::string_view bytes) {
    QString text;
    // Enough for any input: no sequence yields more code units than it has bytes.
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = SequenceLength(bytes, i);
        if (length == 0) {
            text.append(QChar(static_cast<char16_t>(EscapeBase + ByteAt(bytes, i))));
            // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
            ++i;
            continue;
        }
        const char32_t c = CodePoint(bytes, i, length);
        if (QChar::requiresSurrogates(c)) {
            text.append(QChar(QChar::highSurrogate(c)));
            text.append(QChar(QChar::lowSurrogate(c)));
        } else {
            text.append(QChar(static_cast<char16_t>(c)));
        }
        i += length;
    }
    return text;
}

std::string EncodeNarrow(const QString& text) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text.at(i).unicode();
        // Pairs must be tested before escapes: U+1F480 is D83D DC80, and its second half alone
        // would pass for the escape of byte 0x80.
        if (QChar::isHighSurrogate(unit) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            AppendUtf8(bytes, QChar::surrogateToUcs4(unit, text.at(i + 1).unicode()));
            ++i;
        } else if (unit >= FirstEscape && unit <= LastEscape) {
            bytes.push_back(static_cast<char>(unit - EscapeBase));
        } else if (QChar::isSurrogate(unit)) {
            AppendUtf8(bytes, Replacement);
        } else {
            AppendUtf8(bytes, unit);
        }
    }
    return bytes;
}

} // namespace wirelet
