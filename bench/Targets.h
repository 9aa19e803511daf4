#pragma once
// The benchmark's targets, each written once: every verdict and the text that
// states its target are made from these.

#include <cstdio>
#include <string>

namespace bench::target {

// UDP from 8 senders at full speed, against recvmmsg with the same buffer.
inline constexpr double FloodRate = 1.0;   // frames/s, at least
inline constexpr double FloodCpu = 1.15;   // CPU per frame, at most
inline constexpr double FloodUserNs = 100; // the window's user time per frame, at most
// Paced UDP, against recvmmsg with the same buffer: CPU per frame, at most.
inline constexpr double PacedCpu = 1.25;
// TCP against the drain loop, CPU per frame at most: one connection written
// 512 frames a write, or in random pieces; 100 clients at once.
inline constexpr double OneConnectionCpu = 3.0;
inline constexpr double PiecesCpu = 3.0;
inline constexpr double ClientsCpu = 2.0;
// Every client accepted within this (ms) when they all connect at once.
inline constexpr double AcceptMs = 1000;
// 100 quiet connections against an epoll drain loop: CPU, at most.
inline constexpr double QuietConnectionsCpu = 1.5;
// A frame from its send to the log's pixels (ms): a lone one (10/s) at p50
// and p99, and under load (1,000 and 50,000/s) at p99, with at most this
// many paints a second.
inline constexpr double LoneP50Ms = 3;
inline constexpr double LoneP99Ms = 5;
inline constexpr double LoadedP99Ms = 18;
inline constexpr double PaintsPerSecond = 60;
// Start-up to the first paint against a bare QWidget (offscreen), and
// against a label and a field in the same fonts (under Xvfb).
inline constexpr double StartupRatio = 1.3;
inline constexpr double XcbStartupRatio = 1.1;
// The relay's frames/s against the peer's own.
inline constexpr double RelayRatio = 0.5;
// A rules device (50 rules, the last a regex) against a bare echo loop:
// answers per second, at least this share; the reply's p99 (ms) at a paced
// RulesPacedRate requests per second, at most.
inline constexpr double RulesAnswerRatio = 0.5;
inline constexpr double RulesPacedRate = 10'000;
inline constexpr double RulesP99Ms = 1.0;

inline const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// "VALUE (target <= LIMIT) met": the value and the limit in `format` (a
// printf conversion of a double and what follows it, e.g. "%.2fx").
inline std::string Against(double value, bool atMost, double limit, const char* format) {
    char v[48], l[48], text[128];
    std::snprintf(v, sizeof v, format, value);
    std::snprintf(l, sizeof l, format, limit);
    const bool met = atMost ? value <= limit : value >= limit;
    std::snprintf(text, sizeof text, "%s (target %s %s) %s", v, atMost ? "<=" : ">=", l,
                  Verdict(met));
    return text;
}
inline std::string AtMost(double value, double limit, const char* format) {
    return Against(value, true, limit, format);
}
inline std::string AtLeast(double value, double limit, const char* format) {
    return Against(value, false, limit, format);
}

} // namespace bench::target
