// Matching received frames against the rules and building what they send.

#include "tools/peer/rules/Responder.h"

#include "net/DataFrame.h"

#include <QString>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace peer::rules {

namespace {

// A received frame's text, as bytes and, once a regex needs it, as UTF-16:
// converted at most once per frame however many regexes are tried.
struct ReceivedText {
    std::string bytes;
    std::optional<QString> utf16;

    // The reference points into this object, so it holds only while the received text does. A
    // frame tried against literal tests alone never pays for the conversion.
    const QString& Utf16() {
        if (!utf16)
            utf16 = QString::fromUtf8(bytes);
        return *utf16;
    }
};

// Literal tests compare raw bytes, so they are case-sensitive and indifferent to encoding.
// Captures are written only on a regex match, the last step before a rule fires, so a rule that
// fails leaves nothing behind for the next one tried.
bool TextHolds(const Rule& rule, ReceivedText& received, std::array<std::string, 10>& captures) {
    const std::string& text = received.bytes;
    switch (rule.textTest) {
    case TextTest::None:
        return true;
    case TextTest::Equals:
        return text == rule.text;
    case TextTest::Prefix:
        return text.starts_with(rule.text);
    case TextTest::Contains:
        return text.find(rule.text) != std::string::npos;
    case TextTest::Regex: {
        // A text that is not UTF-8 is matched with U+FFFD in place of each
        // bad sequence, as the window shows it.
        const QRegularExpressionMatch match = rule.regex.match(received.Utf16());
        if (!match.hasMatch())
            return false;
        // Slot 0 is left unused and groups past the ninth are dropped. Trailing groups that took
        // no part in the match are not counted by lastCapturedIndex, so their slots stay empty.
        const int groups = std::min(match.lastCapturedIndex(), 9);
        for (int i = 1; i <= groups; ++i)
            captures[static_cast<std::size_t>(i)] = match.captured(i).toStdString();
        return true;
    }
    }
    return false;
}

// A condition the rule does not give passes, so a rule with none matches every frame. The text
// test must stay last: it is the costliest, and it is the one that writes captures.
bool Holds(const Rule& rule, const wirelet::DataFrame& frame, ReceivedText& text,
           const std::string& state, std::array<std::string, 10>& captures) {
    if (rule.state && *rule.state != state)
        return false;
    if (rule.opCode && *rule.opCode != frame.OpCode)
        return false;
    if (rule.command && *rule.command != frame.Command)
        return false;
    // Both ends belong to the range: with 5 and 10, indexes 5 and 10 pass while 4 and 11 fail.
    if (rule.index && (frame.Index < rule.index->first || frame.Index > rule.index->second))
        return false;
    return TextHolds(rule, text, captures);
}

} // namespace

Responder::Responder(std::shared_ptr<const RuleSet> rules)
    : rules_(std::move(rules)), state_(StartState) {}

// Every outgoing frame passes through here, which keeps the send counter in step. The caller fills
// in the other template values; the counter is overwritten for each frame.
OutFrame Responder::Build(const FramePlan& plan, TemplateValues& values) {
    OutFrame out;
    out.delayMs = plan.delayMs;
    values.counter = counter_;
    if (plan.hex) {
        out.bytes = *plan.hex;
    } else {
        std::string text;
        plan.text.ExpandTo(values, text);
        // Build cuts the text at 120 bytes, as every sent frame's.
        wirelet::DataFrame frame = wirelet::DataFrame::Build(text, plan.index.ExpandIndex(values));
        // Set after the frame is built and before it is turned into bytes, so that the plan's
        // codes are the ones sent.
        frame.OpCode = plan.opCode;
        frame.Command = plan.command;
        const wirelet::FrameBytes bytes = frame.ToBytes();
        out.bytes.assign(bytes.begin(), bytes.end());
    }
    // Raised after expansion, so the first frame of a connection sees 0. A hex frame uses up a
    // number too, though it expands no template.
    ++counter_;
    return out;
}

Decision Responder::OnFrame(const std::uint8_t* bytes, std::size_t size,
                            std::chrono::system_clock::time_point now) {
    const wirelet::DataFrame frame = wirelet::DataFrame::Decode(bytes, size);
    ReceivedText text{frame.Text(), std::nullopt};
    Decision decision;
    decision.stateBefore = state_;
    std::array<std::string, 10> captures;
    const Rule* fired = nullptr;
    // File order is priority: the search stops at the first match, so a broad rule placed early
    // hides the narrower ones after it.
    for (const Rule& rule : rules_->rules) {
        if (Holds(rule, frame, text, state_, captures)) {
            fired = &rule;
            break;
        }
    }
    if (fired != nullptr) {
        const Rule& rule = *fired;
        decision.rule = rule.number;
        decision.line = rule.line;
        // The state moves before the template values are filled, so replies show the new state;
        // without a next it stays as it was.
        if (rule.next)
            state_ = *rule.next;
        decision.action = rule.action;
        TemplateValues values;
        values.index = frame.Index;
        values.opCode = frame.OpCode;
        values.command = frame.Command;
        values.text = text.bytes;
        for (std::size_t i = 1; i < captures.size(); ++i)
            values.captures[i] = captures[i];
        values.state = state_;
        values.now = now;
        decision.frames.reserve(rule.reply.size());
        // The values are shared by the whole reply and only the counter changes between frames:
        // three frames starting at counter 7 carry 7, 8 and 9.
        for (const FramePlan& plan : rule.reply)
            decision.frames.push_back(Build(plan, values));
    }
    decision.stateAfter = state_;
    return decision;
}

std::vector<OutFrame> Responder::OnConnect(std::chrono::system_clock::time_point now) {
    std::vector<OutFrame> frames;
    TemplateValues values;
    values.state = state_;
    values.now = now;
    // The index is worked out again inside the loop because Build raises the counter after each
    // frame.
    for (const FramePlan& plan : rules_->connect) {
        // In a frame of its own, {index} is the connection's send counter.
        values.index = static_cast<std::uint16_t>(counter_ & 0xFFFFu);
        frames.push_back(Build(plan, values));
    }
    return frames;
}

std::optional<OutFrame> Responder::OnEvery(std::size_t timer,
                                           std::chrono::system_clock::time_point now) {
    // A number past the last timer throws std::out_of_range. Timer numbers belong to the rule set
    // in force, so they must be taken afresh after Adopt.
    const EveryTimer& every = rules_->every.at(timer);
    if (every.state && *every.state != state_)
        return std::nullopt;
    TemplateValues values;
    // Only the low 16 bits fit: at counter 65536 the index is 0 again, while the counter value
    // itself goes on.
    values.index = static_cast<std::uint16_t>(counter_ & 0xFFFFu);
    values.state = state_;
    values.now = now;
    return Build(every.frame, values);
}

void Responder::Adopt(std::shared_ptr<const RuleSet> rules) {
    rules_ = std::move(rules);
    // Relies on the loader putting "start" in every set's states, so the fallback is a state the
    // new rules know.
    if (rules_->states.count(state_) == 0)
        state_ = StartState;
}

void RuleCounts::Count(const Decision& decision) {
    if (!decision.Matched()) {
        ++unmatched;
        return;
    }
    // Rule numbers start at 1 and slots at 0. The early return above keeps number 0 from becoming
    // a huge slot.
    const auto slot = static_cast<std::size_t>(decision.rule - 1);
    // A decision made under a longer, earlier rule set may name a rule that is gone: rule 5
    // against three slots is not counted.
    if (slot < fired.size())
        ++fired[slot];
}

std::string FormatCounts(const RuleSet& rules, const RuleCounts& counts) {
    std::string text;
    for (const Rule& rule : rules.rules) {
        const auto slot = static_cast<std::size_t>(rule.number - 1);
        text += "rule " + std::to_string(rule.number) + " (line " + std::to_string(rule.line) +
                "): " + std::to_string(slot < counts.fired.size() ? counts.fired[slot] : 0) + "\n";
    }
    text += "unmatched: " + std::to_string(counts.unmatched) + "\n";
    text += "replies dropped: " + std::to_string(counts.dropped) + "\n";
    return text;
}

} // namespace peer::rules
