#pragma once
// The receive log's lines, without a widget, in memory about as lean as their
// text. A line's bytes sit in fixed-size chunks (never moved once written, so
// memory grows chunk by chunk with no copy); lines are indexed in blocks of up
// to BlockLines: a block holds where its lines begin in the whole text (its
// first line's number and character offset, 64-bit) and, a line, a 16-bit
// offset of where it begins in the block's bytes. A line is decoded (as
// narrow, UTF-8, text) only when it is read.
//
// The store keeps within a memory budget. When a line would take it past the
// budget, the oldest blocks leave, and from then on the first line of the
// text is a note that says how many lines left ([N earlier lines dropped: log
// memory budget reached]). Lines are numbered in the text as it reads now:
// line 0 is the note once there is one, and numbers and offsets shift when
// lines leave. Counts, line numbers and character offsets are 64-bit.

#include <QByteArrayView>
#include <QString>

#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace wirelet {

class LineStore {
public:
    // A place in the text: a line and a column in that line's shown text.
    struct Position {
        qint64 line = 0;
        int column = 0;
        friend auto operator<=>(const Position&, const Position&) = default;
    };

    // Lines that are not in the log, by why; the note line reports them, a
    // clause of NoteText for each reason.
    struct Losses {
        qint64 overBudget = 0;  // oldest lines that left to keep within the budget
        qint64 outOfMemory = 0; // frames never stored: memory could not be had
        bool Any() const { return overBudget > 0 || outOfMemory > 0; }
    };

    static constexpr int BlockLines = 512;
    // Lines the text may hold, the note included: the view scrolls by line
    // with an int. The oldest leave past it, as past the memory budget.
    static constexpr qint64 MaxLines = INT32_MAX - 1;

    // The budget when nothing says otherwise: a quarter of physical memory or
    // 4 GiB, whichever is less. WIRELET_LOG_BUDGET_MB (whole MiB, above 0)
    // changes it: a knob for tests and benchmarks.
    static qint64 DefaultBudget();

    explicit LineStore(qint64 budgetBytes = DefaultBudget(), qint64 maxLines = MaxLines);
    LineStore(const LineStore&) = delete;
    LineStore& operator=(const LineStore&) = delete;
    ~LineStore();

    // Appends one line at the end; the oldest lines may leave first (see
    // SetLeavingHandler).
    void Append(QByteArrayView narrowText);
    // A line that could not be stored (memory could not be had) is counted
    // on the note line instead. Allocates nothing but the note's text; when
    // even that fails it throws and nothing has changed.
    void CountLost();
    // Called with the number of oldest lines about to leave, while they are
    // still there to read, before the note changes. It must not append.
    void SetLeavingHandler(std::function<void(qint64 lines)> handler);

    // Lines in the text, the note included.
    qint64 Count() const { return keptLines_ + NoteLines(); }
    bool IsEmpty() const { return Count() == 0; }
    bool HasNote() const { return losses_.Any(); }
    int NoteLines() const { return HasNote() ? 1 : 0; }
    const Losses& Lost() const { return losses_; }
    // Lines ever appended, whether still here or not.
    qint64 Appended() const { return appended_; }
    static QString NoteText(const Losses& losses);

    // The shown text of one line, always one line: every control character
    // but TAB, and the Unicode line and paragraph separators, read as a mark,
    // the character's code in hex (\x0a, \x85, \u2028); a no-break space
    // reads as ' ', as in a plain-text document.
    QString Line(qint64 line) const;
    // The whole text, lines joined by '\n'.
    QString AllText() const;
    // [start, end) of AllText(), built from the lines it covers only.
    QString Text(qint64 start, qint64 end) const;

    // Offsets in AllText().
    qint64 CharacterCount() const;
    qint64 LineStartOffset(qint64 line) const;
    qint64 LineEndOffset(qint64 line) const;
    // The position of an offset (an offset on a separator is the end of the
    // line before it).
    Position PositionAt(qint64 offset) const;
    qint64 OffsetOf(Position position) const;

    // What counts against the budget: the chunks and the block index.
    qint64 MemoryBytes() const { return memory_; }
    qint64 Budget() const { return budget_; }

private:
    struct Block {
        qint64 firstLine = 0; // of every line appended, counted from the first ever
        qint64 firstChar = 0; // its first character in the text of every line ever
        const char* bytes = nullptr;
        qint64 size = 0;  // bytes of its lines
        qint64 chars = 0; // characters of its lines, separators not counted
        int count = 0;
        std::uint16_t starts[BlockLines]; // starts[i]: line i's first byte, from `bytes`
    };
    // A block costs itself, its allocation's header and its place in the
    // deque's map.
    static constexpr qint64 BlockCost = sizeof(Block) + 32;
    // Chunks are mapped pages of their own: a page is resident only once
    // written, and every page of a chunk goes back to the system with it.
    struct Unmap {
        size_t size;
        void operator()(char* bytes) const;
    };
    struct Chunk {
        std::unique_ptr<char, Unmap> bytes;
        qint64 capacity = 0;
        qint64 used = 0;
        qint64 populated = 0; // bytes made resident ahead of the lines (Populate)
        qint64 blocks = 0;    // blocks whose lines are here
    };
    struct Place {
        size_t block; // in blocks_
        int index;    // the line in the block
    };

    void StartBlock(qint64 lineBytes);
    // Makes the chunk resident up to at least `end` bytes, a step ahead at a
    // time in one call, rather than a page fault for every page a flood of
    // lines writes.
    static void Populate(Chunk& chunk, qint64 end);
    // Blocks that must leave, oldest first, so that `need` more bytes fit.
    qint64 BlocksToDrop(qint64 need, bool keepLastChunk) const;
    void DropBlocks(qint64 blocks, bool keepLastChunk);

    // Frame lines are the lines appended that are still here, 0 the oldest.
    size_t BlockOf(qint64 frameLine) const;
    Place Find(qint64 frameLine) const;
    // The line after `place`; false past the last.
    bool Next(Place& place) const;
    QByteArrayView Bytes(Place place) const;
    // Characters of a line's shown text.
    static qint64 CharCount(QByteArrayView bytes);
    qint64 LineChars(Place place) const { return CharCount(Bytes(place)); }
    // Where a frame line begins in the text of every line ever appended.
    qint64 FrameStart(qint64 frameLine) const;
    qint64 NoteSize() const { return noteSize_; }
    // Where the kept lines begin in AllText(), and in the text of every line.
    qint64 FramesOffset() const { return HasNote() ? NoteSize() + 1 : 0; }
    qint64 FramesFirstChar() const { return blocks_.empty() ? 0 : blocks_.front().firstChar; }

    qint64 budget_;
    qint64 maxLines_;
    qint64 chunkBytes_;
    std::deque<Chunk> chunks_;
    std::deque<Block> blocks_;
    Block* newest_ = nullptr;  // blocks_.back(), where the next line goes if it fits
    Chunk* writing_ = nullptr; // chunks_.back()
    qint64 memory_ = 0;
    qint64 keptLines_ = 0;
    qint64 appended_ = 0;
    qint64 nextChar_ = 0; // where the next line begins in the text of every line ever
    Losses losses_;
    qint64 noteSize_ = 0; // of NoteText(losses_), once there is a note
    std::function<void(qint64)> leaving_;
};

} // namespace wirelet
