// Loading a rules file: TOML parsed by toml++, every key checked, the first
// error in the file (by line and column) reported.

#include "tools/peer/rules/Rules.h"

#include "net/DataFrame.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace peer::rules {

namespace {

std::string Where(const std::string& file, int line, int column) {
    if (line <= 0)
        return file;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

struct Problem {
    int line;
    int column;
    std::string message;
};

// The nodes of one table by key, with their places; unknown keys refused.
struct Keys {
    std::map<std::string, const toml::node*, std::less<>> nodes;
    std::map<std::string, toml::source_position, std::less<>> places;

    const toml::node* Get(std::string_view key) const {
        const auto found = nodes.find(key);
        return found == nodes.end() ? nullptr : found->second;
    }
};

class Loader {
public:
    explicit Loader(std::string file) : file_(std::move(file)) {}

    RuleSet Load(const toml::table& root);

private:
    void Error(const toml::source_position& at, std::string message) {
        problems_.push_back(
            {static_cast<int>(at.line), static_cast<int>(at.column), std::move(message)});
    }
    void Error(const toml::node& at, std::string message) {
        Error(at.source().begin, std::move(message));
    }

    Keys Read(const toml::table& table, std::string_view where,
              std::initializer_list<std::string_view> known);
    std::optional<std::int64_t> Integer(const toml::node& node, std::string_view key,
                                        std::int64_t low, std::int64_t high);
    std::optional<std::string> String(const toml::node& node, std::string_view key);
    std::optional<std::string> StateName(const toml::node& node, std::string_view key);
    const toml::array* TableArray(const toml::node& node, std::string message);

    void ReadRule(const toml::table& table, Rule& rule);
    void ReadIndexCondition(const toml::node& node, Rule& rule);
    void ReadTextCondition(const Keys& keys, Rule& rule);
    std::vector<FramePlan> ReadReply(const toml::node& node, TemplateScope scope, int captures);
    std::optional<FramePlan> ReadFrame(const toml::node& node, TemplateScope scope, int captures,
                                       bool withDelay);
    void ReadEvery(const toml::table& table, EveryTimer& every);
    void CheckStates(RuleSet& rules);

    std::string file_;
    std::vector<Problem> problems_;
    // Where each `next` and each [[every]] `state` was given, checked once
    // every rule's state is known.
    std::vector<std::pair<std::string, toml::source_position>> nextStates_;
    std::vector<std::pair<std::string, toml::source_position>> everyStates_;

public:
    // The first problem in file order, if any.
    std::optional<Problem> First() const {
        if (problems_.empty())
            return std::nullopt;
        return *std::min_element(problems_.begin(), problems_.end(), [](auto& a, auto& b) {
            return std::tie(a.line, a.column) < std::tie(b.line, b.column);
        });
    }
};

std::string KnownList(std::initializer_list<std::string_view> known) {
    std::string list;
    for (const auto key : known) {
        if (!list.empty())
            list += ", ";
        list += key;
    }
    return list;
}

Keys Loader::Read(const toml::table& table, std::string_view where,
                  std::initializer_list<std::string_view> known) {
    Keys keys;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            Error(key.source().begin, "unknown key \"" + name + "\" in " + std::string(where) +
                                          " (its keys: " + KnownList(known) + ")");
            continue;
        }
        keys.nodes.emplace(name, &node);
        keys.places.emplace(name, key.source().begin);
    }
    return keys;
}

std::optional<std::int64_t> Loader::Integer(const toml::node& node, std::string_view key,
                                            std::int64_t low, std::int64_t high) {
    const std::string range = std::to_string(low) + "-" + std::to_string(high);
    const auto* value = node.as_integer();
    if (value == nullptr) {
        Error(node, std::string(key) + " must be an integer " + range);
        return std::nullopt;
    }
    const std::int64_t number = value->get();
    if (number < low || number > high) {
        Error(node, std::string(key) + " " + std::to_string(number) + " is out of range " + range);
        return std::nullopt;
    }
    return number;
}

std::optional<std::string> Loader::String(const toml::node& node, std::string_view key) {
    const auto* value = node.as_string();
    if (value == nullptr) {
        Error(node, std::string(key) + " must be a string");
        return std::nullopt;
    }
    return value->get();
}

std::optional<std::string> Loader::StateName(const toml::node& node, std::string_view key) {
    auto name = String(node, key);
    if (name && name->empty()) {
        Error(node, std::string(key) + " must name a state: it is empty");
        return std::nullopt;
    }
    return name;
}

// [[rule]] tables, or an array of inline tables; an empty array (a generated
// file with nothing in it) is none.
const toml::array* Loader::TableArray(const toml::node& node, std::string message) {
    const auto* array = node.as_array();
    if (array == nullptr || (!array->empty() && !array->is_array_of_tables())) {
        Error(node, std::move(message));
        return nullptr;
    }
    return array;
}

void Loader::ReadIndexCondition(const toml::node& node, Rule& rule) {
    if (node.is_integer()) {
        if (const auto index = Integer(node, "index", 0, 65535)) {
            const auto value = static_cast<std::uint16_t>(*index);
            rule.index = {value, value};
        }
        return;
    }
    const auto* range = node.as_array();
    if (range == nullptr || range->size() != 2) {
        Error(node, "index must be an integer 0-65535 or [low, high]");
        return;
    }
    const auto low = Integer(*range->get(0), "index", 0, 65535);
    const auto high = Integer(*range->get(1), "index", 0, 65535);
    if (!low || !high)
        return;
    if (*low > *high) {
        Error(node, "index range [" + std::to_string(*low) + ", " + std::to_string(*high) +
                        "] is empty: its low is above its high");
        return;
    }
    rule.index = {static_cast<std::uint16_t>(*low), static_cast<std::uint16_t>(*high)};
}

void Loader::ReadTextCondition(const Keys& keys, Rule& rule) {
    static constexpr std::pair<std::string_view, TextTest> tests[] = {
        {"text", TextTest::Equals},
        {"prefix", TextTest::Prefix},
        {"contains", TextTest::Contains},
        {"regex", TextTest::Regex},
    };
    // The first in the file is the rule's; each later one is the error.
    std::vector<std::pair<toml::source_position, std::pair<std::string_view, TextTest>>> given;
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
    if (test == TextTest::Regex) {
        QRegularExpression regex(QString::fromStdString(*value));
        if (!regex.isValid()) {
            Error(node, "bad regex: " + regex.errorString().toStdString() + " at offset " +
                            std::to_string(regex.patternErrorOffset()));
            return;
        }
        // Compiled once now rather than on the first frame.
        regex.optimize();
        rule.regex = std::move(regex);
    } else if (value->size() > wirelet::ContentSize || value->find('\0') != std::string::npos) {
        Error(node, std::string(key) +
                        " can never match: a frame's text is at most 120 bytes, up to its "
                        "first zero byte");
        return;
    }
    rule.textTest = test;
    rule.text = std::move(*value);
}

std::optional<FramePlan> Loader::ReadFrame(const toml::node& node, TemplateScope scope,
                                           int captures, bool withDelay) {
    const auto* table = node.as_table();
    if (table == nullptr) {
        Error(node, "a frame must be a table: { text = \"...\" } or { hex = \"...\" }");
        return std::nullopt;
    }
    const Keys keys = withDelay ? Read(*table, "a reply frame",
                                       {"opcode", "command", "index", "text", "hex", "delay_ms"})
                                : Read(*table, "an [[every]] frame",
                                       {"opcode", "command", "index", "text", "hex"});
    FramePlan frame;
    frame.line = static_cast<int>(table->source().begin.line);
    frame.index = Template::ParseIndex("{index}", scope, captures);
    if (const auto* hex = keys.Get("hex")) {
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
            if (bad || !pending.empty())
                Error(*hex, "hex must be pairs of hex digits (spaces and ':' between bytes)");
            else if (bytes.empty() || bytes.size() > MaxHexBytes)
                Error(*hex, "hex holds " + std::to_string(bytes.size()) + " bytes: a frame is 1-" +
                                std::to_string(MaxHexBytes));
            else
                frame.hex = std::move(bytes);
        }
    }
    if (const auto* opCode = keys.Get("opcode"))
        frame.opCode = static_cast<std::uint8_t>(
            Integer(*opCode, "opcode", 0, 255).value_or(wirelet::SentOpCode));
    if (const auto* command = keys.Get("command"))
        frame.command = static_cast<std::uint8_t>(
            Integer(*command, "command", 0, 255).value_or(wirelet::SentCommand));
    try {
        if (const auto* index = keys.Get("index")) {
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
        const int captures = rule.textTest == TextTest::Regex ? rule.regex.captureCount() : 0;
        rule.reply = ReadReply(*reply, TemplateScope::Reply, captures);
        if (rule.action == Action::Ignore)
            Error(*action, "action \"ignore\" sends no reply: this rule has a reply");
    }
    if (const auto* next = keys.Get("next")) {
        rule.next = StateName(*next, "next");
        if (rule.next)
            nextStates_.emplace_back(*rule.next, next->source().begin);
    }
}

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

void Loader::CheckStates(RuleSet& rules) {
    // A `next` leads to "start" or to a state something applies in (a rule or
    // a timer); an [[every]] applies in "start", in a rule's state or in one a
    // `next` leads to. Anything else is a state nothing would ever act in or
    // reach: a typo.
    std::set<std::string, std::less<>> applied{std::string(StartState)};
    std::set<std::string, std::less<>> reached{std::string(StartState)};
    for (const auto& rule : rules.rules) {
        if (rule.state)
            applied.insert(*rule.state);
        if (rule.next)
            reached.insert(*rule.next);
    }
    for (const auto& every : rules.every) {
        if (every.state)
            applied.insert(*every.state);
    }
    for (const auto& [name, place] : nextStates_) {
        if (applied.count(name) == 0) {
            const std::string quoted = "\"" + name + "\"";
            std::string message = "unknown state ";
            message += quoted;
            message += " in next: no [[rule]] or [[every]] has state = ";
            message += quoted;
            Error(place, std::move(message));
        }
    }
    std::set<std::string, std::less<>> ruleStates;
    for (const auto& rule : rules.rules) {
        if (rule.state)
            ruleStates.insert(*rule.state);
    }
    for (const auto& [name, place] : everyStates_) {
        if (ruleStates.count(name) == 0 && reached.count(name) == 0)
            Error(place, "unknown state \"" + name +
                             "\" in [[every]]: no [[rule]] has it as state or next");
    }
    rules.states = std::move(applied);
    rules.states.merge(reached);
}

RuleSet Loader::Load(const toml::table& root) {
    RuleSet rules;
    rules.file = file_;
    const Keys keys = Read(root, "the rules file", {"rule", "connect", "every"});
    if (const auto* ruleNode = keys.Get("rule")) {
        if (const auto* array = TableArray(*ruleNode, "rule must be [[rule]] tables")) {
            for (const auto& element : *array) {
                Rule rule;
                rule.number = static_cast<int>(rules.rules.size()) + 1;
                rule.line = static_cast<int>(element.source().begin.line);
                ReadRule(*element.as_table(), rule);
                rules.rules.push_back(std::move(rule));
            }
        }
    }
    if (const auto* connect = keys.Get("connect")) {
        if (const auto* table = connect->as_table()) {
            rules.connectLine = static_cast<int>(table->source().begin.line);
            const Keys connectKeys = Read(*table, "[connect]", {"reply"});
            if (const auto* reply = connectKeys.Get("reply"))
                rules.connect = ReadReply(*reply, TemplateScope::Own, 0);
        } else {
            Error(*connect, "connect must be a [connect] table");
        }
    }
    if (const auto* everyNode = keys.Get("every")) {
        if (const auto* array = TableArray(*everyNode, "every must be [[every]] tables")) {
            for (const auto& element : *array) {
                EveryTimer every;
                every.line = static_cast<int>(element.source().begin.line);
                ReadEvery(*element.as_table(), every);
                rules.every.push_back(std::move(every));
            }
        }
    }
    CheckStates(rules);
    return rules;
}

} // namespace

RulesError::RulesError(std::string file, int line, int column, const std::string& message)
    : std::runtime_error(Where(file, line, column) + ": " + message), file_(std::move(file)),
      line_(line), column_(column), message_(message) {}

RuleSet ParseRules(std::string_view text, const std::string& file) {
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        throw RulesError(file, static_cast<int>(error.source().begin.line),
                         static_cast<int>(error.source().begin.column),
                         std::string(error.description()));
    }
    Loader loader(file);
    RuleSet rules = loader.Load(root);
    if (const auto problem = loader.First())
        throw RulesError(file, problem->line, problem->column, problem->message);
    return rules;
}

RuleSet LoadRules(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw RulesError(path, 0, 0, std::string("cannot read it: ") + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw RulesError(path, 0, 0, "cannot read it");
    return ParseRules(text.str(), path);
}

} // namespace peer::rules
