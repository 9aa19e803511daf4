#pragma once
// Integer text: optional leading spaces, an optional sign, then decimal digits
// within the signed 32-bit range, or one of the prefixes $ x X 0x 0X followed by
// hexadecimal digits that fit 32 bits, taken as signed (FFFFFFFF is -1).
// Nothing may follow.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wirelet {

// The value of an integer text, or nothing when the text is not one.
std::optional<std::int32_t> ParseIntText(std::string_view text);

// Strict conversion: throws EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

// Lenient conversion: the default for anything that is not integer text.
std::int32_t StrToIntDef(std::string_view text, std::int32_t fallback);

} // namespace wirelet
