#pragma once
// What every part of wirelet-peer shares: its exit statuses and failures, its
// options, and the command line that sets them (CommandLine.cpp, HelpText.cpp;
// the address forms it takes are Address.h's).

#include "net/DataFrame.h"
#include "tools/peer/Address.h"
#include "tools/peer/relay/RelayOptions.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace peer {

enum class Role { UdpSend, UdpListen, TcpConnect, TcpListen, Replay, Relay };

// Exit statuses, also listed by --help. The one place they are defined.
enum ExitStatus : int {
    ExitOk = 0,
    ExitNetwork = 1,       // refused, unreachable, bind or socket failure, unknown host;
                           // a connection reset by the other side, or closed by it
                           // before all its frames were written or --expect was met;
                           // out of memory
    ExitUsage = 2,         // bad option, address, port, file or recording
    ExitTimeout = 3,       // something required did not come within --timeout
    ExitInterrupted = 130, // SIGINT or SIGTERM, whatever the run was doing (128 + SIGINT)
};

// A failure that ends the run: its message goes to stderr (none when empty),
// its status is the exit status. Every failure of the peer ends this way.
struct Failure {
    int status;
    std::string message;
};
[[noreturn]] inline void Fail(int status, std::string message) {
    throw Failure{status, std::move(message)};
}

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): one a run, fields as --help has them
struct Options {
    Role role = Role::UdpSend;
    // Destination (send roles, replay, relay) or local address (listen roles):
    // a dotted IPv4 address or a host name, resolved when the run starts.
    std::string host;
    std::uint16_t port = 0;
    std::string listenHost; // relay: where its clients come
    std::uint16_t listenPort = 0;
    RelaySettings relay;                    // --tcp and --rate are copied into it
    std::optional<std::uint16_t> localPort; // --bind, for the send roles
    int clients = 1;
    long long count = 0; // frames (or rounds of --raw blocks) per connection
    std::string text;
    std::int32_t indexFrom = 0;
    std::uint8_t opCode = wirelet::SentOpCode;
    std::uint8_t command = wirelet::SentCommand;
    double rate = 0; // frames per second; 0: as fast as possible
    std::vector<std::string> rawFiles;
    bool stdinLines = false; // --stdin: one frame per line of standard input
    std::string recording;   // replay: the --json output to send again
    bool replayTcp = false;
    double speed = 1;
    bool asFastAsPossible = false;
    bool json = false;
    bool hex = false;
    bool quiet = false;
    bool stats = false;
    std::optional<long long> expect;
    std::optional<double> timeout; // seconds
    bool stay = false;
    // --rules: answer what arrives as this file's rules say (a scripted
    // device); with --check only read and print them.
    std::string rulesFile;
    bool check = false;
};

// Bounds of the numeric options; beyond them a time would not fit the clock.
inline constexpr double MinRate = 0.001;         // frames per second, unless 0
inline constexpr double MaxRate = 1e9;           // frames per second
inline constexpr double MaxTimeoutSeconds = 1e9; // about 31 years
inline constexpr double MinSpeed = 0.001;
inline constexpr double MaxSpeed = 1e6;

// What the command line asks for: a run, the help text, the version, or a
// usage error (the message, without the program name).
struct HelpRequest {};
struct VersionRequest {};
// --check --rules FILE: the file is read and printed, no role runs.
struct CheckRequest {
    std::string rulesFile;
};
struct UsageError {
    std::string message;
};
using ParseResult = std::variant<Options, HelpRequest, VersionRequest, CheckRequest, UsageError>;

// Parses argv with getopt_long (long options, "--" ends them, options may follow
// the operands). Reentrant: it resets getopt's state itself.
ParseResult ParseCommandLine(int argc, char* argv[]);

std::string HelpText(std::string_view program);

bool IsSendRole(Role role);

} // namespace peer
