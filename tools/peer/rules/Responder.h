#pragma once
// One connection's (or one UDP sender's) side of a scripted device: its state
// and send counter, the rule a received frame fires and the frames it sends;
// and the per-rule counts of a run. No sockets and no clock of its own: the
// caller gives each frame's bytes and the time.

#include "tools/peer/rules/Rules.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace peer::rules {

// A frame to send and how long to wait before it, after the one before it:
// replies keep their order whatever their delays.
struct OutFrame {
    std::vector<std::uint8_t> bytes; // 124 bytes, or a hex frame's own
    std::int64_t delayMs = 0;
};

// What a received frame made the device do. It holds no reference into the
// rules, so it outlives a reload.
struct Decision {
    int rule = 0; // the rule's number; 0: no rule matched (no answer)
    int line = 0; // the rule's line in its file
    std::string stateBefore;
    std::string stateAfter;
    std::vector<OutFrame> frames;
    Action action = Action::None; // after the frames: close, reset; or ignore (no frames)

    bool Matched() const { return rule != 0; }
};

class Responder {
public:
    explicit Responder(std::shared_ptr<const RuleSet> rules);

    // A received frame (up to 124 bytes are read; bytes that did not arrive
    // read as zero): the first rule in file order whose conditions all hold
    // fires; its frames are built now, with {time} at `now`, {state} the
    // state after the rule's `next`, and {counter} counting each frame.
    Decision OnFrame(const std::uint8_t* bytes, std::size_t size,
                     std::chrono::system_clock::time_point now);

    // [connect]'s frames, for a connection that has just opened.
    std::vector<OutFrame> OnConnect(std::chrono::system_clock::time_point now);

    // The frame of [[every]] number `timer` (0-based, file order), or none
    // when that timer applies in another state than this connection's.
    std::optional<OutFrame> OnEvery(std::size_t timer, std::chrono::system_clock::time_point now);

    // A reloaded file takes over from the next frame on: the state is kept
    // when the new file still names it, else it is "start" again; the send
    // counter goes on.
    void Adopt(std::shared_ptr<const RuleSet> rules);

    const std::string& State() const { return state_; }
    std::uint32_t Counter() const { return counter_; }
    const RuleSet& Rules() const { return *rules_; }

private:
    OutFrame Build(const FramePlan& plan, TemplateValues& values);

    std::shared_ptr<const RuleSet> rules_;
    std::string state_;
    std::uint32_t counter_ = 0;
};

// A run's counts for --stats and SIGUSR1: how often each rule of the file in
// force fired, the frames no rule matched, the replies dropped because their
// connection had closed before they were due.
struct RuleCounts {
    std::vector<std::uint64_t> fired; // by rule number - 1
    std::uint64_t unmatched = 0;
    std::uint64_t dropped = 0;

    explicit RuleCounts(const RuleSet& rules) : fired(rules.rules.size(), 0) {}
    void Count(const Decision& decision);
    // A reloaded file: its rules are counted from zero (their numbers may name
    // other rules than before); unmatched and dropped go on.
    void Adopt(const RuleSet& rules) { fired.assign(rules.rules.size(), 0); }
};

// "rule N (line L): COUNT" for each rule, then the unmatched and dropped counts.
std::string FormatCounts(const RuleSet& rules, const RuleCounts& counts);

} // namespace peer::rules
