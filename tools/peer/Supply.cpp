// What a run sends: frames, --raw blocks, --stdin lines or a recording, and when.

#include "tools/peer/Supply.h"

#include "net/DataFrame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace peer {

namespace {

constexpr std::size_t ReadChunk = 65536;
// --stdin reads on while fewer lines than this wait for the slowest outlet.
constexpr long long HeldLines = 1024;
// The most one UDP datagram carries over IPv4: 65535 less the IP and UDP headers.
constexpr std::size_t MaxDatagram = 65507;
// Over TCP a --raw block is queued in pieces of this size, so that a large
// file is never held whole (once for each connection).
constexpr std::size_t RawPiece = 65536;
// A --raw block that cannot be read again from its start (a pipe) is held
// whole for the later rounds and connections; beyond this, give a file.
constexpr std::size_t MaxHeldBlock = std::size_t{64} * 1024 * 1024;

// A file to read, or standard input for "-": a regular file or a pipe (a
// socket reads as one). Anything else is refused before a byte is read: a
// directory, and a device such as /dev/zero, which never ends.
struct Input {
    Fd own;
    int fd = STDIN_FILENO;
    bool regular = false;
    long long size = 0; // a regular file's, as it was when opened
};

Input OpenInput(const std::string& path) {
    Input input;
    if (path != "-") {
        input.own = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!input.own)
            Fail(ExitUsage, "cannot read '" + path + "': " + std::strerror(errno));
        input.fd = input.own.Get();
    }
    struct stat info {};
    if (::fstat(input.fd, &info) != 0)
        Fail(ExitUsage, "cannot read '" + path + "': " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        Fail(ExitUsage, "cannot read '" + path + "': " + std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISSOCK(info.st_mode))
        Fail(ExitUsage, "cannot read '" + path + "': not a regular file or a pipe");
    input.regular = S_ISREG(info.st_mode);
    input.size = static_cast<long long>(info.st_size);
    return input;
}

// Reads to the end in pieces, handing each to `take`. Read with read(2) so
// that every failure shows.
template <typename Take> void ReadAll(const Input& input, const std::string& path, Take take) {
    char buffer[ReadChunk];
    for (;;) {
        const ssize_t n = ::read(input.fd, buffer, sizeof buffer);
        if (n > 0)
            take(std::string_view(buffer, static_cast<std::size_t>(n)));
        else if (n == 0)
            return;
        else if (errno != EINTR)
            Fail(ExitUsage, "cannot read '" + path + "': " + std::strerror(errno));
    }
}

// The whole content, failing with `tooLong` past `limit` bytes (before
// reading on).
std::string ReadHeld(const Input& input, const std::string& path, std::size_t limit,
                     const std::string& tooLong) {
    std::string content;
    ReadAll(input, path, [&](std::string_view piece) {
        if (piece.size() > limit - content.size())
            Fail(ExitUsage, tooLong);
        content.append(piece);
    });
    return content;
}

} // namespace

Supply::Supply(const Options& options) : options_(options), indexCounter_(options.indexFrom) {
    if (options.role == Role::Replay) {
        kind_ = Kind::Replay;
        const Input input = OpenInput(options.recording);
        RecordingReader reader(options.recording, !options.asFastAsPossible);
        ReadAll(input, options.recording, [&](std::string_view piece) { reader.Feed(piece); });
        recording_ = reader.Finish();
    } else if (options.stdinLines) {
        kind_ = Kind::Lines;
    } else if (!options.rawFiles.empty()) {
        kind_ = Kind::Raw;
        for (const auto& path : options.rawFiles)
            AddRaw(path);
        if (__builtin_mul_overflow(options.count, piecesPerRound_, &rawPieces_))
            Fail(ExitUsage, "--count " + std::to_string(options.count) +
                                " rounds of the --raw blocks in pieces of 64 KiB are more "
                                "than 9223372036854775807 pieces");
    } else {
        kind_ = Kind::Frames;
    }
}

void Supply::AddRaw(const std::string& path) {
    Input input = OpenInput(path);
    RawBlock block;
    // A datagram is one block whatever its size: held whole, and no larger
    // than a datagram can be.
    const bool datagram = options_.role != Role::TcpConnect && options_.role != Role::TcpListen;
    if (datagram) {
        block.held = ReadHeld(input, path, MaxDatagram,
                              "'" + path + "' holds more than " + std::to_string(MaxDatagram) +
                                  " bytes, more than one UDP datagram carries");
        block.size = static_cast<long long>(block.held.size());
        block.pieces = 1;
    } else {
        // A file is read again, piece by piece, as each piece is queued; one
        // whose size is not told (as in /proc) and a pipe are read now.
        if (input.regular && input.size > 0) {
            block.fd = input.fd;
            block.file = std::move(input.own); // none for standard input
            block.size = input.size;
        } else {
            block.held = ReadHeld(input, path, MaxHeldBlock,
                                  "'" + path +
                                      "' gives more than 64 MiB; a --raw block that "
                                      "is not a file is held whole: give a file");
            block.size = static_cast<long long>(block.held.size());
        }
        const auto piece = static_cast<long long>(RawPiece);
        block.pieces = std::max(1LL, (block.size + piece - 1) / piece);
    }
    block.path = path;
    block.firstPiece = piecesPerRound_;
    piecesPerRound_ += block.pieces;
    raw_.push_back(std::move(block));
}

std::pair<const Supply::RawBlock*, long long> Supply::RawPieceAt(long long k) const {
    const long long inRound = k % piecesPerRound_;
    const auto after =
        std::upper_bound(raw_.begin(), raw_.end(), inRound,
                         [](long long at, const RawBlock& block) { return at < block.firstPiece; });
    const RawBlock& block = *std::prev(after);
    return {&block, inRound - block.firstPiece};
}

std::string Supply::RawBytes(long long k) {
    const auto [block, piece] = RawPieceAt(k);
    if (block->pieces == 1 && block->fd < 0)
        return block->held;
    const long long offset = piece * static_cast<long long>(RawPiece);
    const auto length =
        static_cast<std::size_t>(std::min<long long>(RawPiece, block->size - offset));
    if (block->fd < 0)
        return block->held.substr(static_cast<std::size_t>(offset), length);
    // A file that shrank since the start gives what it still holds.
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(block->fd, bytes.data() + got, length - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail(ExitUsage, "cannot read '" + block->path + "': " + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

bool Supply::EndsBlock(long long k) const {
    if (kind_ != Kind::Raw)
        return true;
    const auto [block, piece] = RawPieceAt(k);
    return piece == block->pieces - 1;
}

long long Supply::Known() const {
    switch (kind_) {
    case Kind::Frames:
        return options_.count;
    case Kind::Raw:
        return rawPieces_;
    case Kind::Lines:
        return linesBase_ + static_cast<long long>(lines_.size());
    case Kind::Replay:
        return static_cast<long long>(recording_.size());
    }
    return 0;
}

bool Supply::Complete() const {
    return kind_ != Kind::Lines || inputEnded_;
}

std::string Supply::Frame(std::string_view text) {
    auto frame = wirelet::DataFrame::Build(text, indexCounter_);
    // The counter runs on mod 65536 in Index; kept non-negative for Build.
    indexCounter_ =
        indexCounter_ == std::numeric_limits<std::int32_t>::max() ? 0 : indexCounter_ + 1;
    frame.OpCode = options_.opCode;
    frame.Command = options_.command;
    const auto bytes = frame.ToBytes();
    return std::string(bytes.begin(), bytes.end());
}

std::string Supply::Block(long long k) {
    switch (kind_) {
    case Kind::Frames:
        return Frame(options_.text);
    case Kind::Raw:
        if (RawPieceAt(k).second == 0)
            ++blocksBegun_;
        return RawBytes(k);
    case Kind::Lines:
        return Frame(lines_[static_cast<std::size_t>(k - linesBase_)]);
    case Kind::Replay:
        return recording_[static_cast<std::size_t>(k)].bytes;
    }
    return {};
}

Clock::time_point Supply::DueAt(long long k, long long produced) const {
    if (kind_ == Kind::Replay) {
        if (options_.asFastAsPossible)
            return start_;
        const double offset =
            recording_[static_cast<std::size_t>(k)].elapsed - recording_[0].elapsed;
        return start_ + Seconds(offset / options_.speed);
    }
    if (options_.rate <= 0)
        return start_;
    if (kind_ == Kind::Raw) {
        // --rate counts blocks: the rest of a block follows its first piece.
        if (RawPieceAt(k).second != 0)
            return start_;
        produced = blocksBegun_;
    }
    return start_ + Seconds(static_cast<double>(produced) / options_.rate);
}

bool Supply::WantsInput(long long slowest) const {
    return kind_ == Kind::Lines && !inputEnded_ && Known() - slowest < HeldLines;
}

void Supply::AddLine(std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    lines_.push_back(std::move(line));
}

void Supply::ReadInput() {
    char buffer[ReadChunk];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return;
        Fail(ExitUsage, std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (n == 0) {
        inputEnded_ = true;
        if (!partial_.empty()) // a last line without its line end
            AddLine(std::exchange(partial_, {}));
        return;
    }
    // A frame holds 120 bytes of a line (and one more tells a cut "\r" from a
    // line end): the rest of a long line is never kept.
    auto keep = [this](std::string_view piece) {
        const std::size_t room =
            wirelet::ContentSize + 1 - std::min(partial_.size(), wirelet::ContentSize + 1);
        partial_.append(piece.substr(0, room));
    };
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
        keep(chunk.substr(0, end));
        AddLine(std::exchange(partial_, {}));
        chunk.remove_prefix(end + 1);
    }
    keep(chunk);
}

void Supply::Release(long long slowest) {
    while (!lines_.empty() && linesBase_ < slowest) {
        lines_.pop_front();
        ++linesBase_;
    }
}

} // namespace peer
