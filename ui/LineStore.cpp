// How the store grows and how it keeps within its budget. Reading the lines
// back is in LineStoreText.cpp.

#include "ui/LineStore.h"

#include <QStringList>
#include <QtGlobal>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace wirelet {

namespace {

// Lines go as raw bytes into mapped chunks and are indexed by blocks; when a new block would pass
// the memory budget or the line limit, the oldest blocks leave first. Append writes straight on
// while the newest block has room. Otherwise StartBlock plans the drop with BlocksToDrop, tells
// the handler, carries it out with DropBlocks and then maps a chunk if one is needed. Both drop
// methods must free memory by the same rules, or the plan and memory_ disagree.
constexpr qint64 MiB = qint64{1} << 20;
constexpr qint64 MaxDefaultBudget = qint64{4} * 1024 * MiB;
// Chunks are a sixteenth of the budget, so that the oldest lines leave in
// steps of a sixteenth at most, within these bounds.
constexpr qint64 MinChunkBytes = qint64{4} * 1024;
constexpr qint64 MaxChunkBytes = 4 * MiB;
// How far ahead of its lines a chunk is made resident: some ten thousand
// frames' lines, so that a small log stays small.
constexpr qint64 PopulateStep = qint64{256} * 1024;

} // namespace

qint64 LineStore::DefaultBudget() {
    bool ok = false;
    const qint64 knob = qgetenv("WIRELET_LOG_BUDGET_MB").toLongLong(&ok);
    if (ok && knob > 0 && knob <= MaxDefaultBudget)
        return knob * MiB;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return MaxDefaultBudget;
    return std::min(qint64{pages} * pageSize / 4, MaxDefaultBudget);
}

// The floor of 2 lines leaves room for the note and one line. A 1 MiB budget gives 64 KiB chunks.
LineStore::LineStore(qint64 budgetBytes, qint64 maxLines)
    : budget_(std::max<qint64>(budgetBytes, 1)), maxLines_(std::max<qint64>(maxLines, 2)),
      chunkBytes_(std::clamp(budget_ / 16, MinChunkBytes, MaxChunkBytes)) {}

LineStore::~LineStore() = default;

void LineStore::Unmap::operator()(char* bytes) const {
    munmap(bytes, size);
}

void LineStore::SetLeavingHandler(std::function<void(qint64)> handler) {
    leaving_ = std::move(handler);
}

QString LineStore::NoteText(const Losses& losses) {
    QStringList clauses;
    // With no losses at all this clause still appears, with 0, so the brackets are never empty.
    if (losses.overBudget > 0 || losses.outOfMemory == 0)
        clauses << QStringLiteral("%1 earlier lines dropped: log memory budget reached")
                       .arg(losses.overBudget);
    if (losses.outOfMemory > 0)
        clauses << QStringLiteral("%1 frames not shown: out of memory").arg(losses.outOfMemory);
    return u'[' + clauses.join(QStringLiteral("; ")) + u']';
}

void LineStore::CountLost() {
    Losses after = losses_;
    ++after.outOfMemory;
    const qint64 size = NoteText(after).size();
    losses_ = after;
    noteSize_ = size;
}

void LineStore::Append(QByteArrayView narrowText) {
    const qint64 size = narrowText.size();
    // The next line starts at the block's present size, which must fit 16 bits: at 65535 bytes a
    // line still joins, at 65536 it does not. The budget needs no check here, since StartBlock
    // charged the whole chunk and block.
    const bool joins = newest_ != nullptr && newest_->count < BlockLines &&
                       newest_->size <= UINT16_MAX && writing_->capacity - writing_->used >= size &&
                       keptLines_ + 1 + NoteLines() <= maxLines_;
    if (!joins)
        StartBlock(size);
    Block& block = *newest_;
    Chunk& chunk = *writing_;
    if (chunk.used + size > chunk.populated)
        Populate(chunk, chunk.used + size);
    if (size > 0)
        std::memcpy(chunk.bytes.get() + chunk.used, narrowText.data(), static_cast<size_t>(size));
    // Decoding text that is not plain may allocate and throw, so it comes before the counters
    // move; bytes already copied then lie past chunk.used and are not part of any line.
    const qint64 chars = CharCount(narrowText);
    block.starts[block.count] = static_cast<std::uint16_t>(block.size);
    block.size += size;
    block.chars += chars;
    ++block.count;
    chunk.used += size;
    ++keptLines_;
    ++appended_;
    // The extra 1 is the separator: after "ab" and "cde" the next line begins at 7.
    nextChar_ += chars + 1;
}

void LineStore::Populate(Chunk& chunk, qint64 end) {
    // Rounds to the step above `end`: 300 KiB gives 512 KiB, and so does exactly 256 KiB, unless
    // the chunk ends sooner.
    const qint64 to = std::min(chunk.capacity, (end / PopulateStep + 1) * PopulateStep);
    // Where the kernel cannot (before 5.14), the pages fault in as written.
    madvise(chunk.bytes.get() + chunk.populated, static_cast<size_t>(to - chunk.populated),
            MADV_POPULATE_WRITE);
    chunk.populated = to;
}

void LineStore::StartBlock(qint64 lineBytes) {
    const bool fitsChunk =
        !chunks_.empty() && chunks_.back().capacity - chunks_.back().used >= lineBytes;
    const qint64 page = sysconf(_SC_PAGESIZE);
    // A line longer than the usual chunk gets a larger one: with 4096-byte pages and chunks, 5000
    // bytes map 8192.
    const qint64 newChunk =
        fitsChunk ? 0 : (std::max(chunkBytes_, lineBytes) + page - 1) / page * page;
    const qint64 leaving = BlocksToDrop(newChunk + BlockCost, fitsChunk);
    if (leaving > 0) {
        if (leaving_) {
            qint64 lines = 0;
            for (qint64 i = 0; i < leaving; ++i)
                lines += blocks_[static_cast<size_t>(i)].count;
            leaving_(lines);
        }
        DropBlocks(leaving, fitsChunk);
        // The note grows with its digits, from 9 to 10 lines dropped for instance, and
        // FramesOffset relies on its exact length.
        noteSize_ = NoteText(losses_).size();
    }
    if (!fitsChunk) {
        void* bytes = mmap(nullptr, static_cast<size_t>(newChunk), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bytes == MAP_FAILED)
            throw std::bad_alloc();
        Chunk& chunk = chunks_.emplace_back();
        chunk.bytes = {static_cast<char*>(bytes), Unmap{static_cast<size_t>(newChunk)}};
        chunk.capacity = newChunk;
        memory_ += newChunk;
    }
    Chunk& chunk = chunks_.back();
    Block& block = blocks_.emplace_back();
    // Numbered from the first line ever, so blocks need no renumbering when older ones leave.
    block.firstLine = appended_;
    block.firstChar = nextChar_;
    block.bytes = chunk.bytes.get() + chunk.used;
    ++chunk.blocks;
    memory_ += BlockCost;
    // A deque keeps its elements where they are as it grows and shrinks at
    // its ends: these stay good until the next block.
    newest_ = &block;
    writing_ = &chunk;
}

qint64 LineStore::BlocksToDrop(qint64 need, bool keepLastChunk) const {
    qint64 memory = memory_;
    qint64 lines = keptLines_;
    size_t dropped = 0;
    size_t chunk = 0;
    qint64 leftInChunk = chunks_.empty() ? 0 : chunks_.front().blocks;
    const auto over = [&] {
        // The first drop brings the note, which takes a line itself. With a limit of 1024 and two
        // full blocks, dropping one leaves 512 + 1 + 1, which fits.
        const qint64 note = HasNote() || dropped > 0 ? 1 : 0;
        return memory + need > budget_ || lines + 1 + note > maxLines_;
    };
    while (dropped < blocks_.size() && over()) {
        memory -= BlockCost;
        lines -= blocks_[dropped].count;
        ++dropped;
        // A block alone frees just BlockCost; the chunk's capacity comes back with its last block,
        // so several may have to leave.
        if (--leftInChunk == 0) {
            const bool last = chunk + 1 == chunks_.size();
            if (!(last && keepLastChunk))
                memory -= chunks_[chunk].capacity;
            ++chunk;
            leftInChunk = chunk < chunks_.size() ? chunks_[chunk].blocks : 0;
        }
    }
    return static_cast<qint64>(dropped);
}

void LineStore::DropBlocks(qint64 blocks, bool keepLastChunk) {
    for (qint64 i = 0; i < blocks; ++i) {
        const qint64 lines = blocks_.front().count;
        keptLines_ -= lines;
        losses_.overBudget += lines;
        blocks_.pop_front();
        memory_ -= BlockCost;
        // A chunk goes with its last block, unless the next line is to be
        // written into it.
        Chunk& chunk = chunks_.front();
        // A chunk kept empty stays charged, and its `used` is not reset: the next block starts
        // after the old bytes.
        if (--chunk.blocks > 0 || (chunks_.size() == 1 && keepLastChunk))
            continue;
        memory_ -= chunk.capacity;
        chunks_.pop_front();
    }
}

} // namespace wirelet
