// The dotted-address text: the classic dot notation parsed (no lookup), dotted decimals written.
#include "net/SocketLayer.h"

#include <arpa/inet.h>

#include <cstdio>

namespace wsock {
namespace {

// Parses one part of the dot notation from text up to end. False when the part
// is empty, has a character outside its base, or exceeds limit.
bool parsePart(const char* text, const char* end, std::uint32_t limit, std::uint32_t& value) {
    unsigned base = 10;
    if (end - text >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    } else if (end - text >= 2 && text[0] == '0') {
        base = 8;
        ++text;
    }
    if (text == end)
        return false;
    std::uint64_t v = 0;
    for (; text != end; ++text) {
        const char c = *text;
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (digit >= base)
            return false;
        v = v * base + digit;
        if (v > limit)
            return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

std::uint32_t inet_addr(const char* text) {
    if (!text || !*text)
        return INADDR_NONE;
    std::uint32_t parts[4];
    int count = 0;
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p != '.' && *p != '\0')
            continue;
        if (count == 4)
            return INADDR_NONE;
        // Every part but the last is one byte; the last fills the bits left.
        const bool last = *p == '\0';
        const std::uint32_t limit = last ? 0xFFFFFFFFu : 0xFFu;
        if (!parsePart(start, p, limit, parts[count]))
            return INADDR_NONE;
        ++count;
        if (last)
            break;
        start = p + 1;
    }
    const int lastBits = 32 - 8 * (count - 1);
    if (count > 1 && parts[count - 1] >> lastBits != 0)
        return INADDR_NONE;
    std::uint32_t host = parts[count - 1];
    for (int i = 0; i < count - 1; ++i)
        host |= parts[i] << (24 - 8 * i);
    return htonl(host);
}

std::string inet_ntoa(in_addr address) {
    const std::uint32_t host = ntohl(address.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFFu,
                  (host >> 8) & 0xFFu, host & 0xFFu);
    return text;
}

} // namespace wsock
