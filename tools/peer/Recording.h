#pragma once
// Reading a recording back: the --json output of a listener, one object a
// line, each carrying the block's every byte (bytes_hex) and when it came
// (elapsed, seconds since the recording peer started).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

struct RecordedBlock {
    std::string bytes;
    double elapsed = 0; // seconds; only read when the timing is kept
};

// The blocks of a recording, in file order. Lines that do not start with '{'
// (a --hex dump printed beside, blank lines) are skipped; an object that does
// not parse, or lacks bytes_hex (or elapsed, when `needTimes`), fails with
// ExitUsage naming `name` and the line.
std::vector<RecordedBlock> ParseRecording(std::string_view content, std::string_view name,
                                          bool needTimes);

// Bytes from lowercase or uppercase hex, two digits a byte; nothing on any
// other character or an odd length.
std::optional<std::string> BytesFromHex(std::string_view hex);

} // namespace peer
