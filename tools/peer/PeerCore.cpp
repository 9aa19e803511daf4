#include "tools/peer/PeerCore.h"

#include "tools/peer/NumberText.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace peer {

namespace {

// Values start at 256, above any character getopt_long returns for a short option. The switch in
// ParseCommandLine matches these before it compares with RelayOptionBase, so a number added here
// must not reach into the relay's range, or that relay option would land in the wrong case.
enum LongOnly : int {
    OptClients = 256,
    OptCount,
    OptText,
    OptIndexFrom,
    OptOpCode,
    OptCommand,
    OptRate,
    OptRaw,
    OptStdin,
    OptTcp,
    OptSpeed,
    OptAsFastAsPossible,
    OptJson,
    OptHex,
    OptExpect,
    OptTimeout,
    OptBind,
    OptStay,
    OptStats,
    OptVersion,
};

// With a null flag pointer, getopt_long returns the fourth field. "quiet" and "help" return their
// short letters, so one case serves both spellings.
const option LongOptions[] = {
    {"clients", required_argument, nullptr, OptClients},
    {"count", required_argument, nullptr, OptCount},
    {"text", required_argument, nullptr, OptText},
    {"index-from", required_argument, nullptr, OptIndexFrom},
    {"opcode", required_argument, nullptr, OptOpCode},
    {"command", required_argument, nullptr, OptCommand},
    {"rate", required_argument, nullptr, OptRate},
    {"raw", required_argument, nullptr, OptRaw},
    {"stdin", no_argument, nullptr, OptStdin},
    {"tcp", no_argument, nullptr, OptTcp},
    {"speed", required_argument, nullptr, OptSpeed},
    {"as-fast-as-possible", no_argument, nullptr, OptAsFastAsPossible},
    {"json", no_argument, nullptr, OptJson},
    {"hex", no_argument, nullptr, OptHex},
    {"expect", required_argument, nullptr, OptExpect},
    {"timeout", required_argument, nullptr, OptTimeout},
    {"bind", required_argument, nullptr, OptBind},
    {"stay", no_argument, nullptr, OptStay},
    {"stats", no_argument, nullptr, OptStats},
    {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, OptVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The peer's options and the relay's, as one table for getopt_long.
const option* AllLongOptions() {
    // Built on the first call and never changed afterwards, so the pointer handed to getopt_long
    // stays valid for the rest of the program.
    static const std::vector<option> all = [] {
        // The closing zero entry is left off here because getopt_long stops at the first one and
        // would not find the relay's options behind it; a new one is added after both tables are
        // merged.
        std::vector<option> merged(std::begin(LongOptions), std::end(LongOptions) - 1);
        const auto& relay = RelayLongOptions();
        merged.insert(merged.end(), relay.begin(), relay.end());
        merged.push_back({nullptr, 0, nullptr, 0});
        return merged;
    }();
    return all.data();
}

// The whole word has to match, in lower case; unlike long options, a role cannot be abbreviated.
std::optional<Role> ParseRole(std::string_view text) {
    if (text == "udp-send")
        return Role::UdpSend;
    if (text == "udp-listen")
        return Role::UdpListen;
    if (text == "tcp-connect")
        return Role::TcpConnect;
    if (text == "tcp-listen")
        return Role::TcpListen;
    if (text == "replay")
        return Role::Replay;
    if (text == "relay")
        return Role::Relay;
    return std::nullopt;
}

// A host operand: a dotted address or a host name. Numbers in the other forms
// the resolver would take ("127.1", "0x7f.1") are refused: a typo there should
// not reach some other address.
std::optional<std::string> CheckHost(std::string_view host) {
    // An empty result means the host is accepted, and a string is the message to show. No name is
    // looked up here, so a well-formed name that does not exist passes.
    if (ParseAddress(host))
        return std::nullopt;
    const std::string copy(host);
    // inet_aton's forms: one to four parts, decimal, octal or hex (and it
    // ignores what follows a space, hence the check of every character).
    const bool numberLike = std::all_of(host.begin(), host.end(), [](char c) {
        // Hex digits count as number-like, so "cafe" gets through this test too; inet_aton then
        // refuses it for want of "0x", and it remains a possible host name.
        return c == '.' || c == 'x' || c == 'X' || std::isxdigit(static_cast<unsigned char>(c));
    });
    in_addr ignored{};
    const bool numeric =
        numberLike && copy.size() == host.size() && ::inet_aton(copy.c_str(), &ignored) != 0;
    // The numeric test has to come with the name test: "0x7f.1" has letters and valid labels, so
    // IsHostName alone would accept it.
    if (!numeric && IsHostName(host))
        return std::nullopt;
    if (numeric || std::all_of(host.begin(), host.end(), [](char c) {
            return c == '.' || std::isdigit(static_cast<unsigned char>(c));
        }))
        return "'" + copy + "' is not a dotted IPv4 address (a.b.c.d)";
    return "'" + copy + "' is neither a dotted IPv4 address nor a host name";
}

// Why `text` is no port: not a number at all, or one beyond a port's range.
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

// relay [LISTEN_HOST] LISTEN_PORT HOST PORT, and the options that fit it.
ParseResult RelayCommandLine(Options options, const std::vector<std::string_view>& operands,
                             bool framesGiven) {
    if (operands.size() != 3 && operands.size() != 4)
        return UsageError{"expected [LISTEN_HOST] LISTEN_PORT HOST PORT after relay"};
    const std::string_view listenHost = operands.size() == 4 ? operands[0] : "0.0.0.0";
    const std::string_view listenPort = operands[operands.size() - 3];
    const std::string_view host = operands[operands.size() - 2];
    const std::string_view port = operands.back();
    for (std::string_view h : {listenHost, host}) {
        if (auto error = CheckHost(h))
            return UsageError{*error};
    }
    for (std::string_view p : {listenPort, port}) {
        if (!ParsePort(p))
            return UsageError{PortError(p)};
    }
    options.listenHost = std::string(listenHost);
    options.listenPort = *ParsePort(listenPort);
    options.host = std::string(host);
    options.port = *ParsePort(port);
    if (options.port == 0)
        return UsageError{"cannot send to port 0"};
    if (framesGiven || !options.rawFiles.empty() || options.stdinLines || options.localPort ||
        options.clients != 1 || options.asFastAsPossible || options.hex || options.expect ||
        options.stay)
        return UsageError{"relay forwards what comes: only --tcp, --rate, the impairments, "
                          "--json, --stats, --quiet and --timeout apply"};
    RelaySettings& relay = options.relay;
    relay.tcp = options.replayTcp;
    relay.impair.rate = options.rate;
    if (!relay.tcp && (relay.split || relay.resetAfter || relay.midFrame))
        return UsageError{"--split, --reset-after and --mid-frame need --tcp"};
    if (relay.midFrame && !relay.resetAfter)
        return UsageError{"--mid-frame needs --reset-after"};
    return options;
}

} // namespace

// A relay does not count as a send role, though it sends onward; ParseCommandLine has handed it
// over before it asks this.
bool IsSendRole(Role role) {
    return role == Role::UdpSend || role == Role::TcpConnect || role == Role::Replay;
}

std::optional<in_addr> ParseAddress(std::string_view text) {
    // inet_pton's AF_INET form is exactly four decimal parts, nothing around them.
    const std::string copy(text);
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    in_addr address{};
    if (copy.size() != text.size() || ::inet_pton(AF_INET, copy.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

// Tests the form of a name: labels of 1 to 63 letters, digits and hyphens, with no hyphen at
// either end. At least one letter is required somewhere, which keeps "10.0.0" from passing as a
// name while "host1.example" does.
bool IsHostName(std::string_view text) {
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1); // the root's dot
    // The limit of 253 is applied after the root's dot is gone, so a name may have 254 characters
    // with it. A lone "." is empty by now and is refused.
    if (text.empty() || text.size() > 253)
        return false;
    bool letter = false;
    std::size_t labelStart = 0;
    // The index runs one past the end so that the last label is checked by the same branch as
    // those before a dot. The end test has to stay first in the condition, as text[i] must not be
    // read there.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            const std::size_t length = i - labelStart;
            // The empty label is tested first, which keeps text[i - 1] from being read at i = 0.
            // In "a..b" the second dot finds labelStart 2 and i 2, a length of 0, and the name is
            // refused.
            if (length == 0 || length > 63 || text[labelStart] == '-' || text[i - 1] == '-')
                return false;
            labelStart = i + 1;
            continue;
        }
        // The character functions are undefined for negative values, which a plain char above 0x7F
        // can have.
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalpha(c))
            letter = true;
        else if (!std::isdigit(c) && c != '-')
            return false;
    }
    return letter;
}

// "65536" does not wrap to 0: from_chars reports it as out of range for 16 bits. Port 0 is
// accepted here, and the callers decide where it makes sense.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
    return ParseDecimal<std::uint16_t>(text, 0, std::numeric_limits<std::uint16_t>::max());
}

std::string EndpointText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    // The port is held in network byte order and has to be swapped before it is printed.
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

ParseResult ParseCommandLine(int argc, char* argv[]) {
    Options options;
    bool countGiven = false;
    bool textGiven = false;
    bool framesShaped = false; // --index-from, --opcode or --command
    bool rateGiven = false;
    bool speedGiven = false;

    optind = 0; // glibc: a full re-initialisation of getopt's state
    opterr = 0; // errors are reported by the caller, with our wording
    // Options and operands may mix (GNU permutation); "--" ends the options.
    for (;;) {
        const int c = ::getopt_long(argc, argv, ":hq", AllLongOptions(), nullptr);
        if (c == -1)
            break;
        const std::string_view arg = optarg ? optarg : "";
        const std::string quoted = "'" + std::string(arg) + "'";
        // The option in error: a short one by its letter, a long one as written.
        const std::string raw = (c == '?' && optopt != 0) ? std::string("-") + char(optopt)
                                                          : std::string(argv[optind - 1]);
        switch (c) {
        case 'h':
            return HelpRequest{};
        case OptVersion:
            return VersionRequest{};
        case 'q':
            options.quiet = true;
            break;
        case OptClients: {
            auto value = ParseDecimal<int>(arg, 1, 1000);
            if (!value)
                return UsageError{"--clients needs a number from 1 to 1000, not " + quoted};
            options.clients = *value;
            break;
        }
        case OptCount: {
            auto value = ParseDecimal<long long>(arg, 0, std::numeric_limits<long long>::max());
            if (!value)
                return UsageError{"--count needs a number of 0 or more, not " + quoted};
            options.count = *value;
            countGiven = true;
            break;
        }
        case OptText:
            options.text = std::string(arg);
            textGiven = true;
            break;
        case OptIndexFrom: {
            auto value =
                ParseDecimal<std::int32_t>(arg, 0, std::numeric_limits<std::int32_t>::max());
            if (!value)
                return UsageError{"--index-from needs a number from 0 to 2147483647, not " +
                                  quoted};
            options.indexFrom = *value;
            framesShaped = true;
            break;
        }
        case OptOpCode:
        case OptCommand: {
            auto value = ParseDecimal<std::uint8_t>(arg, 0, 255);
            const char* name = c == OptOpCode ? "--opcode" : "--command";
            if (!value)
                return UsageError{std::string(name) + " needs a number from 0 to 255, not " +
                                  quoted};
            (c == OptOpCode ? options.opCode : options.command) = *value;
            framesShaped = true;
            break;
        }
        case OptRate: {
            auto value = ParseReal(arg, 0, MaxRate);
            if (!value || (*value != 0 && *value < MinRate))
                return UsageError{"--rate needs frames per second, 0 (as fast as possible) or "
                                  "from 0.001 to 1e9, not " +
                                  quoted};
            options.rate = *value;
            rateGiven = true;
            break;
        }
        case OptRaw:
            options.rawFiles.emplace_back(arg);
            break;
        case OptStdin:
            options.stdinLines = true;
            break;
        case OptTcp:
            options.replayTcp = true;
            break;
        case OptSpeed: {
            auto value = ParseReal(arg, MinSpeed, MaxSpeed);
            if (!value)
                return UsageError{"--speed needs a factor from 0.001 to 1e6, not " + quoted};
            options.speed = *value;
            speedGiven = true;
            break;
        }
        case OptAsFastAsPossible:
            options.asFastAsPossible = true;
            break;
        case OptJson:
            options.json = true;
            break;
        case OptHex:
            options.hex = true;
            break;
        case OptExpect: {
            auto value = ParseDecimal<long long>(arg, 0, std::numeric_limits<long long>::max());
            if (!value)
                return UsageError{"--expect needs a number of 0 or more, not " + quoted};
            options.expect = *value;
            break;
        }
        case OptTimeout: {
            auto value = ParseReal(arg, 0, MaxTimeoutSeconds);
            if (!value || *value == 0)
                return UsageError{"--timeout needs seconds, more than 0 and at most 1e9, not " +
                                  quoted};
            options.timeout = *value;
            break;
        }
        case OptBind: {
            auto value = ParsePort(arg);
            if (!value)
                return UsageError{PortError(arg)};
            options.localPort = *value;
            break;
        }
        case OptStay:
            options.stay = true;
            break;
        case OptStats:
            options.stats = true;
            break;
        case ':':
            return UsageError{std::string("option '") + raw + "' needs a value"};
        default:
            if (c >= RelayOptionBase) {
                if (auto error = ParseRelayOption(c, arg, options.relay))
                    return UsageError{*error};
                break;
            }
            return UsageError{std::string("unknown option '") + raw + "'"};
        }
    }

    std::vector<std::string_view> operands(argv + optind, argv + argc);
    if (operands.empty())
        return UsageError{
            "missing role (udp-send, udp-listen, tcp-connect, tcp-listen, replay or relay)"};
    const auto role = ParseRole(operands[0]);
    if (!role)
        return UsageError{"unknown role '" + std::string(operands[0]) + "'"};
    options.role = *role;
    operands.erase(operands.begin());
    if (options.role == Role::Relay)
        return RelayCommandLine(std::move(options), operands,
                                countGiven || textGiven || framesShaped || speedGiven);
    if (AnyRelayOption(options.relay))
        return UsageError{"--direction, --drop, --dup, --reorder, --reorder-depth, --delay, "
                          "--jitter, --corrupt, --corrupt-field, --split, --reset-after, "
                          "--mid-frame, --seed, --max-held and --log-all are for relay only"};

    // Send roles: HOST PORT. Listen roles: [HOST] PORT, HOST defaulting to
    // 0.0.0.0. Replay: FILE HOST PORT.
    const bool replay = options.role == Role::Replay;
    if (replay) {
        if (operands.size() != 3)
            return UsageError{"expected FILE HOST PORT after replay"};
        options.recording = std::string(operands[0]);
        operands.erase(operands.begin());
    } else if (IsSendRole(options.role) ? operands.size() != 2
                                        : operands.empty() || operands.size() > 2) {
        return UsageError{IsSendRole(options.role) ? "expected HOST PORT after the role"
                                                   : "expected [HOST] PORT after the role"};
    }
    const std::string_view host = operands.size() == 2 ? operands[0] : "0.0.0.0";
    const std::string_view port = operands.back();
    if (auto error = CheckHost(host))
        return UsageError{*error};
    const auto portNumber = ParsePort(port);
    if (!portNumber)
        return UsageError{PortError(port)};
    if (IsSendRole(options.role) && *portNumber == 0)
        return UsageError{"cannot send to port 0"};
    options.host = std::string(host);
    options.port = *portNumber;

    if (options.clients != 1 && options.role != Role::TcpConnect)
        return UsageError{"--clients is for tcp-connect only"};
    if (options.localPort && *options.localPort != 0 && options.clients > 1)
        return UsageError{"--bind with a fixed port allows one client only"};
    if (options.localPort && !IsSendRole(options.role))
        return UsageError{"--bind is for udp-send, tcp-connect and replay; a listener binds PORT"};
    if (replay) {
        if (countGiven || textGiven || framesShaped || rateGiven || !options.rawFiles.empty() ||
            options.stdinLines)
            return UsageError{"replay sends the recorded bytes: --count, --text, --index-from, "
                              "--opcode, --command, --rate, --raw and --stdin do not apply"};
        if (options.asFastAsPossible && speedGiven)
            return UsageError{"--speed and --as-fast-as-possible exclude each other"};
    } else if (options.replayTcp || speedGiven || options.asFastAsPossible) {
        return UsageError{options.replayTcp
                              ? "--tcp is for replay and relay"
                              : "--speed and --as-fast-as-possible are for replay only"};
    }
    if (options.stdinLines) {
        if (!IsSendRole(options.role))
            return UsageError{"--stdin is for udp-send and tcp-connect"};
        if (countGiven || textGiven || !options.rawFiles.empty())
            return UsageError{
                "--stdin sends one frame per line: --count, --text and --raw do not apply"};
    }
    if (!options.rawFiles.empty() && (textGiven || framesShaped))
        return UsageError{"--raw sends its blocks as they are: --text, --index-from, --opcode "
                          "and --command do not apply"};
    if (!countGiven && IsSendRole(options.role))
        options.count = 1;
    // Blocks per connection: --count rounds of every --raw block.
    long long blocks = 0;
    if (__builtin_mul_overflow(options.count, static_cast<long long>(options.rawFiles.size()),
                               &blocks))
        return UsageError{"--count " + std::to_string(options.count) + " rounds of " +
                          std::to_string(options.rawFiles.size()) +
                          " --raw blocks are more than 9223372036854775807 blocks"};
    return options;
}

std::string HelpText(std::string_view program) {
    const std::string p(program);
    return "Usage: " + p + " udp-send|tcp-connect [OPTIONS] HOST PORT\n" + "       " + p +
           " udp-listen|tcp-listen [OPTIONS] [HOST] PORT\n" + "       " + p +
           " replay [OPTIONS] FILE HOST PORT\n" + "       " + p +
           " relay [OPTIONS] [LISTEN_HOST] LISTEN_PORT HOST PORT\n" +
           R"(
Talks Wirelet's 124-byte frame: OpCode (1 byte, sent as 2), Index (2 bytes,
little-endian), Command (1 byte, sent as 3) and 120 bytes of text.

Roles:
  udp-send HOST PORT     send from a UDP socket to HOST:PORT, take the replies
  udp-listen [HOST] PORT receive; --count frames go to the first sender
  tcp-connect HOST PORT  connect (--clients), send on each connection, receive
  tcp-listen [HOST] PORT accept, receive; --count frames go to each client
  replay FILE HOST PORT  send a --json recording again, byte for byte, as timed
  relay [LISTEN_HOST] LISTEN_PORT HOST PORT
                         forward each client's frames to HOST:PORT and the
                         replies back, impaired as the relay options ask
HOST: a dotted IPv4 address or a host name (for a listener 0.0.0.0 if left
out). A listener tells its address on stderr as "listening on", with -q too:
on PORT 0 it takes a free port.

Options:
  --count K              frames per connection (default 1; listeners 0)
  --clients N            tcp-connect: connections at once, 1-1000 (default 1)
  --text T               frame text, cut after 120 bytes; empty sends "123"
  --index-from I         Index of the first frame, +1 per frame (default 0)
  --opcode N             OpCode of the frames sent, 0-255 (default 2)
  --command N            Command of the frames sent, 0-255 (default 3)
  --rate R               frames/s in all, 0.001-1e9; 0: at once (default 0)
  --raw FILE             send FILE's bytes as a block (repeatable; '-': stdin)
  --stdin                udp-send, tcp-connect: a frame per line of stdin
  --bind PORT            local port of the send roles and replay (default any)
  --tcp                  replay or relay over TCP instead of UDP
  --speed X              replay X times as fast, 0.001-1e6 (default 1)
  --as-fast-as-possible  replay without the recorded pauses
  --json                 print one JSON object per frame received (a recording)
  --hex                  print each frame's bytes after its line, as xxd does
  --expect K             succeed once K frames arrived (over all connections)
  --stay                 send roles: go on receiving when all is sent
  --timeout S            bound every wait, in seconds (above 0, at most 1e9)
  --stats                report frames, rates, Index repeats, gaps; SIGUSR1 too
  -q, --quiet            print only errors and what --json, --hex, --stats ask
  --version              print the version and exit
  -h, --help             print this help and exit
  --                     end the options

A frame's line: FROM OPCODE INDEX COMMAND TEXT, as the window shows them; FROM
is a.b.c.d:port (#n: TCP connection n); in TEXT control bytes are \xHH and a
backslash \\. A TCP stream is cut into 124-byte frames, a short rest at its
end being one too. In a locale that is not UTF-8 the output is ASCII only:
TEXT shows each byte from 0x80 up as \xHH, --json each such character \uXXXX.
--json keys (a stable schema; new keys may come): from, conn, size, opcode,
index, command, text, text_hex, bytes_hex (every byte), time (ISO 8601, UTC, to
the microsecond), elapsed (seconds since the start). replay sends each
bytes_hex as one datagram (one write with --tcp), spaced as elapsed says.
Relay options:
  --direction D          impair up (client to HOST), down or both (default)
  --drop P               drop each frame with probability P, 0-1
  --corrupt P            flip one random bit of a frame, with probability P
  --corrupt-field F      flip it in the opcode, index, command or text
  --dup P                send a frame twice, with probability P
  --reorder P            hold a frame back behind the next --reorder-depth
  --reorder-depth N      frames a held one waits for, 1-10000 (default 1)
  --delay MS             delay each frame MS milliseconds, 0-3600000
  --jitter MS            vary each delay uniformly within +-MS, never below 0
  --split                TCP: write each frame in 2-8 pieces, 20 ms apart
  --reset-after N        TCP: reset a connection after N frames
  --mid-frame            with --reset-after: a part of the next frame first
  --seed N               seed of every decision (default: random, told)
  --max-held N           frames held at once, 1-1e7 (default 100000)
  --log-all              with --json, record every frame that goes out too

relay listens on LISTEN_HOST:LISTEN_PORT (0.0.0.0 if left out): UDP from one
socket per client, forgotten after 60 s of quiet; --tcp connects onward for
each client. A datagram of any size is one frame; a TCP stream is cut into
124-byte frames, a shorter rest going after 1 s of quiet or at the end. The
impairments apply in that order, each to a frame with its own probability;
--rate R shapes each direction to R frames/s; past --max-held the oldest go at
once. A held frame goes after 1 s at the latest. The same --seed and input
give the same impairments. --json prints each impairment applied, one object a
line: impairment, dir, flow, seq, index, size, elapsed and its own keys; and
the link's events: event (open, close, reset, error, new, forgotten), flow,
side. A reorder is judged as frames go out, behind the one gone before it.
--stats and SIGUSR1 print per direction frames in, out, dropped, duplicated,
reordered, delayed, corrupted, split and sent early; --timeout ends an idle
relay. A destination that refuses resets that client's connection (TCP).
--timeout bounds a connect, a stalled send and the wait for --expect, each then
failing; an idle listener, or --stay without --expect, just ends.
--raw and replay read a regular file or a pipe; a recording is checked whole
before anything is sent. Over TCP a --raw file goes in pieces of 64 KiB.

Exit status: 0 success, 1 network failure (refused, unreachable, bind, unknown
host; a connection reset, or closed before all its frames were written or
--expect met) or out of memory, 2 usage (bad option, address, port, file or
recording), 3 timeout, 130 interrupted (SIGINT or SIGTERM).
)";
}

} // namespace peer
