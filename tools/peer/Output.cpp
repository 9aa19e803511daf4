// The lines printed for a received block: text, JSON, the hex dump, and their escapes.

#include "tools/peer/Output.h"

#include "net/DataFrame.h"
#include "tools/peer/PeerCore.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace peer {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";
constexpr std::size_t DumpWidth = 16;

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when
// its first byte begins none (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t Utf8Length(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte narrows for some leads
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    }
    return length;
}

void AppendMark(std::string& out, unsigned char byte) {
    out += "\\x";
    out += HexDigits[byte >> 4];
    out += HexDigits[byte & 0xF];
}

// The line's TEXT: a terminal shows it and never obeys it. Every control (C0,
// DEL, and C1 whether raw or UTF-8 encoded) and every byte outside well-formed
// UTF-8 becomes \xHH of its bytes, and so does every byte >= 0x80 where the
// output is ASCII only; the backslash doubles so that no text the sender chose
// can read as a mark.
std::string EscapedText(std::string_view text, bool asciiOnly) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text.front());
        const std::size_t length = Utf8Length(text);
        const std::size_t taken = length == 0 ? 1 : length;
        const bool c1 = byte == 0xC2 && length == 2 && static_cast<unsigned char>(text[1]) < 0xA0;
        if (length == 0 || byte < 0x20 || byte == 0x7F || c1 || (asciiOnly && byte >= 0x80)) {
            for (char part : text.substr(0, taken))
                AppendMark(out, static_cast<unsigned char>(part));
        } else if (byte == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(taken);
    }
    return out;
}

// `text` for JSON: its characters, and each byte outside well-formed UTF-8 as
// the lone surrogate U+DC00+byte (U+DC80-U+DCFF), which no UTF-8 input can hold:
// nothing the sender wrote reads as a mark, and the bytes come back from it.
// The JSON writer puts a lone surrogate out as its \uXXXX escape.
QString JsonText(std::string_view text) {
    QString out;
    out.reserve(static_cast<qsizetype>(text.size()));
    while (!text.empty()) {
        const std::size_t length = Utf8Length(text);
        if (length == 0) {
            out += QChar(0xDC00 + static_cast<unsigned char>(text.front()));
            text.remove_prefix(1);
        } else {
            out += QString::fromUtf8(text.data(), static_cast<qsizetype>(length));
            text.remove_prefix(length);
        }
    }
    return out;
}

void AppendUnitEscape(std::string& out, unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += HexDigits[(unit >> shift) & 0xF];
}

// JSON lets DEL and C1 stand raw in a string; a terminal that shows the line
// would obey them, so they are written as \u00XX. Where the output is ASCII
// only, every other non-ASCII character is written \uXXXX too, as a surrogate
// pair above U+FFFF: the same JSON value in ASCII bytes. Outside its strings
// the writer's output is ASCII, and it writes well-formed UTF-8 (a lone
// surrogate already as its escape), so this looks at characters in strings only.
std::string TerminalSafeJson(const QByteArray& json, bool asciiOnly) {
    std::string_view rest(json.constData(), static_cast<std::size_t>(json.size()));
    std::string out;
    out.reserve(rest.size());
    while (!rest.empty()) {
        const auto lead = static_cast<unsigned char>(rest.front());
        const std::size_t length = Utf8Length(rest);
        if (length == 0) { // never from this writer; still no stray byte goes out
            AppendUnitEscape(out, 0xFFFD);
            rest.remove_prefix(1);
            continue;
        }
        char32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t i = 1; i < length; ++i)
            code = (code << 6) | (static_cast<unsigned char>(rest[i]) & 0x3Fu);
        if (code < 0x7F) {
            out += static_cast<char>(code);
        } else if (code < 0xA0 || asciiOnly) {
            if (code >= 0x10000) {
                AppendUnitEscape(out, 0xD800 + ((code - 0x10000) >> 10));
                AppendUnitEscape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                AppendUnitEscape(out, code);
            }
        } else {
            out.append(rest.substr(0, length));
        }
        rest.remove_prefix(length);
    }
    return out;
}

std::string JsonLine(const Reception& r, const wirelet::DataFrame& frame, const std::string& text,
                     bool asciiOnly) {
    // Whole microseconds as a double print in their shortest exact form
    // ("1.5", "0.000123"), never with binary noise behind them.
    const double elapsed = static_cast<double>(r.elapsed.count()) / 1e6;
    QJsonObject object{
        {r.sent ? "to" : "from", QString::fromStdString(EndpointText(r.from))},
        {"conn", r.connection},
        {"size", static_cast<qint64>(r.size)},
        {"opcode", frame.OpCode},
        {"index", frame.Index},
        {"command", frame.Command},
        {"text", JsonText(text)},
        {"text_hex", QString::fromStdString(HexText(text))},
        {"bytes_hex", QString::fromStdString(HexText(r.bytes))},
        {"time", QString::fromStdString(IsoTime(r.time))},
        {"elapsed", elapsed},
    };
    if (r.sent) {
        object.insert("sent", true);
        if (r.rule)
            object.insert("cause", QString::fromStdString(r.rule->cause));
    }
    if (r.rule) {
        object.insert("rule", r.rule->rule);
        object.insert("rule_line", r.rule->line);
        object.insert("state_before", QString::fromStdString(r.rule->stateBefore));
        object.insert("state_after", QString::fromStdString(r.rule->stateAfter));
    }
    return TerminalSafeJson(QJsonDocument(object).toJson(QJsonDocument::Compact), asciiOnly);
}

} // namespace

bool LocaleIsUtf8() {
    // A locale object of its own rather than setlocale(): the rest of the
    // program (its parsing with <cctype> among it) stays in the C locale.
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", locale_t{});
    if (locale == locale_t{})
        return false;
    const char* codeset = ::nl_langinfo_l(CODESET, locale);
    const bool utf8 = ::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "UTF8") == 0;
    ::freelocale(locale);
    return utf8;
}

std::string HexText(std::string_view bytes) {
    // fromRawData wraps the caller's bytes without copying them; toHex then writes a new array, so
    // the result does not depend on the view.
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .toHex()
        .toStdString();
}

std::string HexDump(std::string_view bytes) {
    // 16 bytes: 8 groups of 4 digits and 7 spaces between them.
    constexpr std::size_t HexColumn = DumpWidth * 2 + DumpWidth / 2 - 1;
    std::string out;
    for (std::size_t offset = 0; offset < bytes.size(); offset += DumpWidth) {
        const std::string_view row = bytes.substr(offset, DumpWidth);
        char head[32];
        std::snprintf(head, sizeof head, "%08zx: ", offset);
        std::string hex;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0 && i % 2 == 0)
                hex += ' ';
            hex += HexText(row.substr(i, 1));
        }
        hex.resize(HexColumn, ' ');
        out += head + hex + "  ";
        for (const char c : row)
            out += (c >= 0x20 && c < 0x7F) ? c : '.';
        out += '\n';
    }
    return out;
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Floor division: a time before 1970 still has its microseconds from 0 up.
    long long seconds = micros / 1000000;
    // The remainder takes the sign of the dividend. For -1 microsecond the division gives 0 and
    // -1, which the correction turns into second -1 and fraction 999999:
    // 1969-12-31T23:59:59.999999Z.
    long long fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // The fraction is appended where strftime stopped, with six digits and leading zeros, so 42
    // microseconds print as ".000042Z".
    std::snprintf(text + length, sizeof text - length, ".%06lldZ", fraction);
    return text;
}

std::string FormatReception(const OutputForm& form, const Reception& r) {
    const auto frame = wirelet::DataFrame::Decode(
        reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size());
    const std::string text = frame.Text();
    std::string out;
    if (form.json) {
        out = JsonLine(r, frame, text, form.asciiOnly) + '\n';
    } else if (r.sent) {
        return out;
    } else if (!form.quiet || form.hex) {
        out = EndpointText(r.from);
        if (r.connection > 0)
            out += "#" + std::to_string(r.connection);
        out += " " + wirelet::FormatOpCode(frame.OpCode) + " " + wirelet::FormatIndex(frame.Index) +
               " " + wirelet::FormatCommand(frame.Command) + " " +
               EscapedText(text, form.asciiOnly) + '\n';
    }
    if (form.hex)
        out += HexDump(r.bytes);
    return out;
}

} // namespace peer
