// Template parsing and expansion for the rules' frames.

#include "tools/peer/rules/Template.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace peer::rules {

namespace {

using Kind = TemplatePiece::Kind;

// Index is not among these because it has a meaning in both scopes, the received index or the send
// counter.
bool IsReceivedField(Kind kind) {
    return kind == Kind::OpCode || kind == Kind::Command || kind == Kind::Text ||
           kind == Kind::Capture;
}

// A decimal number 0-65535 and nothing else, or -1.
std::int32_t SmallNumber(std::string_view digits) {
    // Five digits are at most 99999, so the parse below cannot overflow. Longer input is refused
    // even if it is only leading zeros, as in "000007".
    if (digits.empty() || digits.size() > 5)
        return -1;
    std::int32_t value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // from_chars stops at the first character that is no digit, so "12a" leaves ptr short of the
    // end and is refused.
    if (ec != std::errc() || ptr != end || value > 65535)
        return -1;
    return value;
}

// Takes the name without its braces and turns it into a piece, then checks that the piece is
// allowed here. Doing this at load time means expansion needs no checks of its own.
TemplatePiece ParseField(std::string_view name, TemplateScope scope, int captures) {
    TemplatePiece piece;
    const std::string shown = "{" + std::string(name) + "}";
    if (name == "index") {
        piece.kind = Kind::Index;
    } else if (name.starts_with("index+") || name.starts_with("index-")) {
        // "index+" and "index-" are both six characters long, so N starts at 6 and the sign stands
        // at 5: {index-3} gives the offset -3.
        const std::int32_t n = SmallNumber(name.substr(6));
        if (n < 0)
            throw TemplateError("template field " + shown +
                                ": N of {index+N} must be a number 0-65535");
        piece.kind = Kind::Index;
        piece.offset = name[5] == '+' ? n : -n;
    } else if (name == "opcode") {
        piece.kind = Kind::OpCode;
    } else if (name == "command") {
        piece.kind = Kind::Command;
    } else if (name == "text") {
        piece.kind = Kind::Text;
    } else if (name == "counter") {
        piece.kind = Kind::Counter;
    } else if (name == "state") {
        piece.kind = Kind::State;
    } else if (name == "time") {
        piece.kind = Kind::Time;
    } else if (name.size() == 1 && name[0] >= '1' && name[0] <= '9') {
        piece.kind = Kind::Capture;
        piece.capture = name[0] - '0';
    } else {
        throw TemplateError("unknown template field " + shown);
    }
    // Checked after the name is known, so that a real field in the wrong place gets a different
    // message from a misspelt one.
    if (scope == TemplateScope::Own && IsReceivedField(piece.kind))
        throw TemplateError("template field " + shown +
                            " is a received frame's: [connect] and [[every]] answer no frame");
    if (piece.kind == Kind::Capture && piece.capture > captures)
        throw TemplateError("template field " + shown + " does not exist: the rule's regex has " +
                            std::to_string(captures) +
                            (captures == 1 ? " capture group" : " capture groups"));
    return piece;
}

// Joins neighbouring literals into one piece: "a{{b" arrives as "a", "{" and "b" and is stored as
// the single literal "a{b".
void AppendLiteral(std::vector<TemplatePiece>& pieces, std::string_view bytes) {
    if (bytes.empty())
        return;
    if (pieces.empty() || pieces.back().kind != Kind::Literal)
        pieces.push_back({Kind::Literal, {}, 0, 0});
    pieces.back().literal.append(bytes);
}

void AppendNumber(std::string& out, std::uint32_t value) {
    char digits[12];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec; // twelve characters hold every 32-bit value
    out.append(digits, end);
}

std::uint16_t LeadingNumber(std::string_view text) {
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        // Cut to 16 bits at each digit, so a long run of digits cannot overflow and the result is
        // the number modulo 65536: "70000" gives 4464. "12ab" gives 12.
        value = (value * 10 + static_cast<std::uint32_t>(c - '0')) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

// One pass from brace to brace: the bytes in between become literals, and what stands in braces
// becomes a field. An error throws at once, so a template comes back whole or not at all.
Template Template::Parse(std::string_view source, TemplateScope scope, int captures) {
    Template result;
    result.source_ = std::string(source);
    std::size_t at = 0;
    while (at < source.size()) {
        const std::size_t brace = source.find_first_of("{}", at);
        if (brace == std::string_view::npos) {
            AppendLiteral(result.pieces_, source.substr(at));
            break;
        }
        AppendLiteral(result.pieces_, source.substr(at, brace - at));
        const char c = source[brace];
        // Doubled braces are tested first, or "{{" would be taken for the start of a field.
        // "{{index}}" therefore gives the plain text "{index}", with no field in it.
        if (brace + 1 < source.size() && source[brace + 1] == c) {
            AppendLiteral(result.pieces_, source.substr(brace, 1));
            at = brace + 2;
            continue;
        }
        if (c == '}')
            throw TemplateError("a lone '}' in a template: write '}}' for a brace");
        const std::size_t close = source.find('}', brace + 1);
        const std::size_t open = source.find('{', brace + 1);
        // Another '{' before the next '}' means that the first was never closed, as in "{a{b}".
        // When there is no other, open is npos, the largest value, and the comparison is false.
        if (close == std::string_view::npos || open < close)
            throw TemplateError("a '{' without its '}' in a template: write '{{' for a brace");
        result.pieces_.push_back(
            ParseField(source.substr(brace + 1, close - brace - 1), scope, captures));
        at = close + 1;
    }
    return result;
}

Template Template::ParseIndex(std::string_view source, TemplateScope scope, int captures) {
    // Plain numbers are taken out first because Parse would make "7" a literal, which is refused
    // below.
    const std::int32_t number = SmallNumber(source);
    if (number >= 0) {
        Template fixed = Fixed(static_cast<std::uint16_t>(number));
        // Puts back the text as written: Fixed alone would show "007" as "7".
        fixed.source_ = std::string(source);
        return fixed;
    }
    Template parsed = Parse(source, scope, captures);
    // Exactly one piece, and a field: an empty string has no piece, and "1{index}" has two.
    const bool oneField = parsed.pieces_.size() == 1 && parsed.pieces_[0].kind != Kind::Literal;
    const Kind kind = oneField ? parsed.pieces_[0].kind : Kind::Literal;
    // Text, state and time are no numbers by nature, so they are refused although they are single
    // fields.
    if (!oneField || kind == Kind::Text || kind == Kind::State || kind == Kind::Time)
        throw TemplateError("an index is a number 0-65535 or one of {index}, {index+N}, "
                            "{index-N}, {counter}, {opcode}, {command}, {1}-{9}, alone");
    return parsed;
}

Template Template::Fixed(std::uint16_t index) {
    Template result;
    result.source_ = std::to_string(index);
    // The number is kept as literal digits, which ExpandIndex turns back into a number through its
    // default case.
    result.pieces_.push_back({Kind::Literal, result.source_, 0, 0});
    return result;
}

void Template::ExpandTo(const TemplateValues& values, std::string& out) const {
    for (const auto& piece : pieces_) {
        switch (piece.kind) {
        case Kind::Literal:
            out.append(piece.literal);
            break;
        case Kind::Index:
            // The sum is made as an int and then cut to 16 bits, so 65535 with {index+1} prints 0,
            // the same value ExpandIndex gives.
            AppendNumber(out, static_cast<std::uint16_t>(values.index + piece.offset));
            break;
        case Kind::OpCode:
            AppendNumber(out, values.opCode);
            break;
        case Kind::Command:
            AppendNumber(out, values.command);
            break;
        case Kind::Text:
            out.append(values.text);
            break;
        case Kind::Capture:
            // ParseField lets only 1 to 9 through, so the subscript stays inside the ten entries.
            out.append(values.captures[static_cast<std::size_t>(piece.capture)]);
            break;
        case Kind::Counter:
            AppendNumber(out, values.counter);
            break;
        case Kind::State:
            out.append(values.state);
            break;
        case Kind::Time:
            out.append(IsoTimeUtc(values.now));
            break;
        }
    }
}

std::uint16_t Template::ExpandIndex(const TemplateValues& values) const {
    // A default-constructed template has no pieces; without this test front() would be undefined.
    if (pieces_.empty())
        return 0;
    const TemplatePiece& piece = pieces_.front();
    switch (piece.kind) {
    case Kind::Index:
        // Modulo 65536 both ways: {index-1} of Index 0 is 65535.
        return static_cast<std::uint16_t>(values.index + piece.offset);
    case Kind::OpCode:
        return values.opCode;
    case Kind::Command:
        return values.command;
    case Kind::Capture:
        return LeadingNumber(values.captures[static_cast<std::size_t>(piece.capture)]);
    case Kind::Counter:
        // The counter is wider than an index, so only its low 16 bits are used: 65536 gives 0.
        return static_cast<std::uint16_t>(values.counter & 0xFFFFu);
    // Reached for the literal that Fixed stores, since ParseIndex refuses the other kinds not
    // listed above.
    default:
        return LeadingNumber(piece.literal);
    }
}

std::string IsoTimeUtc(std::chrono::system_clock::time_point now) {
    const auto sinceEpoch = now.time_since_epoch();
    // Rounds down rather than towards zero, so the milliseconds are never negative: 1 ms before
    // 1970 is second -1 and 999 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    // Fills the caller's own struct, where plain gmtime would use a static one shared between
    // threads.
    gmtime_r(&whole, &utc);
    char text[40];
    // tm counts years from 1900 and months from 0, so both are corrected here.
    const int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                     utc.tm_min, utc.tm_sec, static_cast<int>(millis.count()));
    return std::string(text, static_cast<std::size_t>(length > 0 ? length : 0));
}

} // namespace peer::rules
