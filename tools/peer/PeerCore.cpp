#include "tools/peer/PeerCore.h"

#include "net/DataFrame.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <arpa/inet.h>
#include <getopt.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace peer {

namespace {

enum LongOnly : int {
    OptClients = 256,
    OptCount,
    OptText,
    OptIndexFrom,
    OptRate,
    OptRaw,
    OptJson,
    OptHex,
    OptExpect,
    OptTimeout,
    OptBind,
    OptStay,
    OptHelp,
    OptVersion,
};

const option LongOptions[] = {
    {"clients", required_argument, nullptr, OptClients},
    {"count", required_argument, nullptr, OptCount},
    {"text", required_argument, nullptr, OptText},
    {"index-from", required_argument, nullptr, OptIndexFrom},
    {"rate", required_argument, nullptr, OptRate},
    {"raw", required_argument, nullptr, OptRaw},
    {"json", no_argument, nullptr, OptJson},
    {"hex", no_argument, nullptr, OptHex},
    {"expect", required_argument, nullptr, OptExpect},
    {"timeout", required_argument, nullptr, OptTimeout},
    {"bind", required_argument, nullptr, OptBind},
    {"stay", no_argument, nullptr, OptStay},
    {"help", no_argument, nullptr, OptHelp},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

template <typename Int> std::optional<Int> ParseDecimal(std::string_view text, Int low, Int high) {
    Int value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || value < low || value > high)
        return std::nullopt;
    return value;
}

std::optional<double> ParseSeconds(std::string_view text) {
    double value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

std::optional<Role> ParseRole(std::string_view text) {
    if (text == "udp-send")
        return Role::UdpSend;
    if (text == "udp-listen")
        return Role::UdpListen;
    if (text == "tcp-connect")
        return Role::TcpConnect;
    if (text == "tcp-listen")
        return Role::TcpListen;
    return std::nullopt;
}

bool IsSendRole(Role role) {
    return role == Role::UdpSend || role == Role::TcpConnect;
}

void AppendHex(std::string& out, std::string_view bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    for (unsigned char byte : bytes) {
        out += Digits[byte >> 4];
        out += Digits[byte & 0xF];
    }
}

std::string EscapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char byte : text) {
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

} // namespace

std::optional<in_addr> ParseAddress(std::string_view text) {
    // inet_pton's AF_INET form is exactly four decimal parts, nothing around them.
    const std::string copy(text);
    in_addr address{};
    if (copy.size() != text.size() || ::inet_pton(AF_INET, copy.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
    return ParseDecimal<std::uint16_t>(text, 0, std::numeric_limits<std::uint16_t>::max());
}

std::string EndpointText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

ParseResult ParseCommandLine(int argc, char* argv[]) {
    Options options;
    bool countGiven = false;
    bool jsonGiven = false;
    bool hexGiven = false;

    optind = 0; // glibc: a full re-initialisation of getopt's state
    opterr = 0; // errors are reported by the caller, with our wording
    // Options and operands may mix (GNU permutation); "--" ends the options.
    for (;;) {
        const int c = ::getopt_long(argc, argv, ":h", LongOptions, nullptr);
        if (c == -1)
            break;
        const std::string_view arg = optarg ? optarg : "";
        // The option in error: a short one by its letter, a long one as written.
        const std::string raw = (c == '?' && optopt != 0) ? std::string("-") + char(optopt)
                                                          : std::string(argv[optind - 1]);
        switch (c) {
        case 'h':
        case OptHelp:
            return HelpRequest{};
        case OptVersion:
            return VersionRequest{};
        case OptClients: {
            auto value = ParseDecimal<int>(arg, 1, 1000);
            if (!value)
                return UsageError{"--clients needs a number from 1 to 1000, not '" +
                                  std::string(arg) + "'"};
            options.clients = *value;
            break;
        }
        case OptCount: {
            auto value = ParseDecimal<long long>(arg, 0, std::numeric_limits<long long>::max());
            if (!value)
                return UsageError{"--count needs a number of 0 or more, not '" + std::string(arg) +
                                  "'"};
            options.count = *value;
            countGiven = true;
            break;
        }
        case OptText:
            options.text = std::string(arg);
            break;
        case OptIndexFrom: {
            auto value =
                ParseDecimal<std::int32_t>(arg, 0, std::numeric_limits<std::int32_t>::max());
            if (!value)
                return UsageError{"--index-from needs a number from 0 to 2147483647, not '" +
                                  std::string(arg) + "'"};
            options.indexFrom = *value;
            break;
        }
        case OptRate: {
            auto value = ParseSeconds(arg);
            if (!value)
                return UsageError{"--rate needs frames per second, 0 or more, not '" +
                                  std::string(arg) + "'"};
            options.rate = *value;
            break;
        }
        case OptRaw:
            options.rawFiles.emplace_back(arg);
            break;
        case OptJson:
            options.output = OutputForm::Json;
            jsonGiven = true;
            break;
        case OptHex:
            options.output = OutputForm::Hex;
            hexGiven = true;
            break;
        case OptExpect: {
            auto value = ParseDecimal<long long>(arg, 0, std::numeric_limits<long long>::max());
            if (!value)
                return UsageError{"--expect needs a number of 0 or more, not '" + std::string(arg) +
                                  "'"};
            options.expect = *value;
            break;
        }
        case OptTimeout: {
            auto value = ParseSeconds(arg);
            if (!value || *value == 0)
                return UsageError{"--timeout needs seconds, more than 0, not '" + std::string(arg) +
                                  "'"};
            options.timeout = *value;
            break;
        }
        case OptBind: {
            auto value = ParsePort(arg);
            if (!value)
                return UsageError{"port '" + std::string(arg) + "' is outside 0-65535"};
            options.localPort = *value;
            break;
        }
        case OptStay:
            options.stay = true;
            break;
        case ':':
            return UsageError{std::string("option '") + raw + "' needs a value"};
        default:
            return UsageError{std::string("unknown option '") + raw + "'"};
        }
    }

    if (jsonGiven && hexGiven)
        return UsageError{"--json and --hex exclude each other"};

    std::vector<std::string_view> operands(argv + optind, argv + argc);
    if (operands.empty())
        return UsageError{"missing role (udp-send, udp-listen, tcp-connect or tcp-listen)"};
    const auto role = ParseRole(operands[0]);
    if (!role)
        return UsageError{"unknown role '" + std::string(operands[0]) + "'"};
    options.role = *role;
    operands.erase(operands.begin());

    // Send roles: HOST PORT. Listen roles: [HOST] PORT, HOST defaulting to 0.0.0.0.
    std::string_view host = "0.0.0.0";
    std::string_view port;
    if (IsSendRole(options.role) ? operands.size() != 2 : operands.empty() || operands.size() > 2)
        return UsageError{IsSendRole(options.role) ? "expected HOST PORT after the role"
                                                   : "expected [HOST] PORT after the role"};
    if (operands.size() == 2)
        host = operands[0];
    port = operands.back();

    const auto address = ParseAddress(host);
    if (!address)
        return UsageError{"'" + std::string(host) +
                          "' is not a dotted IPv4 address (a.b.c.d, no names)"};
    const auto portNumber = ParsePort(port);
    if (!portNumber)
        return UsageError{"port '" + std::string(port) + "' is outside 0-65535"};
    if (IsSendRole(options.role) && *portNumber == 0)
        return UsageError{"cannot send to port 0"};
    options.address.sin_family = AF_INET;
    options.address.sin_addr = *address;
    options.address.sin_port = htons(*portNumber);

    if (options.clients != 1 && options.role != Role::TcpConnect)
        return UsageError{"--clients is for tcp-connect only"};
    if (options.localPort && *options.localPort != 0 && options.clients > 1)
        return UsageError{"--bind with a fixed port allows one client only"};
    if (options.localPort && !IsSendRole(options.role))
        return UsageError{"--bind is for udp-send and tcp-connect; a listener binds PORT"};
    if (!countGiven && IsSendRole(options.role))
        options.count = 1;
    return options;
}

std::string HelpText(std::string_view program) {
    std::string p(program);
    return "Usage: " + p + " ROLE [OPTIONS] HOST PORT      (udp-send, tcp-connect)\n" + "       " +
           p + " ROLE [OPTIONS] [HOST] PORT    (udp-listen, tcp-listen)\n" +
           R"(
A peer for Wirelet's 124-byte frame: OpCode (1 byte, sent as 2), Index
(2 bytes, little-endian), Command (1 byte, sent as 3), 120 bytes of text.

Roles:
  udp-send HOST PORT     send frames to HOST:PORT from one UDP socket, then
                         receive on that socket (replies) while --expect asks
  udp-listen [HOST] PORT bind HOST:PORT (default 0.0.0.0) and receive; frames
                         of --count go to the sender of the first datagram
  tcp-connect HOST PORT  connect (--clients at once), send --count frames on
                         each connection, then receive while --expect asks
  tcp-listen [HOST] PORT listen and receive on every accepted connection;
                         frames of --count go to each one as it is accepted
  PORT 0 lets a listener take any free port; the port taken is printed on
  stderr as "listening on HOST:PORT".

Sending:
  --count K        frames per connection (default 1 for the send roles, 0 for
                   the listen roles)
  --text T         the frame's text, its bytes as given, cut after 120 bytes;
                   empty sends "123" as the window does (default empty)
  --index-from I   Index of the first frame, counting up by one per frame
                   sent over all connections; Index is the counter mod 65536
                   (default 0)
  --rate R         frames per second over all connections; 0 = as fast as
                   possible (default 0)
  --raw FILE       send FILE's bytes as one block (one datagram, one TCP
                   write) instead of frames; repeat for several blocks, which
                   go in order, --count rounds (default 1); '-' is stdin;
                   an empty file sends an empty datagram
  --bind PORT      local port of the send roles (default: any)

Receiving (one line per frame on stdout):
  (default)        FROM OPCODE INDEX COMMAND TEXT, the header fields as the
                   window shows them ("%.2d", "%d", "%.2d"); FROM is
                   a.b.c.d:port, with #n for TCP connection n; control bytes
                   and backslash in TEXT are written \xHH and \\
  --json           one JSON object per frame: from, conn, size, opcode,
                   index, command, text (UTF-8, invalid bytes as U+FFFD),
                   text_hex
  --hex            FROM and the received bytes in hex
  A UDP datagram is one frame (longer ones are shown by their first 124
  bytes, size telling the real length). A TCP stream is cut into 124-byte
  frames however it was segmented; a shorter rest when a connection ends is
  shown as one short frame, its missing bytes read as zero.

Ending:
  --expect K       succeed once K frames have arrived (over all connections)
  --stay           send roles: keep receiving after sending until interrupted,
                   --timeout or --expect
  --timeout S      bounds every wait, in seconds (fractions allowed): a
                   connect, an expected frame, a listener's idle time. A wait
                   for something required (a connection, a frame of
                   --expect) that runs out fails; an idle listener or --stay
                   without --expect just ends.
  -h, --help       this text
  --version        the version of the program
  --               ends the options

Without --expect a send role ends when it has sent; a listener runs until
SIGINT/SIGTERM or --timeout. A summary line goes to stderr on exit.

Exit status: 0 success, 1 network failure (refused, unreachable, bind),
2 usage (bad option, address or port), 3 timeout, 4 interrupted before
--expect was met.
)";
}

std::vector<std::string> FrameAssembler::Feed(const void* data, std::size_t size) {
    pending_.append(static_cast<const char*>(data), size);
    std::vector<std::string> frames;
    std::size_t used = 0;
    while (pending_.size() - used >= wirelet::FrameSize) {
        frames.emplace_back(pending_, used, wirelet::FrameSize);
        used += wirelet::FrameSize;
    }
    pending_.erase(0, used);
    return frames;
}

std::string FrameAssembler::Finish() {
    std::string rest;
    rest.swap(pending_);
    return rest;
}

std::string FormatBlock(OutputForm form, const sockaddr_in& from, int connection,
                        std::string_view block, std::size_t size) {
    std::string source = EndpointText(from);
    if (connection > 0)
        source += "#" + std::to_string(connection);

    if (form == OutputForm::Hex) {
        std::string line = source + " ";
        AppendHex(line, block);
        return line;
    }

    const auto frame = wirelet::DataFrame::Decode(
        reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
    const std::string text = frame.Text();
    if (form == OutputForm::Text) {
        return source + " " + wirelet::FormatOpCode(frame.OpCode) + " " +
               wirelet::FormatIndex(frame.Index) + " " + wirelet::FormatCommand(frame.Command) +
               " " + EscapedText(text);
    }

    std::string textHex;
    AppendHex(textHex, text);
    QJsonObject object{
        {"from", QString::fromStdString(EndpointText(from))},
        {"conn", connection},
        {"size", static_cast<qint64>(size)},
        {"opcode", frame.OpCode},
        {"index", frame.Index},
        {"command", frame.Command},
        {"text", QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))},
        {"text_hex", QString::fromStdString(textHex)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace peer
