#include "net/DataFrame.h"

#include <algorithm>
#include <cstring>

namespace wirelet {

namespace {
constexpr std::string_view EmptyTextFiller = "123";

std::string TwoDigits(unsigned value) {
    std::string text = std::to_string(value);
    if (text.size() < 2)
        text.insert(0, 2 - text.size(), '0');
    return text;
}
} // namespace

DataFrame DataFrame::Build(std::string_view text, std::int32_t counter) {
    DataFrame frame;
    std::copy(EmptyTextFiller.begin(), EmptyTextFiller.end(), frame.Content.begin());
    frame.OpCode = SentOpCode;
    // The frame carries the counter modulo 65536: the cut to 16 bits wraps on
    // purpose, a negative counter included.
    frame.Index = static_cast<std::uint16_t>(static_cast<std::uint32_t>(counter) & 0xFFFFu);
    frame.Command = SentCommand;
    // copy_n, not memcpy: an empty view may have no data pointer at all.
    std::copy_n(text.data(), std::min(text.size(), ContentSize), frame.Content.begin());
    return frame;
}

DataFrame DataFrame::Decode(const std::uint8_t* block, std::size_t size) {
    // Straight from the block: a whole frame (the usual case) costs one copy
    // of its text; a short one leaves what did not arrive at zero.
    DataFrame frame;
    const std::size_t got = std::min(size, FrameSize);
    const auto byteAt = [&](std::size_t offset) -> std::uint8_t {
        return offset < got ? block[offset] : 0;
    };
    frame.OpCode = byteAt(OpCodeField.offset);
    frame.Index = static_cast<std::uint16_t>(byteAt(IndexField.offset) |
                                             (byteAt(IndexField.offset + 1) << 8));
    frame.Command = byteAt(CommandField.offset);
    if (got > ContentField.offset)
        std::memcpy(frame.Content.data(), block + ContentField.offset, got - ContentField.offset);
    return frame;
}

FrameBytes DataFrame::ToBytes() const {
    FrameBytes bytes{};
    bytes[OpCodeField.offset] = OpCode;
    bytes[IndexField.offset] = static_cast<std::uint8_t>(Index & 0xFF);
    bytes[IndexField.offset + 1] = static_cast<std::uint8_t>(Index >> 8);
    bytes[CommandField.offset] = Command;
    std::memcpy(bytes.data() + ContentField.offset, Content.data(), ContentSize);
    return bytes;
}

std::string DataFrame::Text() const {
    const auto* begin = reinterpret_cast<const char*>(Content.data());
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, ContentSize));
    return std::string(begin, zero ? static_cast<std::size_t>(zero - begin) : ContentSize);
}

std::string_view FitContent(std::string_view text) {
    if (text.size() <= ContentSize)
        return text;
    // Step back over continuation bytes (10xxxxxx) to the start of the character
    // that straddles the limit. A character has at most 3 of them: more means the
    // text is not UTF-8, and it is cut at the limit.
    constexpr std::size_t MaxContinuationBytes = 3;
    std::size_t cut = ContentSize;
    while (ContentSize - cut <= MaxContinuationBytes &&
           (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    if (ContentSize - cut > MaxContinuationBytes)
        cut = ContentSize;
    return text.substr(0, cut);
}

std::string FormatOpCode(std::uint8_t opCode) {
    return TwoDigits(opCode);
}
std::string FormatIndex(std::uint16_t index) {
    return std::to_string(index);
}
std::string FormatCommand(std::uint8_t command) {
    return TwoDigits(command);
}

} // namespace wirelet
