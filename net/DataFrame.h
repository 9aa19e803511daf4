#pragma once
// The 124-byte frame every link carries: a 4-byte header and 120 bytes of text.
// Wire layout (no padding): OpCode u8 @0, Index u16 little-endian @1,
// Command u8 @3, Content 120 bytes @4. No length field, marker or checksum.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wirelet {

inline constexpr std::size_t FrameSize = 124;
inline constexpr std::size_t ContentSize = 120;

// Where each field stands in the frame's bytes: the one place the layout above
// is written as numbers. The header reader, the relay's corruption of a field
// and the peer's output all go by these.
struct FieldSpan {
    std::size_t offset;
    std::size_t size;
    constexpr std::size_t End() const { return offset + size; }
};
inline constexpr FieldSpan OpCodeField{0, 1};
inline constexpr FieldSpan IndexField{1, 2}; // little-endian
inline constexpr FieldSpan CommandField{3, 1};
inline constexpr FieldSpan ContentField{4, ContentSize};
static_assert(OpCodeField.End() == IndexField.offset && IndexField.End() == CommandField.offset &&
                  CommandField.End() == ContentField.offset && ContentField.End() == FrameSize,
              "the fields cover the frame, in order, with no gap");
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
// The Index of a frame whose bytes start at `frame` (at least IndexField.End()
// of them).
inline std::uint16_t IndexAt(const std::uint8_t* frame) {
    return static_cast<std::uint16_t>(frame[IndexField.offset] |
                                      (frame[IndexField.offset + 1] << 8));
}
// The Index a received block carries (the block's bytes as they came, a short
// one too), none when it is too short to hold one.
inline std::optional<std::uint16_t> IndexOf(std::string_view block) {
    if (block.size() < IndexField.End())
        return std::nullopt;
    return IndexAt(reinterpret_cast<const std::uint8_t*>(block.data()));
}
inline FrameHeader HeaderOf(const FrameBytes& bytes) {
    return {bytes[OpCodeField.offset], IndexAt(bytes.data()), bytes[CommandField.offset]};
}
inline const std::uint8_t* ContentOf(const FrameBytes& bytes) {
    return bytes.data() + ContentField.offset;
}

// The longest prefix of a UTF-8 text that fits Content without splitting a
// character (a byte sequence that is not UTF-8 is cut at ContentSize bytes).
std::string_view FitContent(std::string_view text);

// Display forms: OpCode and Command as "%.2d", Index as "%d".
std::string FormatOpCode(std::uint8_t opCode);
std::string FormatIndex(std::uint16_t index);
std::string FormatCommand(std::uint8_t command);

} // namespace wirelet
