#pragma once
// Numbers of the command line, from text that must be a number and nothing
// else, within bounds: the peer's options and the relay's impairments read
// them alike.

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>

namespace peer {

// A whole decimal number from `low` to `high`, nothing before or after it.
template <typename Int> std::optional<Int> ParseDecimal(std::string_view text, Int low, Int high) {
    Int value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || value < low || value > high)
        return std::nullopt;
    return value;
}

// A finite decimal number from `low` to `high`; from_chars refuses a sign of
// '+', hex without "0x" and words such as "inf" but takes "1e-300", which the
// bounds then judge.
inline std::optional<double> ParseReal(std::string_view text, double low, double high) {
    double value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value) ||
        value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace peer
