// Both integer-text conversions against a slow model of the rules written out
// on their own: the prefix and the digits classified first, the range decided
// on the digit string (leading zeros dropped) before any arithmetic.

#include "core/Errors.h"
#include "core/IntText.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

using namespace wirelet;

namespace {

// An empty string fails, so a sign or a prefix with no digits after it ("-", "0x") is no number.
bool AllOf(std::string_view digits, std::string_view alphabet) {
    return !digits.empty() && digits.find_first_not_of(alphabet) == std::string_view::npos;
}

// Zeros alone give an empty view, which Model must turn into 0 itself: stoul and stoll throw on an
// empty string.
std::string_view WithoutLeadingZeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

// Only leading spaces are skipped; a space after the sign or the digits fails the digit check.
std::optional<std::int32_t> Model(std::string_view text) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(start);
    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // A matching prefix settles the base: "x1G" yields nothing and is not tried as decimal.
    for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
        if (!rest.starts_with(prefix))
            continue;
        const std::string_view digits = rest.substr(prefix.size());
        if (!AllOf(digits, "0123456789abcdefABCDEF"))
            return std::nullopt;
        const std::string_view significant = WithoutLeadingZeros(digits);
        // Eight hex digits fill 32 bits exactly, so the conversion below cannot overflow.
        if (significant.size() > 8)
            return std::nullopt;
        std::uint32_t bits =
            significant.empty()
                ? 0
                : static_cast<std::uint32_t>(std::stoul(std::string(significant), nullptr, 16));
        // Hex wraps modulo 2^32 where decimal has a range: "$FFFFFFFF" is -1 and "-$FFFFFFFF" is
        // 1.
        if (negative)
            bits = 0u - bits;
        return static_cast<std::int32_t>(bits);
    }
    if (!AllOf(rest, "0123456789"))
        return std::nullopt;
    const std::string_view significant = WithoutLeadingZeros(rest);
    // Ten digits reach at most 9999999999, which long long holds, so stoll cannot throw before the
    // range is checked.
    if (significant.size() > 10)
        return std::nullopt;
    const long long magnitude = significant.empty() ? 0 : std::stoll(std::string(significant));
    // The negative side reaches one further: "-2147483648" passes, "2147483648" does not.
    if (magnitude > (negative ? 2147483648LL : 2147483647LL))
        return std::nullopt;
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The view keeps embedded NULs, which count as non-digits: "1" followed by a NUL has no value.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = Model(text);
    FUZZ_CHECK(ParseIntText(text) == expected);

    constexpr std::int32_t Fallback = -123456789;
    FUZZ_CHECK(StrToIntDef(text, Fallback) == expected.value_or(Fallback));
    try {
        const std::int32_t value = StrToInt(text);
        // Returning at all is a failure when the model found no value, since StrToInt must then
        // throw.
        FUZZ_CHECK(expected.has_value() && value == *expected);
    } catch (const EConvertError& e) {
        FUZZ_CHECK(!expected.has_value());
        const std::string message = "'" + std::string(text) + "' is not a valid integer value";
        // what() is a C string: a NUL in the text ends the message there.
        FUZZ_CHECK(e.what() == message.substr(0, message.find('\0')));
    }
    return 0;
}
