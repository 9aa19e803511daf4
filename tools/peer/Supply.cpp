#include "tools/peer/Supply.h"

#include "net/DataFrame.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace peer {

namespace {

constexpr std::size_t ReadChunk = 65536;
// --stdin reads on while fewer lines than this wait for the slowest outlet.
constexpr long long HeldLines = 1024;

// A file's whole content, or standard input's for "-". Read with read(2) so
// that every failure shows, a directory's EISDIR included.
std::string ReadWhole(const std::string& path) {
    Fd own;
    int fd = STDIN_FILENO;
    if (path != "-") {
        own = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!own)
            Fail(ExitUsage, "cannot read '" + path + "': " + std::strerror(errno));
        fd = own.Get();
    }
    std::string content;
    char buffer[ReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            Fail(ExitUsage, "cannot read '" + path + "': " + std::strerror(errno));
        }
    }
}

} // namespace

Supply::Supply(const Options& options) : options_(options), indexCounter_(options.indexFrom) {
    if (options.role == Role::Replay) {
        kind_ = Kind::Replay;
        recording_ = ParseRecording(ReadWhole(options.recording), options.recording,
                                    !options.asFastAsPossible);
    } else if (options.stdinLines) {
        kind_ = Kind::Lines;
    } else if (!options.rawFiles.empty()) {
        kind_ = Kind::Raw;
        for (const auto& path : options.rawFiles)
            rawBlocks_.push_back(ReadWhole(path));
    } else {
        kind_ = Kind::Frames;
    }
}

long long Supply::Known() const {
    switch (kind_) {
    case Kind::Frames:
        return options_.count;
    case Kind::Raw: // the product was checked against overflow with the command line
        return options_.count * static_cast<long long>(rawBlocks_.size());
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
        return rawBlocks_[static_cast<std::size_t>(k % static_cast<long long>(rawBlocks_.size()))];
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
