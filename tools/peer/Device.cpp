// A run as a scripted device (--rules): each connection's or UDP sender's
// answers, greeting and beats, in order on the run's timers, and the file
// read again on SIGHUP.

#include "tools/peer/Run.h"

#include <sys/socket.h>

#include <algorithm>

namespace peer {

namespace {

// A UDP sender not heard from for this long gets no more [[every]] frames
// (its device and state are kept, should it come back).
constexpr std::chrono::minutes SenderQuiet{1};

std::shared_ptr<const rules::RuleSet> ReadRules(const std::string& path) {
    return std::make_shared<const rules::RuleSet>(rules::LoadRules(path));
}

} // namespace

// Before any socket: a bad file ends the run as a usage error, with its place.
void Run::LoadRulesFile() {
    if (options_.rulesFile.empty())
        return;
    try {
        rules_ = ReadRules(options_.rulesFile);
    } catch (const rules::RulesError& error) {
        Fail(ExitUsage, error.what());
    }
    ruleCounts_.emplace(*rules_);
}

void Run::OpenDevice(std::size_t i, bool greet) {
    outlets_[i].device = std::make_unique<rules::Responder>(rules_);
    if (greet && rules_->connectLine) {
        // A greeting is a decision of no rule (number 0), at [connect]'s line.
        rules::Decision decision;
        decision.frames = outlets_[i].device->OnConnect(std::chrono::system_clock::now());
        decision.line = *rules_->connectLine;
        decision.stateBefore = decision.stateAfter = outlets_[i].device->State();
        Answer(i, std::move(decision));
    }
    StartEvery(i);
}

void Run::StartEvery(std::size_t i) {
    Outlet& o = outlets_[i];
    for (const Timers::Id id : o.everyTimers)
        timers_.Cancel(id);
    o.everyTimers.clear();
    const auto now = Clock::now();
    for (std::size_t k = 0; k < rules_->every.size(); ++k) {
        const std::chrono::milliseconds period(rules_->every[k].ms);
        o.everyTimers.push_back(timers_.Add(
            o.owner, now + period,
            [this, i, k] {
                Outlet& target = outlets_[i];
                if (!target.open || !target.device)
                    return;
                if (options_.role == Role::UdpListen &&
                    Clock::now() - target.lastHeard > SenderQuiet)
                    return;
                const auto frame = target.device->OnEvery(k, std::chrono::system_clock::now());
                if (!frame)
                    return;
                const std::string& state = target.device->State();
                SendFrame(i, frame->bytes, {0, rules_->every[k].line, state, state, "every"});
            },
            period));
    }
}

// The decision's frames go in order, each `delay` after the one before it and
// never before the replies this outlet still has waiting; its close or reset
// after the last of them.
void Run::Answer(std::size_t i, rules::Decision decision) {
    Outlet& o = outlets_[i];
    const auto now = Clock::now();
    const RuleNote note{decision.rule, decision.line, decision.stateBefore, decision.stateAfter,
                        decision.rule == 0 ? "connect" : "reply"};
    Clock::time_point due = std::max(now, o.repliesUntil);
    for (std::size_t k = 0; k < decision.frames.size(); ++k) {
        rules::OutFrame& frame = decision.frames[k];
        if (!o.open) { // a reply that could not be written ended the connection
            ruleCounts_->dropped += decision.frames.size() - k;
            return;
        }
        due += std::chrono::milliseconds(frame.delayMs);
        if (due <= now) {
            SendFrame(i, frame.bytes, note);
            continue;
        }
        ++o.repliesPending;
        timers_.Add(o.owner, due, [this, i, bytes = std::move(frame.bytes), note] {
            --outlets_[i].repliesPending;
            SendFrame(i, bytes, note);
        });
    }
    o.repliesUntil = due;
    const rules::Action action = decision.action;
    if (action != rules::Action::Close && action != rules::Action::Reset)
        return;
    if (due <= now)
        EndByRule(i, action);
    else
        timers_.Add(o.owner, due, [this, i, action] { EndByRule(i, action); });
}

void Run::SendFrame(std::size_t i, const std::vector<std::uint8_t>& bytes, const RuleNote& note) {
    Outlet& o = outlets_[i];
    if (!o.open)
        return;
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (form_.json) {
        Reception sent{o.peer,
                       o.number,
                       view,
                       bytes.size(),
                       std::chrono::system_clock::now(),
                       std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_),
                       true,
                       note};
        const std::string out = FormatReception(form_, sent);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    if (o.queue.empty())
        o.lastProgress = Clock::now();
    o.queuedBytes += bytes.size();
    o.queue.push_back({std::string(view), true});
    Flush(o);
}

// Close and reset are a TCP connection's; a UDP sender has none to end.
void Run::EndByRule(std::size_t i, rules::Action action) {
    Outlet& o = outlets_[i];
    if (o.datagram || !o.open)
        return;
    if (action == rules::Action::Reset || o.queue.empty())
        CloseByRule(o, action == rules::Action::Reset);
    else
        o.closing = true; // Flush closes it once the queue is written
}

void Run::CloseByRule(Outlet& o, bool reset) {
    if (reset) {
        // A zero linger makes close() send a reset instead of a FIN.
        const linger abort{1, 0};
        ::setsockopt(o.fd.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (!options_.quiet)
        Note("connection " + Name(o) + (reset ? " reset" : " closed") + " by a rule");
    Forget(o);
}

// A good file takes over from the next frame; a bad one is told and the
// rules in force stay.
void Run::Reload() {
    std::shared_ptr<const rules::RuleSet> fresh;
    try {
        fresh = ReadRules(options_.rulesFile);
    } catch (const rules::RulesError& error) {
        Note(std::string("reload refused, the rules in force stay: ") + error.what());
        return;
    }
    rules_ = std::move(fresh);
    ruleCounts_->Adopt(*rules_);
    for (std::size_t i = 0; i < outlets_.size(); ++i) {
        if (!outlets_[i].open || !outlets_[i].device)
            continue;
        outlets_[i].device->Adopt(rules_);
        StartEvery(i);
    }
    if (!options_.quiet)
        Note("rules reloaded from " + options_.rulesFile);
}

} // namespace peer
