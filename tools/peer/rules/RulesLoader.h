#pragma once
// The rules file's loader, shared by the files that read it: the tables and
// their keys (RulesLoad.cpp), the rules, frames and timers in them
// (RulesRead.cpp). Nothing outside the rules library includes it.

#include "tools/peer/rules/Rules.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace peer::rules::load {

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

} // namespace peer::rules::load
