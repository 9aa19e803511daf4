#include "tools/peer/Recording.h"

#include "tools/peer/PeerCore.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace peer {

namespace {
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

std::optional<std::string> BytesFromHex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexValue(hex[i]);
        const int low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::vector<RecordedBlock> ParseRecording(std::string_view content, std::string_view name,
                                          bool needTimes) {
    std::vector<RecordedBlock> blocks;
    std::size_t lineNumber = 0;
    while (!content.empty()) {
        ++lineNumber;
        const std::size_t end = content.find('\n');
        const std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (line.empty() || line.front() != '{')
            continue;

        const std::string where = std::string(name) + ":" + std::to_string(lineNumber) + ": ";
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(
            QByteArray(line.data(), static_cast<qsizetype>(line.size())), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            Fail(ExitUsage,
                 where + "not a JSON object (" + error.errorString().toStdString() + ")");
        const QJsonObject object = document.object();

        const auto hex = object.value("bytes_hex");
        const auto bytes =
            hex.isString() ? BytesFromHex(hex.toString().toStdString()) : std::nullopt;
        if (!bytes)
            Fail(ExitUsage, where + "no bytes_hex of hex digits (recorded by an older peer?)");
        RecordedBlock block{*bytes, 0};
        if (needTimes) {
            const auto elapsed = object.value("elapsed");
            if (!elapsed.isDouble() || !std::isfinite(elapsed.toDouble()) || elapsed.toDouble() < 0)
                Fail(ExitUsage, where + "no elapsed seconds (--as-fast-as-possible needs none)");
            block.elapsed = elapsed.toDouble();
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

} // namespace peer
