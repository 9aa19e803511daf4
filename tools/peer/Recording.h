#pragma once
// Reading a recording back: the --json output of a listener, one object a
// line, each carrying the block's every byte (bytes_hex) and when it came
// (elapsed, seconds since the recording peer started).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

struct RecordedBlock {
    std::string bytes;
    double elapsed = 0; // seconds; only read when the timing is kept
};

// The longest line a recording may hold: the --json line of the largest
// datagram a listener keeps (64 KiB, twice that in bytes_hex) with room to
// spare. A longer line is not a recording, and is not read on without bound.
inline constexpr std::size_t MaxRecordingLine = std::size_t{256} * 1024;

// The one reader of recordings, fed the file's bytes in pieces as they are
// read. Lines that do not start with '{' (a --hex dump printed beside, blank
// lines) are skipped; an object that does not parse, lacks bytes_hex (or an
// elapsed from 0 to 1e9 seconds, when `needTimes`), or a line longer than
// MaxRecordingLine fails with ExitUsage naming the file and the line; so does
// a file without a single recorded block, at Finish().
class RecordingReader {
public:
    RecordingReader(std::string name, bool needTimes);

    void Feed(std::string_view bytes);
    // The blocks in file order, the last line read even without its line end.
    std::vector<RecordedBlock> Finish();

private:
    void TakeLine(std::string_view line);
    [[noreturn]] void FailHere(const std::string& what) const;

    std::string name_;
    bool needTimes_;
    std::string pending_; // the start of a line whose end has not come yet
    std::size_t lineNumber_ = 0;
    std::vector<RecordedBlock> blocks_;
};

// A whole recording held in memory, through RecordingReader.
std::vector<RecordedBlock> ParseRecording(std::string_view content, std::string_view name,
                                          bool needTimes);

// Bytes from lowercase or uppercase hex, two digits a byte; nothing on any
// other character or an odd length.
std::optional<std::string> BytesFromHex(std::string_view hex);

} // namespace peer
