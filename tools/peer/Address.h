#pragma once
// The address forms of the command line: dotted IPv4, host names, ports, and
// "a.b.c.d:port" as the peer writes an endpoint.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peer {

// Dotted-decimal IPv4 only (four decimal parts, no name lookup).
std::optional<in_addr> ParseAddress(std::string_view text);
// A host name as DNS spells one: labels of letters, digits and hyphens (not at
// either end of a label), 1-63 characters each, 253 in all, at least one letter.
bool IsHostName(std::string_view text);
// A decimal port from 0 to 65535; nothing may follow.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// "a.b.c.d:port".
std::string EndpointText(const sockaddr_in& address);

// Why a host operand is refused, nothing when it is a dotted address or a
// host name. Numbers in the other forms the resolver would take ("127.1",
// "0x7f.1") are refused: a typo there should not reach some other address.
std::optional<std::string> HostError(std::string_view host);
// Why `text` is no port: not a number at all, or one beyond a port's range.
std::string PortError(std::string_view text);

} // namespace peer
