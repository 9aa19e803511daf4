#pragma once
// A scripted device's rules as loaded from its TOML file: the model the
// matching runs on, the loader that refuses a bad file at its first error
// (file:line:column), and the rules' text as understood (--check).

#include "net/DataFrame.h"
#include "tools/peer/rules/Template.h"

#include <QRegularExpression>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peer::rules {

inline constexpr std::string_view StartState = "start";
// Bounds of the file's numbers: a delay or a period of at most an hour, a
// hex frame of at most a UDP datagram's payload.
inline constexpr std::int64_t MaxMilliseconds = 3'600'000;
inline constexpr std::size_t MaxHexBytes = 65'507;

// A rules file refused: what() is "FILE:LINE:COLUMN: MESSAGE", the place
// being that of the first error in the file (1-based line and column).
class RulesError : public std::runtime_error {
public:
    RulesError(std::string file, int line, int column, const std::string& message);
    const std::string& File() const { return file_; }
    int Line() const { return line_; }
    int Column() const { return column_; }
    const std::string& Message() const { return message_; }

private:
    std::string file_;
    int line_;
    int column_;
    std::string message_;
};

enum class Action { None, Close, Reset, Ignore };

// One frame to send: built from fields as every sent frame is (124 bytes, text
// cut at 120), or, with hex, those bytes as they are.
struct FramePlan {
    int line = 0;
    std::int64_t delayMs = 0;
    std::uint8_t opCode = wirelet::SentOpCode;
    std::uint8_t command = wirelet::SentCommand;
    Template index;
    Template text;
    std::optional<std::vector<std::uint8_t>> hex;
};

enum class TextTest { None, Equals, Prefix, Contains, Regex };

struct Rule {
    int number = 0; // 1-based, in file order
    int line = 0;
    std::optional<std::uint8_t> opCode;
    std::optional<std::uint8_t> command;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> index; // low, high, inclusive
    TextTest textTest = TextTest::None;
    std::string text; // the literal of Equals / Prefix / Contains, the pattern of Regex
    QRegularExpression regex;
    std::optional<std::string> state;
    std::vector<FramePlan> reply;
    std::optional<std::string> next;
    Action action = Action::None;
};

// A frame sent on its own every `ms` milliseconds (only to connections in
// `state`, when given).
struct EveryTimer {
    int line = 0;
    std::int64_t ms = 0;
    std::optional<std::string> state;
    FramePlan frame;
};

struct RuleSet {
    std::string file; // as given to the loader, for messages
    std::vector<Rule> rules;
    std::optional<int> connectLine;
    std::vector<FramePlan> connect;
    std::vector<EveryTimer> every;
    // Every state the file names: "start", each rule's `state` and `next`,
    // each [[every]]'s `state`.
    std::set<std::string, std::less<>> states;
};

// Reads and checks a rules file; throws RulesError. A file that cannot be read
// has line and column 0, and what() is "FILE: cannot read it: REASON".
RuleSet LoadRules(const std::string& path);
// The same from a file's text; `file` names it in messages.
RuleSet ParseRules(std::string_view text, const std::string& file);

// The rules as understood, one block per rule, [connect] and [[every]], for
// --check: every condition, every frame with its defaults filled in.
std::string DescribeRules(const RuleSet& rules);

} // namespace peer::rules
