// The address forms of the command line: dotted IPv4, host names, ports, and
// how an endpoint is written.

#include "tools/peer/Address.h"

#include "tools/peer/NumberText.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace peer {

std::optional<in_addr> ParseAddress(std::string_view text) {
    // inet_pton's AF_INET form is exactly four decimal parts, nothing around them.
    const std::string copy(text);
    in_addr address{};
    if (copy.size() != text.size() || ::inet_pton(AF_INET, copy.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

bool IsHostName(std::string_view text) {
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1); // the root's dot
    if (text.empty() || text.size() > 253)
        return false;
    bool letter = false;
    std::size_t labelStart = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            const std::size_t length = i - labelStart;
            if (length == 0 || length > 63 || text[labelStart] == '-' || text[i - 1] == '-')
                return false;
            labelStart = i + 1;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalpha(c))
            letter = true;
        else if (!std::isdigit(c) && c != '-')
            return false;
    }
    return letter;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    return ParseDecimal<std::uint16_t>(text, 0, std::numeric_limits<std::uint16_t>::max());
}

std::string EndpointText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::optional<std::string> HostError(std::string_view host) {
    if (ParseAddress(host))
        return std::nullopt;
    const std::string copy(host);
    // inet_aton's forms: one to four parts, decimal, octal or hex (and it
    // ignores what follows a space, hence the check of every character).
    const bool numberLike = std::all_of(host.begin(), host.end(), [](char c) {
        return c == '.' || c == 'x' || c == 'X' || std::isxdigit(static_cast<unsigned char>(c));
    });
    in_addr ignored{};
    const bool numeric =
        numberLike && copy.size() == host.size() && ::inet_aton(copy.c_str(), &ignored) != 0;
    if (!numeric && IsHostName(host))
        return std::nullopt;
    if (numeric || std::all_of(host.begin(), host.end(), [](char c) {
            return c == '.' || std::isdigit(static_cast<unsigned char>(c));
        }))
        return "'" + copy + "' is not a dotted IPv4 address (a.b.c.d)";
    return "'" + copy + "' is neither a dotted IPv4 address nor a host name";
}

std::string PortError(std::string_view text) {
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    const bool number = digits || (text.size() > 1 && text[0] == '-' &&
                                   std::all_of(text.begin() + 1, text.end(), [](char c) {
                                       return std::isdigit(static_cast<unsigned char>(c));
                                   }));
    return "port '" + std::string(text) + "' is " + (number ? "outside 0-65535" : "not a number");
}

} // namespace peer
