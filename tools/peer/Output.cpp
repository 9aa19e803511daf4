#include "tools/peer/Output.h"

#include "net/DataFrame.h"
#include "tools/peer/PeerCore.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace peer {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";
constexpr std::size_t DumpWidth = 16;

std::string EscapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += HexDigits[byte >> 4];
            out += HexDigits[byte & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string JsonLine(const Reception& r, const wirelet::DataFrame& frame, const std::string& text) {
    // Whole microseconds as a double print in their shortest exact form
    // ("1.5", "0.000123"), never with binary noise behind them.
    const double elapsed = static_cast<double>(r.elapsed.count()) / 1e6;
    QJsonObject object{
        {"from", QString::fromStdString(EndpointText(r.from))},
        {"conn", r.connection},
        {"size", static_cast<qint64>(r.size)},
        {"opcode", frame.OpCode},
        {"index", frame.Index},
        {"command", frame.Command},
        {"text", QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))},
        {"text_hex", QString::fromStdString(HexText(text))},
        {"bytes_hex", QString::fromStdString(HexText(r.bytes))},
        {"time", QString::fromStdString(IsoTime(r.time))},
        {"elapsed", elapsed},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

std::string HexText(std::string_view bytes) {
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .toHex()
        .toStdString();
}

std::string HexDump(std::string_view bytes) {
    // 16 bytes: 8 groups of 4 digits and 7 spaces between them.
    constexpr std::size_t HexColumn = DumpWidth * 2 + DumpWidth / 2 - 1;
    std::string out;
    for (std::size_t offset = 0; offset < bytes.size(); offset += DumpWidth) {
        const std::string_view row = bytes.substr(offset, DumpWidth);
        char head[32];
        std::snprintf(head, sizeof head, "%08zx: ", offset);
        std::string hex;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0 && i % 2 == 0)
                hex += ' ';
            hex += HexText(row.substr(i, 1));
        }
        hex.resize(HexColumn, ' ');
        out += head + hex + "  ";
        for (const char c : row)
            out += (c >= 0x20 && c < 0x7F) ? c : '.';
        out += '\n';
    }
    return out;
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Floor division: a time before 1970 still has its microseconds from 0 up.
    long long seconds = micros / 1000000;
    long long fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%06lldZ", fraction);
    return text;
}

std::string FormatReception(const OutputForm& form, const Reception& r) {
    const auto frame = wirelet::DataFrame::Decode(
        reinterpret_cast<const std::uint8_t*>(r.bytes.data()), r.bytes.size());
    const std::string text = frame.Text();
    std::string out;
    if (form.json) {
        out = JsonLine(r, frame, text) + '\n';
    } else if (!form.quiet || form.hex) {
        out = EndpointText(r.from);
        if (r.connection > 0)
            out += "#" + std::to_string(r.connection);
        out += " " + wirelet::FormatOpCode(frame.OpCode) + " " + wirelet::FormatIndex(frame.Index) +
               " " + wirelet::FormatCommand(frame.Command) + " " + EscapedText(text) + '\n';
    }
    if (form.hex)
        out += HexDump(r.bytes);
    return out;
}

} // namespace peer
