#include "tools/peer/Recording.h"

#include "tools/peer/PeerCore.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace peer {

std::optional<std::string> BytesFromHex(std::string_view hex) {
    // fromHex skips what is not a digit; a recording must not lose bytes that way.
    const bool digits = std::all_of(hex.begin(), hex.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (hex.size() % 2 != 0 || !digits)
        return std::nullopt;
    return QByteArray::fromHex(QByteArray(hex.data(), static_cast<qsizetype>(hex.size())))
        .toStdString();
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
