// The rules file's rules, frames and [[every]] timers, each checked as it is read.

#include "tools/peer/rules/RulesLoader.h"

#include "net/DataFrame.h"

#include <algorithm>
#include <cctype>

namespace peer::rules::load {

// A single number and a pair end up in the same form, an inclusive low-high range. Each early
// return leaves rule.index as it was, so the rule never holds half a range.
void Loader::ReadIndexCondition(const toml::node& node, Rule& rule) {
    if (node.is_integer()) {
        if (const auto index = Integer(node, "index", 0, 65535)) {
            const auto value = static_cast<std::uint16_t>(*index);
            // A lone number becomes a range whose two ends are equal: index = 7 is stored as {7,
            // 7}, which Conditions prints as one number again.
            rule.index = {value, value};
        }
        return;
    }
    const auto* range = node.as_array();
    if (range == nullptr || range->size() != 2) {
        Error(node, "index must be an integer 0-65535 or [low, high]");
        return;
    }
    // Both ends are read before either is tested, so a bad low does not keep the high from being
    // looked at.
    const auto low = Integer(*range->get(0), "index", 0, 65535);
    const auto high = Integer(*range->get(1), "index", 0, 65535);
    if (!low || !high)
        return;
    // Equal ends pass, since [5, 5] still matches one index. [9, 5] is refused here because no
    // index could lie in it.
    if (*low > *high) {
        Error(node, "index range [" + std::to_string(*low) + ", " + std::to_string(*high) +
                        "] is empty: its low is above its high");
        return;
    }
    // The casts lose nothing: both values came through Integer with the bounds 0 and 65535.
    rule.index = {static_cast<std::uint16_t>(*low), static_cast<std::uint16_t>(*high)};
}

// Must run before the reply is read: ReadRule takes the number of capture groups from the textTest
// and regex set here.
void Loader::ReadTextCondition(const Keys& keys, Rule& rule) {
    static constexpr std::pair<std::string_view, TextTest> tests[] = {
        {"text", TextTest::Equals},
        {"prefix", TextTest::Prefix},
        {"contains", TextTest::Contains},
        {"regex", TextTest::Regex},
    };
    // The first in the file is the rule's; each later one is the error.
    std::vector<std::pair<toml::source_position, std::pair<std::string_view, TextTest>>> given;
    // Collects the tests present in the order of the array above, which says nothing about the
    // file; the sort below puts them in file order.
    for (const auto& test : tests) {
        if (keys.Get(test.first) != nullptr)
            given.emplace_back(keys.places.find(test.first)->second, test);
    }
    if (given.empty())
        return;
    std::sort(given.begin(), given.end(), [](auto& a, auto& b) {
        return std::tie(a.first.line, a.first.column) < std::tie(b.first.line, b.first.column);
    });
    for (std::size_t i = 1; i < given.size(); ++i) {
        Error(given[i].first, "a rule takes one of text, prefix, contains, regex: this one has " +
                                  std::string(given[0].second.first) + " and " +
                                  std::string(given[i].second.first));
    }
    const auto [key, test] = given[0].second;
    const toml::node& node = *keys.Get(key);
    auto value = String(node, key);
    if (!value)
        return;
    // An invalid pattern is reported with Qt's message and offset, and the rule's test is left
    // unset.
    if (test == TextTest::Regex) {
        QRegularExpression regex(QString::fromStdString(*value));
        if (!regex.isValid()) {
            Error(node, "bad regex: " + regex.errorString().toStdString() + " at offset " +
                            std::to_string(regex.patternErrorOffset()));
            return;
        }
        // Compiled once now rather than on the first frame.
        regex.optimize();
        // The length is in bytes, not characters, so UTF-8 text reaches the limit sooner. A regex
        // is exempt because its pattern may well be longer than the text it matches.
        rule.regex = std::move(regex);
    } else if (value->size() > wirelet::ContentSize || value->find('\0') != std::string::npos) {
        Error(node, std::string(key) +
                        " can never match: a frame's text is at most 120 bytes, up to its "
                        "first zero byte");
        return;
    }
    // Set last, once the value has passed its checks, so textTest never names a test without its
    // value. For a regex, text keeps the pattern as written, which Conditions prints.
    rule.textTest = test;
    rule.text = std::move(*value);
}

// Gives no plan only when the node is not a table. Other problems are recorded and the frame still
// comes back with defaults in the bad places, so one pass can report several mistakes in the same
// frame.
std::optional<FramePlan> Loader::ReadFrame(const toml::node& node, TemplateScope scope,
                                           int captures, bool withDelay) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        Error(node, "a frame must be a table: { text = \"...\" } or { hex = \"...\" }");
        return std::nullopt;
    }
    // The two key lists differ only in delay_ms: a timer's frame has its period instead, so the
    // key is unknown there.
    const Keys keys = withDelay ? Read(*table, "a reply frame",
                                       {"opcode", "command", "index", "text", "hex", "delay_ms"})
                                : Read(*table, "an [[every]] frame",
                                       {"opcode", "command", "index", "text", "hex"});
    FramePlan frame;
    frame.line = static_cast<int>(table->source().begin.line);
    // The index when none is given, or when the given one is refused below. {index} is valid in
    // both scopes, so this call cannot throw although it stands outside the try blocks.
    frame.index = Template::ParseIndex("{index}", scope, captures);
    if (const auto* hex = keys.Get("hex")) {
        // One error for each field that clashes with hex, placed at that field rather than at hex.
        for (const std::string_view field : {"opcode", "command", "index", "text"}) {
            if (keys.Get(field) != nullptr)
                Error(keys.places.find(field)->second,
                      "a hex frame is sent as it is: " + std::string(field) +
                          " cannot go with hex");
        }
        if (const auto digits = String(*hex, "hex")) {
            std::vector<std::uint8_t> bytes;
            std::string pending;
            bool bad = false;
            // Digits gather in pending until there are two, then become one byte: "0a:ff" gives
            // 0x0a and 0xff. In "0 a" the space finds "0" still pending, which marks the string
            // bad.
            for (const char c : *digits) {
                if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') {
                    // Between bytes only, never inside one.
                    bad = bad || !pending.empty();
                    continue;
                }
                if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
                    bad = true;
                    break;
                }
                pending += c;
                if (pending.size() == 2) {
                    bytes.push_back(static_cast<std::uint8_t>(std::stoi(pending, nullptr, 16)));
                    pending.clear();
                }
            }
            // A digit left over, as the "c" of "abc", is an error too. The size is judged only
            // when the digits are well formed, so a string gets one message, not two.
            if (bad || !pending.empty())
                Error(*hex, "hex must be pairs of hex digits (spaces and ':' between bytes)");
            else if (bytes.empty() || bytes.size() > MaxHexBytes)
                Error(*hex, "hex holds " + std::to_string(bytes.size()) + " bytes: a frame is 1-" +
                                std::to_string(MaxHexBytes));
            else
                frame.hex = std::move(bytes);
        }
    }
    // value_or supplies a number when Integer gives none, so the rest of the frame is still read.
    if (const auto* opCode = keys.Get("opcode"))
        frame.opCode = static_cast<std::uint8_t>(
            Integer(*opCode, "opcode", 0, 255).value_or(wirelet::SentOpCode));
    if (const auto* command = keys.Get("command"))
        frame.command = static_cast<std::uint8_t>(
            Integer(*command, "command", 0, 255).value_or(wirelet::SentCommand));
    // Index and text have a try block each, so a refused index does not stop the text from being
    // parsed and reported as well.
    try {
        if (const auto* index = keys.Get("index")) {
            // A TOML integer is a fixed index; a string goes through ParseIndex, so index = 7 and
            // index = "{index+1}" are both accepted.
            if (index->is_integer()) {
                if (const auto fixed = Integer(*index, "index", 0, 65535))
                    frame.index = Template::Fixed(static_cast<std::uint16_t>(*fixed));
            } else if (const auto source = String(*index, "index")) {
                frame.index = Template::ParseIndex(*source, scope, captures);
            }
        }
    } catch (const TemplateError& error) {
        Error(*keys.Get("index"), error.what());
    }
    try {
        if (const auto* text = keys.Get("text")) {
            if (const auto source = String(*text, "text"))
                frame.text = Template::Parse(*source, scope, captures);
        }
    } catch (const TemplateError& error) {
        Error(*keys.Get("text"), error.what());
    }
    if (const auto* delay = keys.Get("delay_ms"))
        frame.delayMs = Integer(*delay, "delay_ms", 0, MaxMilliseconds).value_or(0);
    return frame;
}

// Frames keep their order in the array. An element that is not a table is left out and the ones
// after it are still read.
std::vector<FramePlan> Loader::ReadReply(const toml::node& node, TemplateScope scope,
                                         int captures) {
    std::vector<FramePlan> frames;
    const auto* array = node.as_array();
    if (array == nullptr) {
        Error(node, "reply must be an array of frames: [{ text = \"...\" }, ...]");
        return frames;
    }
    for (const auto& element : *array) {
        if (auto frame = ReadFrame(element, scope, captures, true))
            frames.push_back(std::move(*frame));
    }
    return frames;
}

// The order of the steps matters: the text condition comes before the reply, which needs its
// capture count, and the action before the reply, which is checked against "ignore".
void Loader::ReadRule(const toml::table& table, Rule& rule) {
    const Keys keys = Read(table, "[[rule]]",
                           {"opcode", "command", "index", "text", "prefix", "contains", "regex",
                            "state", "reply", "next", "action"});
    if (const auto* opCode = keys.Get("opcode")) {
        if (const auto value = Integer(*opCode, "opcode", 0, 255))
            rule.opCode = static_cast<std::uint8_t>(*value);
    }
    if (const auto* command = keys.Get("command")) {
        if (const auto value = Integer(*command, "command", 0, 255))
            rule.command = static_cast<std::uint8_t>(*value);
    }
    if (const auto* index = keys.Get("index"))
        ReadIndexCondition(*index, rule);
    ReadTextCondition(keys, rule);
    if (const auto* state = keys.Get("state"))
        rule.state = StateName(*state, "state");
    const toml::node* action = keys.Get("action");
    if (action != nullptr) {
        if (const auto name = String(*action, "action")) {
            if (*name == "close")
                rule.action = Action::Close;
            else if (*name == "reset")
                rule.action = Action::Reset;
            else if (*name == "ignore")
                rule.action = Action::Ignore;
            else
                Error(*action,
                      "action \"" + *name + "\" is none of \"close\", \"reset\", \"ignore\"");
        }
    }
    if (const auto* reply = keys.Get("reply")) {
        // textTest becomes Regex only after the pattern has proved valid, so captureCount is asked
        // of a valid regex. With the other tests the count is 0 and {1} to {9} are refused in the
        // reply.
        const int captures = rule.textTest == TextTest::Regex ? rule.regex.captureCount() : 0;
        rule.reply = ReadReply(*reply, TemplateScope::Reply, captures);
        if (rule.action == Action::Ignore && action != nullptr) // only an action sets it
            Error(*action, "action \"ignore\" sends no reply: this rule has a reply");
    }
    if (const auto* next = keys.Get("next")) {
        rule.next = StateName(*next, "next");
        // Only remembered here, with its place: the state may belong to a rule further down that
        // has not been read yet.
        if (rule.next)
            nextStates_.emplace_back(*rule.next, next->source().begin);
    }
}

// The frame is read in the Own scope with no captures, because a timer answers no received frame.
// Missing ms and missing frame are reported separately, both at the table itself as there is no
// key to point to.
void Loader::ReadEvery(const toml::table& table, EveryTimer& every) {
    const Keys keys = Read(table, "[[every]]", {"ms", "frame", "state"});
    if (const auto* ms = keys.Get("ms"))
        every.ms = Integer(*ms, "ms", 1, MaxMilliseconds).value_or(0);
    else
        Error(table, "[[every]] needs ms, its period in milliseconds");
    if (const auto* frame = keys.Get("frame")) {
        if (auto plan = ReadFrame(*frame, TemplateScope::Own, 0, false))
            every.frame = std::move(*plan);
    } else {
        Error(table, "[[every]] needs frame, the frame it sends");
    }
    if (const auto* state = keys.Get("state")) {
        every.state = StateName(*state, "state");
        if (every.state)
            everyStates_.emplace_back(*every.state, state->source().begin);
    }
}

} // namespace peer::rules::load
