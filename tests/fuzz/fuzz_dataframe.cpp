// The frame: decoding any block, its display forms, and building a frame from
// any text and counter, each held to the frame's layout written out byte by byte.

#include "net/DataFrame.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace wirelet;

namespace {

std::string Printf(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void CheckDecode(const std::uint8_t* data, std::size_t size) {
    // The block holds at most FrameSize bytes while its full size is claimed:
    // a read past the frame is a heap overflow under AddressSanitizer.
    const std::vector<std::uint8_t> block(data, data + std::min(size, FrameSize));
    const DataFrame frame = DataFrame::Decode(block.data(), size);

    FrameBytes wire{};
    std::copy(block.begin(), block.end(), wire.begin());
    FUZZ_CHECK(frame.OpCode == wire[0]);
    FUZZ_CHECK(frame.Index == wire[1] + 256 * wire[2]);
    FUZZ_CHECK(frame.Command == wire[3]);
    FUZZ_CHECK(std::equal(frame.Content.begin(), frame.Content.end(), wire.begin() + 4));
    FUZZ_CHECK(frame.ToBytes() == wire);

    const std::string text = frame.Text();
    FUZZ_CHECK(text.size() <= ContentSize);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(std::memcmp(text.data(), wire.data() + 4, text.size()) == 0);
    FUZZ_CHECK(text.size() == ContentSize || wire[4 + text.size()] == 0);

    FUZZ_CHECK(FormatOpCode(frame.OpCode) == Printf("%.2u", frame.OpCode));
    FUZZ_CHECK(FormatIndex(frame.Index) == Printf("%u", frame.Index));
    FUZZ_CHECK(FormatCommand(frame.Command) == Printf("%.2u", frame.Command));
}

void CheckBuild(const std::uint8_t* data, std::size_t size) {
    std::uint32_t bits = 0;
    // copy_n, not memcpy: an empty input may come without a data pointer.
    std::copy_n(data, std::min(size, sizeof bits), reinterpret_cast<std::uint8_t*>(&bits));
    const auto counter = static_cast<std::int32_t>(bits);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const DataFrame frame = DataFrame::Build(text, counter);

    FUZZ_CHECK(frame.OpCode == 2 && frame.Command == 3);
    FUZZ_CHECK(frame.Index == bits % 65536);
    std::array<std::uint8_t, ContentSize> content{'1', '2', '3'};
    for (std::size_t i = 0; i < text.size() && i < ContentSize; ++i)
        content[i] = static_cast<std::uint8_t>(text[i]);
    FUZZ_CHECK(frame.Content == content);

    const std::string_view fit = FitContent(text);
    FUZZ_CHECK(fit.size() <= ContentSize);
    FUZZ_CHECK(text.substr(0, fit.size()) == fit);
    if (text.size() <= ContentSize) {
        FUZZ_CHECK(fit.size() == text.size());
        return;
    }
    // Cut before the character that straddles the limit: the bytes from the
    // cut to the limit are that character's lead and continuation bytes.
    const auto continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    FUZZ_CHECK(fit.size() + 3 >= ContentSize);
    if (fit.size() < ContentSize) {
        FUZZ_CHECK(!continuation(fit.size()));
        for (std::size_t i = fit.size() + 1; i <= ContentSize; ++i)
            FUZZ_CHECK(continuation(i));
    } else {
        FUZZ_CHECK(!continuation(ContentSize) ||
                   (continuation(ContentSize - 1) && continuation(ContentSize - 2) &&
                    continuation(ContentSize - 3)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckDecode(data, size);
    CheckBuild(data, size);
    return 0;
}
