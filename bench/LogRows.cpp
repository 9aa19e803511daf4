// The receive log's rows: each size of log in a fresh process, the window's
// log and then the store it had before, and one run past a memory budget;
// then what accessibility queries cost the shown log.
// The targets are printed beside the window's figures; whether they are met
// never changes the exit status, which says only whether every run completed
// and read back right.

#include "bench/LogBench.h"
#include "bench/Probe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

namespace {

// Handed to each ReadLine call afresh, so it bounds the wait for one more line of output and not
// the whole run: 900,000 ms is 15 minutes.
constexpr int LogTimeoutMs = 900'000;
constexpr double MiB = 1024.0 * 1024.0;
// What the log is to meet.
constexpr double MaxBytesPerLine = 24;
// Both growths in the ratio count from the same resident size, taken before the first append, so
// 1.0 would mean that memory never rose above where it ended.
constexpr double MaxHighWaterRatio = 1.1;
// Held against the slower of the first read and the warm median, so a quick repeat cannot hide a
// slow first read.
constexpr double MaxReadMs = 50;
// PrintRun spells this limit out as "1MiB" in its format string, so a change here needs one there
// too.
constexpr double MaxReadGrowthBytes = 1 * MiB;
// Accessibility queries: each single one at 1M lines, and a whole range's
// extents at 40,000 lines.
constexpr double MaxQueryMs = 5;
// Compared with >= in PrintQueries, while RangeTargetLines is compared with <=. A row whose size
// lies between the two would be printed with no target at all.
constexpr std::int64_t QueryTargetLines = 1'000'000;
constexpr double MaxRangeMs = 1000;
constexpr std::int64_t RangeTargetLines = 40'000;

// The name is both the label in the table and the text that `only` is matched against. A budgetMiB
// above 0 also makes DriveLog expect dropped lines from the window's run.
struct LogRow {
    std::string name;
    std::int64_t lines = 0;
    int budgetMiB = 0; // 0: the default budget
};

// Any mode other than the two named gets the full set. A budget row needs more lines than its
// budget can hold, or DriveLog fails it for dropping nothing: 1,000,000 lines of 20 characters are
// 20,000,000 bytes of text against 8 MiB, which is 8,388,608. The rows without a budget must in
// turn fit the default one.
std::vector<LogRow> Rows(const std::string& mode) {
    if (mode == "--smoke")
        return {{"log 200k lines", 200'000}, {"log past an 8 MiB budget", 1'000'000, 8}};
    if (mode == "--quick")
        return {{"log 1M lines", 1'000'000},
                {"log 5M lines", 5'000'000},
                {"log past a 32 MiB budget", 3'000'000, 32}};
    return {{"log 1M lines", 1'000'000},
            {"log 10M lines", 10'000'000},
            {"log 50M lines", 50'000'000},
            {"log past a 256 MiB budget", 20'000'000, 256}};
}

// --quick and the full set share the same two rows; only --smoke leaves out the larger.
std::vector<LogRow> QueryRows(const std::string& mode) {
    if (mode == "--smoke")
        return {{"queries 40k lines", RangeTargetLines}};
    return {{"queries 1M lines", QueryTargetLines}, {"queries 40k lines", RangeTargetLines}};
}

std::string SelfPath() {
    char path[4096];
    // readlink adds no terminating null, so the string is built from the returned length. Should
    // it fail, the link itself is a path that execv can follow.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

// `wirelet-bench log KIND LINES` with the row's budget; its record, empty
// when it gave none in time.
Record RunChild(const std::string& kind, const LogRow& row) {
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard output goes into the pipe. Standard error stays the driver's, which is
        // where the "messages above" of a FAILED row appear.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // The variable is set or removed for every run, so that a value in the driver's own
        // environment cannot change a row that is meant to have the default budget.
        if (row.budgetMiB > 0)
            setenv("WIRELET_LOG_BUDGET_MB", std::to_string(row.budgetMiB).c_str(), 1);
        else
            unsetenv("WIRELET_LOG_BUDGET_MB");
        // execv takes pointers to writable characters, so each argument is held in a named string
        // that lives until the call.
        std::string self = SelfPath(), log = "log", lines = std::to_string(row.lines);
        std::string which = kind;
        char* argv[] = {self.data(), log.data(), which.data(), lines.data(), nullptr};
        execv(argv[0], argv);
        // Reached only when execv failed. _exit leaves alone the stdio buffers copied from the
        // driver, which exit would write out a second time. The driver sees the failure as a
        // missing record.
        _exit(127);
    }
    // The driver's copy of the write end has to go before reading: while it is open, the pipe
    // would not report its end when the child exits.
    close(out[1]);
    Record record;
    std::string line;
    // A failed fork (pid -1) skips the loop and the wait, and so returns an empty record. Lines
    // that do not begin with "result" are passed over.
    while (pid > 0 && ReadLine(out[0], line, LogTimeoutMs)) {
        if (line.rfind("result", 0) == 0) {
            record = ParseRecord(line);
            break;
        }
    }
    close(out[0]);
    if (pid > 0) {
        // Without a record the child may still be running, and waitpid would then block for as
        // long as it does. A child that gave its record is left to end by itself. The wait
        // collects it either way, and its exit status is not looked at.
        if (record.empty())
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return record;
}

// A missing key reads as 0, so callers for whom absence means something else test count() first.
double Number(const Record& r, const char* key) {
    const auto it = r.find(key);
    return it == r.end() ? 0.0 : std::strtod(it->second.c_str(), nullptr);
}

// FiguresOf fills this by position, so the order of the fields must match its return list.
struct Figures {
    double bytesPerLine, highWaterRatio, appendNs, readMs, warmMs, readGrowth, wordMs;
};

Figures FiguresOf(const Record& r) {
    // Past a budget, a line costs what the lines still there cost.
    const double kept = r.count("kept") ? Number(r, "kept") : Number(r, "lines");
    const double resident = Number(r, "resident_growth");
    // For 1,000,000 lines kept and a growth of 24,000,000 bytes this gives 24.0 bytes a line. A
    // divisor that is not positive gives 0 instead of a quotient. Read growth is the larger of the
    // two measures, since a peak during the read can be gone from resident memory afterwards. A
    // word time of -1 means not measured.
    return {kept > 0 ? resident / kept : 0,
            resident > 0 ? Number(r, "high_water_growth") / resident : 0,
            Number(r, "append_ns_per_line"),
            Number(r, "read_first_ms"),
            Number(r, "read_warm_ms"),
            std::max(Number(r, "read_resident_growth"), Number(r, "read_high_water_growth")),
            r.count("word_ms") ? Number(r, "word_ms") : -1};
}

const char* Met(bool met) {
    return met ? "met" : "MISSED";
}

void PrintRun(const LogRow& row, const char* kind, const Record& r, bool first) {
    const char* name = first ? row.name.c_str() : "";
    // Has to come before the lookups below, as at() throws on a missing key.
    if (r.empty()) {
        std::printf("%-26s %-9s FAILED (see messages above)\n", name, kind);
        return;
    }
    const Figures f = FiguresOf(r);
    // One column serves both checks: a failed log_check replaces the read's result, a passed one
    // leaves it standing.
    std::string check = r.at("read_check");
    if (r.count("log_check") && r.at("log_check") != "ok")
        check = r.at("log_check");
    char word[32] = "-";
    if (f.wordMs >= 0)
        std::snprintf(word, sizeof word, "%.2f", f.wordMs);
    std::printf("%-26s %-9s %7.1f %7.2f %9.1f %8.2f %8.2f %8.0f %9s  %-6s", name, kind,
                f.bytesPerLine, f.highWaterRatio, f.appendNs, f.readMs, f.warmMs,
                f.readGrowth / 1024, word, check.c_str());
    // Only the window's record has "kept", so this keeps the targets off the baseline's row.
    if (r.count("kept")) {
        std::printf("  B/line<=%.0f %s, HWM<=%.1fx %s, read<%.0fms %s, read growth<1MiB %s",
                    MaxBytesPerLine, Met(f.bytesPerLine <= MaxBytesPerLine), MaxHighWaterRatio,
                    Met(f.highWaterRatio <= MaxHighWaterRatio), MaxReadMs,
                    Met(std::max(f.readMs, f.warmMs) < MaxReadMs),
                    Met(f.readGrowth < MaxReadGrowthBytes));
        // The peak is the growth over the process before its first append, so what Qt and the
        // fonts had taken by then does not count against the budget.
        if (row.budgetMiB > 0) {
            const double peak = Number(r, "high_water_growth") / MiB;
            std::printf(", peak<=budget %s (%.1f of %d MiB; %.0f lines kept, %.0f dropped)",
                        Met(peak <= row.budgetMiB), peak, row.budgetMiB, Number(r, "kept"),
                        Number(r, "dropped"));
        }
    }
    std::printf("\n");
}

void PrintQueries(const LogRow& row, const Record& r) {
    // Covers an empty record as well as one without the check, so the at() below finds its key.
    if (!r.count("query_check")) {
        std::printf("%-20s FAILED (see messages above)\n", row.name.c_str());
        return;
    }
    // The target applies to every kind of query, so the slowest of the five decides. The range is
    // many calls in a row and has a limit of its own.
    const double single =
        std::max({Number(r, "char_ms"), Number(r, "word_ms"), Number(r, "line_ms"),
                  Number(r, "point_ms"), Number(r, "rect_ms")});
    const double range = Number(r, "range_ms");
    std::printf("%-20s %8.3f %8.3f %8.3f %8.3f %8.3f %10.1f %8.1f  %-6s", row.name.c_str(),
                Number(r, "char_ms"), Number(r, "word_ms"), Number(r, "line_ms"),
                Number(r, "point_ms"), Number(r, "rect_ms"), range, Number(r, "range_ns_per_char"),
                r.at("query_check").c_str());
    if (row.lines >= QueryTargetLines)
        std::printf("  each query<%.0fms %s", MaxQueryMs, Met(single < MaxQueryMs));
    if (row.lines <= RangeTargetLines)
        std::printf("  range<%.0fms %s", MaxRangeMs, Met(range < MaxRangeMs));
    std::printf("\n");
}

// The baseline's record has no log_check, so only a window's run is required to carry one.
bool Checked(const Record& r, bool window) {
    return !r.empty() && r.at("read_check") == "ok" &&
           (!window || (r.count("log_check") && r.at("log_check") == "ok"));
}

// The query rows, each in a process of its own; false when one failed or
// answered wrong.
bool DriveQueries(const std::string& mode, const std::string& only) {
    bool allChecked = true;
    std::vector<LogRow> queryRows = QueryRows(mode);
    // An empty `only` is found in every name and so keeps all rows.
    std::erase_if(queryRows,
                  [&](const LogRow& row) { return row.name.find(only) == std::string::npos; });
    std::vector<Record> queries;
    for (const LogRow& row : queryRows) {
        std::fprintf(stderr, "log: %s\n", row.name.c_str());
        queries.push_back(RunChild("queries", row));
        // The reference is used up before the next push_back, which may move the records.
        const Record& r = queries.back();
        allChecked = allChecked && r.count("query_check") && r.at("query_check") == "ok";
    }
    // With every row filtered out no heading is printed, and the result stays true.
    if (!queryRows.empty()) {
        std::printf("\naccessibility queries of the shown log, 20-character lines: the slowest "
                    "of 7 calls at an offset in the middle (out of view) and one in view, in ms; "
                    "range: every character's box in turn, as the bridge works out a range's "
                    "extents\n");
        std::printf("%-20s %8s %8s %8s %8s %8s %10s %8s  %-6s  %s\n", "log", "char", "word", "line",
                    "point", "box", "range ms", "ns/char", "check", "targets");
        for (std::size_t i = 0; i < queryRows.size(); ++i)
            PrintQueries(queryRows[i], queries[i]);
    }
    std::fflush(stdout);
    return allChecked;
}

} // namespace

bool DriveLog(const std::string& mode, const std::string& only) {
    std::vector<LogRow> rows = Rows(mode);
    std::erase_if(rows,
                  [&](const LogRow& row) { return row.name.find(only) == std::string::npos; });
    // A filter such as "queries" matches none of the log rows but may still name query rows, so
    // those get their turn.
    if (rows.empty())
        return DriveQueries(mode, only);
    struct Runs {
        Record window, baseline;
    };
    std::vector<Runs> runs;
    bool allChecked = true;
    for (const LogRow& row : rows) {
        std::fprintf(stderr, "log: %s\n", row.name.c_str());
        // Braces evaluate their items from left to right, so the window's run has finished before
        // the baseline's starts and the two do not compete for the machine.
        Runs run{RunChild("window", row), RunChild("baseline", row)};
        allChecked = allChecked && Checked(run.window, true) && Checked(run.baseline, false);
        // Past the budget some lines must have left, and only then.
        const bool dropped = Number(run.window, "dropped") > 0;
        // Fails in both directions: a budget row that dropped nothing, and a row without a budget
        // that dropped something.
        allChecked = allChecked && dropped == (row.budgetMiB > 0);
        runs.push_back(run);
    }
    std::printf("\nreceive log of 20-character lines; read: 1,000 lines from the middle through "
                "the accessible text (the first read, then the median of 4 more); word: the "
                "word there (the baseline's copy of the whole text left out past 10M lines); "
                "append: the median of 15 parts\n");
    std::printf("%-26s %-9s %7s %7s %9s %8s %8s %8s %9s  %-6s  %s\n", "log", "store", "B/line",
                "HWM/RSS", "append ns", "read ms", "warm ms", "read +KB", "word ms", "check",
                "targets (window)");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PrintRun(rows[i], "window", runs[i].window, true);
        PrintRun(rows[i], "baseline", runs[i].baseline, false);
        // Each ratio is window over baseline, so 0.50x means half the baseline's cost. A baseline
        // figure of 0 prints 0 in place of a division, and a word time of -1 on either side leaves
        // the dash.
        if (!runs[i].window.empty() && !runs[i].baseline.empty()) {
            const Figures w = FiguresOf(runs[i].window);
            const Figures b = FiguresOf(runs[i].baseline);
            char word[32] = "-";
            if (w.wordMs >= 0 && b.wordMs > 0)
                std::snprintf(word, sizeof word, "%.4fx", w.wordMs / b.wordMs);
            std::printf("%-26s %-9s %6.2fx %7s %8.2fx %7.3fx %7.2fx %8s %9s\n", "", "ratio",
                        b.bytesPerLine > 0 ? w.bytesPerLine / b.bytesPerLine : 0, "",
                        b.appendNs > 0 ? w.appendNs / b.appendNs : 0,
                        b.readMs > 0 ? w.readMs / b.readMs : 0,
                        b.warmMs > 0 ? w.warmMs / b.warmMs : 0, "", word);
        }
    }
    // Sends the table out before the query rows start, which may run for a long time and write
    // their progress to standard error.
    std::fflush(stdout);
    // Run before the results are combined: inside the && below, a failed log row would skip the
    // queries altogether.
    const bool queriesChecked = DriveQueries(mode, only);
    return allChecked && queriesChecked;
}

} // namespace bench
