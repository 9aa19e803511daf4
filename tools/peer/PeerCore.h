#pragma once
// The socket-free half of wirelet-peer: its command line, the cutting of a TCP
// stream into frames, and the lines it prints for each frame received.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace peer {

enum class Role { UdpSend, UdpListen, TcpConnect, TcpListen };
enum class OutputForm { Text, Json, Hex };

// Exit statuses, also listed by --help.
enum ExitStatus : int {
    ExitOk = 0,
    ExitNetwork = 1,     // refused, unreachable, bind or socket failure
    ExitUsage = 2,       // bad option, address or port
    ExitTimeout = 3,     // something required did not come within --timeout
    ExitInterrupted = 4, // SIGINT/SIGTERM before --expect was met
};

// A failure that ends the run: its message goes to stderr, its status is the
// exit status. Every failure of the peer, usage or network, ends this way.
struct Failure {
    int status;
    std::string message;
};
[[noreturn]] inline void Fail(int status, std::string message) {
    throw Failure{status, std::move(message)};
}

struct Options {
    Role role = Role::UdpSend;
    sockaddr_in address{}; // destination (send roles) or local address (listen roles)
    std::optional<std::uint16_t> localPort; // --bind, for the send roles
    int clients = 1;
    long long count = 0; // frames (or rounds of --raw blocks) per connection
    std::string text;
    std::int32_t indexFrom = 0;
    double rate = 0; // frames per second; 0: as fast as possible
    std::vector<std::string> rawFiles;
    OutputForm output = OutputForm::Text;
    std::optional<long long> expect;
    std::optional<double> timeout; // seconds
    bool stay = false;
};

// What the command line asks for: a run, the help text, the version, or a
// usage error (the message, without the program name).
struct HelpRequest {};
struct VersionRequest {};
struct UsageError {
    std::string message;
};
using ParseResult = std::variant<Options, HelpRequest, VersionRequest, UsageError>;

// Parses argv with getopt_long (long options, "--" ends them, options may follow
// the operands). Reentrant: it resets getopt's state itself.
ParseResult ParseCommandLine(int argc, char* argv[]);

std::string HelpText(std::string_view program);

// Dotted-decimal IPv4 only (four decimal parts, no name lookup).
std::optional<in_addr> ParseAddress(std::string_view text);
// A decimal port from 0 to 65535; nothing may follow.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// "a.b.c.d:port".
std::string EndpointText(const sockaddr_in& address);

// Cuts a TCP byte stream into 124-byte frames: bytes are gathered until a whole
// frame is there, however the stream was segmented; what is left when the
// stream ends is handed out as one short block by Finish().
class FrameAssembler {
public:
    // Appends bytes and returns the frames they complete, in order.
    std::vector<std::string> Feed(const void* data, std::size_t size);
    // The incomplete rest (possibly empty), and the assembler is empty again.
    std::string Finish();
    std::size_t Pending() const { return pending_.size(); }

private:
    std::string pending_;
};

// One received block (a datagram, a reassembled frame, or a stream's short
// tail) as one line, without the newline. `connection` is 0 for UDP and the
// connection's number from 1 for TCP; `size` is the block's real length
// (a datagram may be longer than the bytes kept in `block`).
//  Text: FROM OPCODE INDEX COMMAND TEXT, FROM being "a.b.c.d:port" (UDP) or
//        "a.b.c.d:port#n" (TCP connection n), fields in the window's display
//        forms; bytes of TEXT below 0x20, 0x7f and the backslash are escaped
//        as \xHH and \\ so that one frame is always one line.
//  Json: {"from","conn","size","opcode","index","command","text","text_hex"};
//        text is the UTF-8 of the content with invalid bytes as U+FFFD.
//  Hex:  FROM and the received bytes as lowercase hex.
std::string FormatBlock(OutputForm form, const sockaddr_in& from, int connection,
                        std::string_view block, std::size_t size);

} // namespace peer
