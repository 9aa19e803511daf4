// The peer's one command-line parser: every role's options and operands, the
// relay's among them, checked against each other.

#include "tools/peer/PeerCore.h"

#include "tools/peer/NumberText.h"

#include <getopt.h>

#include <iterator>
#include <limits>

namespace peer {

namespace {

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
    OptRules,
    OptCheck,
};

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
    {"rules", required_argument, nullptr, OptRules},
    {"check", no_argument, nullptr, OptCheck},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The peer's options and the relay's, as one table for getopt_long.
const option* AllLongOptions() {
    static const std::vector<option> all = [] {
        std::vector<option> merged(std::begin(LongOptions), std::end(LongOptions) - 1);
        const auto& relay = RelayLongOptions();
        merged.insert(merged.end(), relay.begin(), relay.end());
        merged.push_back({nullptr, 0, nullptr, 0});
        return merged;
    }();
    return all.data();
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
    if (text == "replay")
        return Role::Replay;
    if (text == "relay")
        return Role::Relay;
    return std::nullopt;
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
        if (auto error = HostError(h))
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

bool IsSendRole(Role role) {
    return role == Role::UdpSend || role == Role::TcpConnect || role == Role::Replay;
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
        case OptRules:
            if (arg.empty())
                return UsageError{"--rules needs a file"};
            options.rulesFile = std::string(arg);
            break;
        case OptCheck:
            options.check = true;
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
    // --check reads the file and nothing else: a role and its operands, when
    // given, are what the file will be used with, and are not needed.
    if (options.check) {
        if (options.rulesFile.empty())
            return UsageError{"--check needs --rules FILE"};
        return CheckRequest{options.rulesFile};
    }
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
    if (auto error = HostError(host))
        return UsageError{*error};
    const auto portNumber = ParsePort(port);
    if (!portNumber)
        return UsageError{PortError(port)};
    if (IsSendRole(options.role) && *portNumber == 0)
        return UsageError{"cannot send to port 0"};
    options.host = std::string(host);
    options.port = *portNumber;

    if (!options.rulesFile.empty()) {
        if (replay)
            return UsageError{"--rules is for udp-send, udp-listen, tcp-connect and tcp-listen"};
        if (options.stdinLines || !options.rawFiles.empty())
            return UsageError{"--rules answers frames: --stdin and --raw do not apply"};
        // A device answers until it is stopped, --timeout finds it idle or
        // --expect is met: it sends no frames of its own unless --count asks.
        countGiven = true;
        if (IsSendRole(options.role) && !options.expect)
            options.stay = true;
    }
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

} // namespace peer
