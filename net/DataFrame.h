#pragma once
// The 124-byte frame every link carries: a 4-byte header and 120 bytes of text.
// Wire layout (no padding): OpCode u8 @0, Index u16 little-endian @1,
// Command u8 @3, Content 120 bytes @4. No length field, marker or checksum.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wirelet {

inline constexpr std::size_t FrameSize = 124;
inline constexpr std::size_t ContentSize = 120;
inline constexpr std::uint8_t SentOpCode = 2;
inline constexpr std::uint8_t SentCommand = 3;

using FrameBytes = std::array<std::uint8_t, FrameSize>;

struct DataFrame {
    std::uint8_t OpCode = 0;
    std::uint16_t Index = 0;
    std::uint8_t Command = 0;
    std::array<std::uint8_t, ContentSize> Content{};

    // The sent frame for a text and a counter: Content zeroed, "123" in its first
    // three bytes, then the text's bytes copied over it from byte 0 (no terminator).
    // Bytes of text beyond ContentSize are not copied; callers that must not cut
    // a character use FitContent first.
    static DataFrame Build(std::string_view text, std::int32_t counter);

    // Decodes a received block of up to FrameSize bytes; bytes that did not
    // arrive read as zero. Longer blocks are cut to FrameSize.
    static DataFrame Decode(const std::uint8_t* block, std::size_t size);

    FrameBytes ToBytes() const;

    // Content up to its first zero byte, or all 120 bytes when none is zero.
    std::string Text() const;
};

// A frame's header read where its bytes are; its text is the 120 bytes at
// ContentOf. What a receiver shows of each frame, with no copy of the text.
struct FrameHeader {
    std::uint8_t OpCode = 0;
    std::uint16_t Index = 0;
    std::uint8_t Command = 0;
};
inline FrameHeader HeaderOf(const FrameBytes& bytes) {
    return {bytes[0], static_cast<std::uint16_t>(bytes[1] | (bytes[2] << 8)), bytes[3]};
}
inline const std::uint8_t* ContentOf(const FrameBytes& bytes) {
    return bytes.data() + (FrameSize - ContentSize);
}

// The longest prefix of a UTF-8 text that fits Content without splitting a
// character (a byte sequence that is not UTF-8 is cut at ContentSize bytes).
std::string_view FitContent(std::string_view text);

// Display forms: OpCode and Command as "%.2d", Index as "%d".
std::string FormatOpCode(std::uint8_t opCode);
std::string FormatIndex(std::uint16_t index);
std::string FormatCommand(std::uint8_t command);

} // namespace wirelet
