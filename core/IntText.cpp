/*
 * Reads integer text into a signed 32-bit value in one left-to-right pass that stops at the first
 * character that does not fit. StrToInt and StrToIntDef both rest on ParseIntText, so they accept
 * the same texts and differ in what a refusal becomes: an exception or the fallback.
 */
#include "core/IntText.h"

#include "core/Errors.h"

#include <string>

namespace wirelet {

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

std::optional<std::int32_t> ParseIntText(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view rest = text.substr(i);
    std::size_t hexStart = 0;
    if (rest.starts_with("0x") || rest.starts_with("0X"))
        hexStart = 2;
    else if (rest.starts_with("$") || rest.starts_with("x") || rest.starts_with("X"))
        hexStart = 1;

    if (hexStart > 0) {
        const std::string_view digits = rest.substr(hexStart);
        // A prefix alone, such as "$" or "-0x", is no number.
        if (digits.empty())
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : digits) {
            const int d = HexDigit(c);
            if (d < 0)
                return std::nullopt;
            value = value * 16 + static_cast<unsigned>(d);
            // Tested after each digit, so the 64-bit value cannot overflow however long the text
            // is, and leading zeros cost nothing.
            if (value > 0xFFFFFFFFull)
                return std::nullopt;
        }
        // Hex text is a 32-bit pattern taken as signed; a sign then negates it.
        auto bits = static_cast<std::uint32_t>(value);
        // Unsigned negation wraps: "-$1" gives FFFFFFFF, which is -1, and "-$FFFFFFFF" gives 1.
        if (negative)
            bits = 0u - bits;
        return static_cast<std::int32_t>(bits);
    }

    if (rest.empty())
        return std::nullopt;
    std::int64_t value = 0;
    // The negative side reaches one further: "-2147483648" passes, "2147483648" is refused.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::int32_t StrToInt(std::string_view text) {
    if (const auto value = ParseIntText(text))
        return *value;
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback) {
    return ParseIntText(text).value_or(fallback);
}

} // namespace wirelet
