// The address parse against a slow model of the classic dot notation: the text
// split at every dot first, each part classified by its prefix and its digits
// checked as a string, the range decided per part and then per place.

#include "net/SocketLayer.h"
#include "tests/fuzz/FuzzCheck.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The value of one part, or nothing when it is no number; values too wide for
// any place come back as 2^32.
std::optional<std::uint64_t> Part(std::string_view part) {
    std::string_view digits = part;
    std::string_view alphabet = "0123456789";
    int base = 10;
    if (part.starts_with("0x") || part.starts_with("0X")) {
        digits = part.substr(2);
        alphabet = "0123456789abcdefABCDEF";
        base = 16;
    } else if (part.starts_with("0")) {
        alphabet = "01234567";
        base = 8;
    }
    if (digits.empty() || digits.find_first_not_of(alphabet) != std::string_view::npos)
        return std::nullopt;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos)
        return 0;
    const std::string_view significant = digits.substr(first);
    if (significant.size() > 11) // beyond 32 bits in every base
        return std::uint64_t{1} << 32;
    return std::stoull(std::string(significant), nullptr, base);
}

std::uint32_t Model(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (text.empty() || parts.size() > 4)
        return INADDR_NONE;
    std::uint64_t host = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto value = Part(parts[i]);
        const bool last = i + 1 == parts.size();
        const unsigned bits = last ? 32 - 8 * static_cast<unsigned>(i) : 8;
        if (!value || *value >= (std::uint64_t{1} << bits))
            return INADDR_NONE;
        host |= last ? *value : *value << (24 - 8 * i);
    }
    return htonl(static_cast<std::uint32_t>(host));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parse takes a C string: the text ends at the first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(wsock::inet_addr(text.c_str()) == Model(std::string_view(text.c_str())));

    // Any address's dotted text parses back to it.
    in_addr address{};
    std::copy_n(data, std::min(size, sizeof address.s_addr),
                reinterpret_cast<std::uint8_t*>(&address.s_addr));
    FUZZ_CHECK(wsock::inet_addr(wsock::inet_ntoa(address).c_str()) == address.s_addr);
    return 0;
}
