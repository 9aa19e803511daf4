#include "tools/peer/Stats.h"

#include "net/DataFrame.h"

#include <cstdio>

namespace peer {

void SenderTally::Add(std::string_view block, std::size_t size) {
    ++frames;
    bytes += static_cast<long long>(size);
    const auto found = wirelet::IndexOf(block);
    if (!found)
        return;
    const std::uint16_t index = *found;
    if (lastIndex) {
        if (index == *lastIndex)
            ++repeats;
        else if (index != static_cast<std::uint16_t>(*lastIndex + 1))
            ++gaps;
    }
    lastIndex = index;
}

void Tally::Received(const std::string& sender, std::string_view block, std::size_t size) {
    ++receivedFrames_;
    receivedBytes_ += static_cast<long long>(size);
    // A new sender gets the next free slot; a known one keeps its own.
    auto [slot, added] = senderSlot_.try_emplace(sender, senders_.size());
    if (added)
        senders_.emplace_back(sender, SenderTally{});
    senders_[slot->second].second.Add(block, size);
}

std::string Tally::Summary(double seconds) const {
    auto rate = [seconds](long long n) {
        return seconds > 0 ? static_cast<double>(n) / seconds : 0.0;
    };
    char line[256];
    std::snprintf(line, sizeof line,
                  "sent %lld frames (%lld bytes), received %lld frames (%lld bytes) in %.3f s, "
                  "%.1f frames/s sent, %.1f frames/s received",
                  sentFrames_, sentBytes_, receivedFrames_, receivedBytes_, seconds,
                  rate(sentFrames_), rate(receivedFrames_));
    std::string summary = line;
    if (endedEarly_ > 0)
        summary += ", " + std::to_string(endedEarly_) +
                   (endedEarly_ == 1 ? " connection" : " connections") + " ended early";
    return summary;
}

std::vector<std::string> Tally::SenderLines() const {
    std::vector<std::string> lines;
    for (const auto& [sender, tally] : senders_) {
        lines.push_back("from " + sender + ": " + std::to_string(tally.frames) + " frames (" +
                        std::to_string(tally.bytes) + " bytes), " + std::to_string(tally.repeats) +
                        " index repeats, " + std::to_string(tally.gaps) + " index gaps");
    }
    return lines;
}

} // namespace peer
