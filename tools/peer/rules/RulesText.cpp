// The rules as understood, in words, for --check.

#include "tools/peer/rules/Rules.h"

#include <cstdio>

namespace peer::rules {

namespace {

// A string in double quotes, as TOML would write it: quotes, backslashes and
// control bytes escaped, UTF-8 text kept.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // char may be signed, and then the bytes of UTF-8 text would be negative and pass for
        // control bytes below 0x20. As unsigned, 0xE4 is 228 and is kept.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Only exactly 1 takes the singular, so 0 gives "0 rules".
std::string Plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Only the conditions the rule sets are listed, in a fixed order whatever their order in the file.
// They are joined by commas because a frame must meet them together.
std::string Conditions(const Rule& rule) {
    std::vector<std::string> parts;
    if (rule.state)
        parts.push_back("state " + Quoted(*rule.state));
    if (rule.opCode)
        parts.push_back("opcode " + std::to_string(*rule.opCode));
    if (rule.command)
        parts.push_back("command " + std::to_string(*rule.command));
    if (rule.index) {
        const auto [low, high] = *rule.index;
        // Equal ends came from a single number or a pair such as [5, 5]; both print as "index 5".
        // A wider range prints as "index 5-9".
        parts.push_back(low == high ? "index " + std::to_string(low)
                                    : "index " + std::to_string(low) + "-" + std::to_string(high));
    }
    switch (rule.textTest) {
    case TextTest::None:
        break;
    case TextTest::Equals:
        parts.push_back("text equals " + Quoted(rule.text));
        break;
    case TextTest::Prefix:
        parts.push_back("text starts with " + Quoted(rule.text));
        break;
    case TextTest::Contains:
        parts.push_back("text contains " + Quoted(rule.text));
        break;
    case TextTest::Regex:
        // The capture count shows how many of {1} to {9} this rule's reply may use.
        parts.push_back(
            "text matches regex " + Quoted(rule.text) + " (" +
            Plural(static_cast<std::size_t>(rule.regex.captureCount()), "capture", "captures") +
            ")");
        break;
    }
    // A rule with no condition at all is legal and matches whatever arrives, so it is said
    // outright instead of leaving a blank after "when".
    if (parts.empty())
        return "any frame";
    std::string text;
    // The comma goes in front of each part but the first, which finds text still empty.
    for (const auto& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

// One frame on one line, without a line end, so that both the numbered lists and the timer lines
// can use it.
std::string Frame(const FramePlan& frame) {
    std::string text;
    if (frame.delayMs > 0)
        text += "after " + std::to_string(frame.delayMs) + " ms, ";
    // Raw bytes replace the whole frame, so opcode, command, index and text are not printed beside
    // them.
    if (frame.hex) {
        text += "hex";
        for (const auto byte : *frame.hex) {
            // Exactly a space, two hex digits and the closing zero: 10 gives " 0a".
            char digits[4];
            std::snprintf(digits, sizeof digits, " %02x", byte);
            text += digits;
        }
        return text + " (" + Plural(frame.hex->size(), "byte", "bytes") + ", sent as they are)";
    }
    // Index and text are shown as templates, with their fields unexpanded, since their values
    // exist only once a frame is built.
    return text + "opcode " + std::to_string(frame.opCode) + ", command " +
           std::to_string(frame.command) + ", index " + frame.index.Source() + ", text " +
           Quoted(frame.text.Source());
}

// Frames are numbered from 1 in the order they are held, each with its line in the file.
void Frames(std::string& out, std::string_view what, const std::vector<FramePlan>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out += "  " + std::string(what) + " " + std::to_string(i + 1) + " (line " +
               std::to_string(frames[i].line) + "): " + Frame(frames[i]) + "\n";
    }
}

} // namespace

// The counts and states come first, then the rules, the connect frames and the timers, so the
// output follows this order and not that of the file's tables.
std::string DescribeRules(const RuleSet& rules) {
    std::string out = rules.file + ": " + Plural(rules.rules.size(), "rule", "rules") + ", " +
                      Plural(rules.connect.size(), "connect frame", "connect frames") + ", " +
                      Plural(rules.every.size(), "timer", "timers") + "\n";
    out += "states:";
    for (const auto& state : rules.states)
        out += " " + Quoted(state);
    out += "\n";
    for (const Rule& rule : rules.rules) {
        out += "rule " + std::to_string(rule.number) + " (line " + std::to_string(rule.line) +
               "): when " + Conditions(rule) + "\n";
        if (rule.action == Action::Ignore)
            out += "  ignore: no reply, no further rule\n";
        Frames(out, "reply", rule.reply);
        // An ignore rule has already said that it sends no reply, so the line is kept for rules
        // that merely have none.
        if (rule.reply.empty() && rule.action != Action::Ignore)
            out += "  no reply\n";
        if (rule.next)
            out += "  next state " + Quoted(*rule.next) + "\n";
        if (rule.action == Action::Close)
            out += "  then close the connection\n";
        else if (rule.action == Action::Reset)
            out += "  then reset the connection\n";
    }
    // Tests for the line of [connect], not for its frames, so the heading is printed even when
    // there are none to list under it.
    if (rules.connectLine) {
        out += "connect (line " + std::to_string(*rules.connectLine) + "): on opening\n";
        Frames(out, "send", rules.connect);
    }
    for (const EveryTimer& every : rules.every) {
        out += "every " + std::to_string(every.ms) + " ms (line " + std::to_string(every.line) +
               ")" + (every.state ? ", in state " + Quoted(*every.state) : std::string()) + ": " +
               Frame(every.frame) + "\n";
    }
    return out;
}

} // namespace peer::rules
