// The receive log on its own, in a process of its own, at a given number of
// 20-character lines: what a line costs in resident memory, how far memory
// rose above that on the way, how long an append takes, and what a read of
// 1,000 lines from the middle costs through the accessible text interface (in
// process, as the accessibility bridge calls it).
//
// "window" is the log the window shows (its budget from WIRELET_LOG_BUDGET_MB
// when the driver sets it). "baseline" is the store the log had before: every
// line's bytes in one growing byte array, one offset a line, and a character
// table of one offset a line built on first use, read the way its accessible
// interface read it (the lines decoded as the log decodes them, without the
// normalisation pass, which leaves these lines as they are).
//
// "queries" is the window's log asked what a screen reader asks: single
// queries at an offset, and a whole range's extents.

#include "bench/LogBench.h"
#include "bench/Probe.h"
#include "ui/PlainAccessibleText.h"
#include "ui/ReceiveLog.h"
#include "ui/ReceiveLogAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr int LinesRead = 1000;
constexpr int Reads = 5;
constexpr int AppendParts = 15;
// Past this many lines the baseline's copy of the whole text for a word is
// left out: gigabytes on a shared machine.
constexpr std::int64_t WholeTextLines = 10'000'000;
constexpr std::int64_t EventsEvery = 65536; // lines between two rounds of the event loop

struct Memory {
    std::int64_t resident = 0;
    std::int64_t highWater = 0;
};

// VmRSS and VmHWM of this process.
Memory ReadMemory() {
    std::ifstream status("/proc/self/status");
    Memory memory;
    std::string key;
    std::int64_t kib = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> kib)
            memory.resident = kib * 1024;
        else if (key == "VmHWM:" && status >> kib)
            memory.highWater = kib * 1024;
    }
    return memory;
}

QByteArray LineOf(std::int64_t n) {
    return "frame " + QByteArray::number(n).rightJustified(14, '0');
}

// LineOf(0), LineOf(1) and so on, counted up in a buffer of its own so that
// making a line costs next to nothing beside appending it.
class LineMaker {
public:
    QByteArrayView Next() {
        if (started_) {
            for (int i = LineSize - 1; i >= 6 && ++line_[i] > '9'; --i)
                line_[i] = '0';
        }
        started_ = true;
        return {line_, LineSize};
    }

private:
    static constexpr int LineSize = 20;
    char line_[LineSize + 1] = "frame 00000000000000";
    bool started_ = false;
};

// The store as it was: the baseline.
class ArenaLog {
public:
    void Append(QByteArrayView text) {
        bytes_.append(text);
        ends_.append(bytes_.size());
    }
    qsizetype CharacterCount() const {
        Extend();
        return charEnds_.isEmpty() ? 0 : charEnds_.back();
    }
    // text(start, end) and the line at an offset, as the accessible
    // interface of the time answered them.
    QString Text(qsizetype start, qsizetype end) const {
        const auto [fromLine, fromColumn] = PositionAt(start);
        const qsizetype toLine = PositionAt(end).first;
        QString text;
        for (qsizetype line = fromLine; line <= toLine; ++line) {
            if (line > fromLine)
                text += u'\n';
            text += Line(line);
        }
        return text.mid(fromColumn, end - start);
    }
    qsizetype LineStartAt(qsizetype offset) const {
        const qsizetype line = PositionAt(offset).first;
        return line > 0 ? charEnds_.at(line - 1) + 1 : 0;
    }

private:
    QString Line(qsizetype line) const {
        const qsizetype start = line > 0 ? ends_.at(line - 1) : 0;
        return QString::fromLocal8Bit(bytes_.constData() + start, ends_.at(line) - start);
    }
    void Extend() const {
        for (qsizetype line = charEnds_.size(); line < ends_.size(); ++line)
            charEnds_.append((line > 0 ? charEnds_.at(line - 1) + 1 : 0) + Line(line).size());
    }
    std::pair<qsizetype, qsizetype> PositionAt(qsizetype offset) const {
        Extend();
        const auto it = std::lower_bound(charEnds_.cbegin(), charEnds_.cend(), offset);
        const qsizetype line = std::min<qsizetype>(it - charEnds_.cbegin(), ends_.size() - 1);
        return {line, offset - (line > 0 ? charEnds_.at(line - 1) + 1 : 0)};
    }

    QByteArray bytes_;
    QList<qsizetype> ends_;
    mutable QList<qsizetype> charEnds_;
};

// The lines read: LinesRead whole lines, each the one after the one before.
bool ReadIsRight(const QString& text) {
    const QStringList lines = text.split(u'\n');
    if (lines.size() != LinesRead)
        return false;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines.at(i) != QString::fromLatin1(LineOf(lines.front().mid(6).toLongLong() + i)))
            return false;
    return true;
}

// The slowest of QueryRuns calls of `query`, in ms: one call is what the
// window is blocked for.
template <typename Query> double WorstMs(Query query) {
    constexpr int QueryRuns = 7;
    double worst = 0;
    for (int i = 0; i < QueryRuns; ++i) {
        const std::int64_t start = NowNs();
        query();
        worst = std::max(worst, double(NowNs() - start) / 1e6);
    }
    return worst;
}

// The queries a screen reader makes of the shown log, at an offset in the
// middle of the text (out of view) and one in view: the character, word and
// line there, the offset at a point, a character's box; then a whole range's
// extents as the accessibility bridge works them out, a character's box at a
// time.
int RunQueries(wirelet::ReceiveLog& log, std::int64_t lines) {
    LineMaker maker;
    for (std::int64_t n = 0; n < lines; ++n) {
        log.AppendLine(maker.Next());
        if (n % EventsEvery == 0)
            QApplication::processEvents();
    }
    log.Flush();
    QApplication::processEvents();
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&log)->textInterface();
    const int count = text->characterCount();
    const int middle = count / 2 + 3;
    const int inView = count - 5;
    int start = 0;
    int end = 0;
    QString found;
    bool right = true;
    const auto at = [&](int offset, QAccessible::TextBoundaryType type) {
        return WorstMs([&] { found = text->textAtOffset(offset, type, &start, &end); });
    };
    Record r;
    r["lines"] = std::to_string(lines);
    // Out of view first, then in view, whose answer is checked.
    double charMs = at(middle, QAccessible::CharBoundary);
    charMs = std::max(charMs, at(inView, QAccessible::CharBoundary));
    right = right && found.size() == 1;
    double wordMs = at(middle, QAccessible::WordBoundary);
    wordMs = std::max(wordMs, at(inView, QAccessible::WordBoundary));
    right = right && !found.isEmpty();
    double lineMs = at(middle, QAccessible::LineBoundary);
    lineMs = std::max(lineMs, at(inView, QAccessible::LineBoundary));
    right = right && found.size() == 20;
    const QPoint point = log.viewport()->mapToGlobal(log.viewport()->rect().center());
    int hit = -1;
    const double pointMs = WorstMs([&] { hit = text->offsetAtPoint(point); });
    right = right && hit >= 0;
    QRect box;
    double rectMs = WorstMs([&] { box = text->characterRect(middle); });
    right = right && box.isEmpty();
    rectMs = std::max(rectMs, WorstMs([&] { box = text->characterRect(inView); }));
    right = right && !box.isEmpty();
    // The whole range: the box of every character, joined.
    const std::int64_t rangeStart = NowNs();
    QRect extents;
    for (int offset = 0; offset <= count; ++offset)
        extents |= text->characterRect(offset);
    const double rangeNs = double(NowNs() - rangeStart);
    right = right && extents.contains(box);
    r["char_ms"] = std::to_string(charMs);
    r["word_ms"] = std::to_string(wordMs);
    r["line_ms"] = std::to_string(lineMs);
    r["point_ms"] = std::to_string(pointMs);
    r["rect_ms"] = std::to_string(rectMs);
    r["range_ms"] = std::to_string(rangeNs / 1e6);
    r["range_ns_per_char"] = std::to_string(rangeNs / (count + 1.0));
    r["characters"] = std::to_string(count);
    r["query_check"] = right ? "ok" : "wrong_answer";
    std::printf("%s\n", FormatRecord(r).c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int RunLogBench(int argc, char** argv, const std::string& kind, std::int64_t lines) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // A screen reader reads the log as the window registers it.
    wirelet::InstallReceiveLogAccessibility();
    {
        // What the first painted line costs the process (fonts, glyphs,
        // layout caches) is no line's cost: paid here, before measuring.
        wirelet::ReceiveLog warmUp;
        warmUp.resize(569, 64);
        warmUp.show();
        warmUp.AppendLine(LineOf(0));
        warmUp.Flush();
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }
    if (kind == "queries") {
        wirelet::ReceiveLog log;
        log.resize(569, 64);
        log.show();
        QApplication::processEvents();
        return RunQueries(log, lines);
    }
    const bool window = kind == "window";
    wirelet::ReceiveLog log;
    ArenaLog arena;
    if (window) {
        log.resize(569, 64);
        log.show();
    }
    QApplication::processEvents();
    const Memory before = ReadMemory();

    // Appended in parts, each timed: the median part's time a line stands
    // for the run on a machine others are using too.
    LineMaker maker;
    std::vector<double> partNsPerLine;
    for (int part = 0; part < AppendParts; ++part) {
        const std::int64_t from = lines * part / AppendParts;
        const std::int64_t to = lines * (part + 1) / AppendParts;
        const std::int64_t startNs = NowNs();
        for (std::int64_t n = from; n < to; ++n) {
            const QByteArrayView line = maker.Next();
            if (window)
                log.AppendLine(line);
            else
                arena.Append(line);
            if (n % EventsEvery == 0)
                QApplication::processEvents();
        }
        if (to > from)
            partNsPerLine.push_back(double(NowNs() - startNs) / double(to - from));
    }
    log.Flush();
    QApplication::processEvents();
    const Memory full = ReadMemory();

    // A screen reader's read: how long the text is, where the line in the
    // middle begins, and the 1,000 lines from there.
    QAccessibleTextInterface* text =
        window ? QAccessible::queryAccessibleInterface(&log)->textInterface() : nullptr;
    constexpr int ReadChars = LinesRead * 21 - 1;
    std::vector<double> readMs;
    bool readRight = true;
    for (int i = 0; i < Reads; ++i) {
        const std::int64_t readStart = NowNs();
        QString read;
        if (window) {
            int start = 0;
            int end = 0;
            text->textAtOffset(text->characterCount() / 2, QAccessible::LineBoundary, &start, &end);
            read = text->text(start, start + ReadChars);
        } else {
            const qsizetype start = arena.LineStartAt(arena.CharacterCount() / 2);
            read = arena.Text(start, start + ReadChars);
        }
        readMs.push_back(double(NowNs() - readStart) / 1e6);
        readRight = readRight && ReadIsRight(read);
    }
    const Memory read = ReadMemory();

    // A word from the middle, as a screen reader moving by word asks for it.
    double wordMs = -1;
    bool wordRight = true;
    if (window || lines <= WholeTextLines) {
        const std::int64_t wordStart = NowNs();
        int start = 0;
        int end = 0;
        QString word;
        if (window) {
            word = text->textAtOffset(text->characterCount() / 2 + 8, QAccessible::WordBoundary,
                                      &start, &end);
        } else {
            const qsizetype count = arena.CharacterCount();
            // The interface of the time left words to Qt, which asks for all of the text.
            const wirelet::PlainAccessibleText whole(arena.Text(0, count));
            word = whole.QAccessibleTextInterface::textAtOffset(
                static_cast<int>(count / 2 + 8), QAccessible::WordBoundary, &start, &end);
        }
        wordMs = double(NowNs() - wordStart) / 1e6;
        wordRight = !word.isEmpty() && end - start == word.size();
    }

    Record r;
    r["lines"] = std::to_string(lines);
    r["resident_growth"] = std::to_string(full.resident - before.resident);
    r["high_water_growth"] = std::to_string(full.highWater - before.resident);
    r["append_ns_per_line"] = std::to_string(Median(partNsPerLine));
    r["read_first_ms"] = std::to_string(readMs.front());
    r["read_warm_ms"] =
        std::to_string(Median(std::vector<double>(readMs.begin() + 1, readMs.end())));
    r["read_resident_growth"] = std::to_string(read.resident - full.resident);
    r["read_high_water_growth"] = std::to_string(read.highWater - full.highWater);
    r["read_check"] = readRight && wordRight ? "ok" : "wrong_text";
    r["word_ms"] = std::to_string(wordMs);
    if (window) {
        r["kept"] = std::to_string(log.LineCount() - log.Lines().NoteLines());
        r["dropped"] = std::to_string(log.Lines().Lost().overBudget);
        r["budget"] = std::to_string(log.Lines().Budget());
        const bool lastRight = log.LastLine() == QString::fromLatin1(LineOf(lines - 1));
        const bool noteRight = !log.Lines().HasNote() ||
                               log.LineText(0) == wirelet::LineStore::NoteText(log.Lines().Lost());
        r["log_check"] = lastRight && noteRight ? "ok" : "wrong_lines";
    }
    std::printf("%s\n", FormatRecord(r).c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace bench
