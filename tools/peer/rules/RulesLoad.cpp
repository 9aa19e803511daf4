// Loading a rules file: TOML parsed by toml++, every table's keys checked, the
// states checked across the rules, the first error in the file (by line and
// column) reported.

#include "tools/peer/rules/RulesLoader.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace peer::rules {

namespace load {

std::string Where(const std::string& file, int line, int column) {
    if (line <= 0)
        return file;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string KnownList(std::initializer_list<std::string_view> known) {
    std::string list;
    for (const auto key : known) {
        if (!list.empty())
            list += ", ";
        list += key;
    }
    return list;
}

// Sorts a table's entries into those the caller knows and errors for the rest. The result holds
// pointers to the table's nodes, so the parsed table must outlive it.
Keys Loader::Read(const toml::table& table, std::string_view where,
                  std::initializer_list<std::string_view> known) {
    Keys keys;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            Error(key.source().begin, "unknown key \"" + name + "\" in " + std::string(where) +
                                          " (its keys: " + KnownList(known) + ")");
            // Reading goes on after an unknown key: toml++ walks a table in key order, not file
            // order, so the first error met here need not be the first in the file.
            continue;
        }
        keys.nodes.emplace(name, &node);
        keys.places.emplace(name, key.source().begin);
    }
    return keys;
}

// Both bounds are allowed, and callers rely on them when they narrow the result to a smaller type.
// With 0 and 255, 256 is refused and 255 kept.
std::optional<std::int64_t> Loader::Integer(const toml::node& node, std::string_view key,
                                            std::int64_t low, std::int64_t high) {
    const std::string range = std::to_string(low) + "-" + std::to_string(high);
    // No conversion is made: a float such as 5.0 or a quoted "5" gives null here and is refused.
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
    // A value that is not a string has already been reported by String and passes through as
    // nullopt, so it does not get a second error.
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
    // The empty case needs its own test because is_array_of_tables is false for an empty array. A
    // non-null result therefore promises that each element is a table, which Load depends on when
    // it dereferences as_table().
    if (array == nullptr || (!array->empty() && !array->is_array_of_tables())) {
        Error(node, std::move(message));
        return nullptr;
    }
    return array;
}

// Runs once all rules and timers are read, since a next may name a state that appears only further
// down the file. The recorded places let each error point at the name itself.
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
    // Kept apart from the applied states, which by now include the timers' own: checked against
    // those, every timer's state would vouch for itself and no typo would be found.
    std::set<std::string, std::less<>> ruleStates;
    for (const auto& rule : rules.rules) {
        if (rule.state)
            ruleStates.insert(*rule.state);
    }
    for (const auto& [name, place] : everyStates_) {
        // If the only rule has state "idle" and next "busy", a timer may use "idle", "busy" or
        // "start", but "bussy" is an error.
        if (ruleStates.count(name) == 0 && reached.count(name) == 0)
            Error(place, "unknown state \"" + name +
                             "\" in [[every]]: no [[rule]] has it as state or next");
    }
    rules.states = std::move(applied);
    // The union of both sets. It contains "start" even for a file with no rules, and
    // Responder::Adopt needs that.
    rules.states.merge(reached);
}

// Errors are collected rather than thrown, so the set returned may be incomplete; it is fit for
// use only when First() then reports no problem.
RuleSet Loader::Load(const toml::table& root) {
    RuleSet rules;
    rules.file = file_;
    const Keys keys = Read(root, "the rules file", {"rule", "connect", "every"});
    if (const auto* ruleNode = keys.Get("rule")) {
        if (const auto* array = TableArray(*ruleNode, "rule must be [[rule]] tables")) {
            for (const auto& element : *array) {
                Rule rule;
                // Taken before the push, so the first rule is number 1. Numbers run without gaps,
                // which lets RuleCounts use number - 1 as its slot.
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
            // A [connect] table without a reply is accepted: its line is recorded and no frames
            // are sent on connecting.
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

} // namespace load

// The base class is initialized first, so the file name is used for what() before it is moved into
// the member.
RulesError::RulesError(std::string file, int line, int column, const std::string& message)
    : std::runtime_error(load::Where(file, line, column) + ": " + message), file_(std::move(file)),
      line_(line), column_(column), message_(message) {}

RuleSet ParseRules(std::string_view text, const std::string& file) {
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
        // A syntax error ends loading at once, because without a parsed tree there are no keys or
        // states to check.
        throw RulesError(file, static_cast<int>(error.source().begin.line),
                         static_cast<int>(error.source().begin.column),
                         std::string(error.description()));
    }
    load::Loader loader(file);
    // The parsed tree stays alive in this function while the loader works through pointers into
    // it.
    RuleSet rules = loader.Load(root);
    if (const auto problem = loader.First())
        throw RulesError(file, problem->line, problem->column, problem->message);
    return rules;
}

// An empty file is not an error: it parses to an empty table and gives a set with no rules, no
// timers and the single state "start".
RuleSet LoadRules(const std::string& path) {
    // Binary mode hands the parser the file's bytes unchanged, without newline translation on
    // platforms that do it.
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
