// The target item and received-from texts for any address, port and slot, held
// to their printf form; the slot read back from an item and from any text
// against a model of the rule written out on the UTF-8 bytes.

#include "core/Errors.h"
#include "core/IntText.h"
#include "net/LinkTexts.h"
#include "tests/fuzz/FuzzCheck.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

using namespace wirelet;

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    template <typename T> T Take() {
        T value{};
        const std::size_t n = std::min(size, sizeof value);
        std::copy_n(data, n, reinterpret_cast<std::uint8_t*>(&value));
        data += n;
        size -= n;
        return value;
    }
};

std::string Dotted(const sockaddr_in& a) {
    const std::uint32_t host = ntohl(a.sin_addr.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", host >> 24, (host >> 16) & 255,
                  (host >> 8) & 255, host & 255);
    return text;
}

// The slot a text names, by the rule: the part before the first three blanks,
// less one leading label, as strict integer text; thrown as the conversion does.
// Worked on the narrow text (which turns a lone surrogate into U+FFFD).
std::optional<std::int32_t> ModelSlot(const QString& text) {
    const std::string bytes = text.toLocal8Bit().toStdString();
    const auto separator = bytes.find("   ");
    if (separator == std::string::npos)
        return std::nullopt;
    std::string slot = bytes.substr(0, separator);
    const std::string label = "套接口:";
    if (slot.starts_with(label))
        slot.erase(0, label.size());
    if (const auto value = ParseIntText(slot))
        return value;
    throw EConvertError("'" + slot + "' is not a valid integer value");
}

// The same call's outcome as text, so that a throw compares too.
template <typename F> std::string Outcome(F call) {
    try {
        const std::optional<std::int32_t> slot = call();
        return slot ? "slot " + std::to_string(*slot) : "no slot";
    } catch (const EConvertError& e) {
        return std::string("EConvertError ") + e.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = in.Take<std::uint16_t>();
    peer.sin_addr.s_addr = in.Take<std::uint32_t>();
    const auto slot = in.Take<std::int32_t>();
    const unsigned port = ntohs(peer.sin_port);

    const std::string item = "套接口:" + std::to_string(slot) + "   地址:" + Dotted(peer) +
                             "   端口:" + std::to_string(port);
    FUZZ_CHECK(TargetItemText(slot, peer).toStdString() == item);
    FUZZ_CHECK(SlotFromTargetText(TargetItemText(slot, peer)) == slot);
    FUZZ_CHECK(ReceivedFromText(peer).toStdString() ==
               "收到來自ip地址:" + Dotted(peer) + "   端口:" + std::to_string(port) + "的數據");
    FUZZ_CHECK(ConnectionCountText(slot).toStdString() ==
               "共有：" + std::to_string(slot) + "個連接");

    // Any text in the list's field, as UTF-8 or as raw UTF-16 (lone surrogates too).
    const bool utf16 = in.Take<std::uint8_t>() % 2 == 1;
    std::u16string units(in.size / 2, u'\0');
    std::copy_n(in.data, units.size() * 2, reinterpret_cast<std::uint8_t*>(units.data()));
    const QString text = utf16 ? QString::fromStdU16String(units)
                               : QString::fromUtf8(reinterpret_cast<const char*>(in.data),
                                                   static_cast<qsizetype>(in.size));
    FUZZ_CHECK(Outcome([&] { return SlotFromTargetText(text); }) ==
               Outcome([&] { return ModelSlot(text); }));
    return 0;
}
