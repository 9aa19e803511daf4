// Reading a --json recording back into the blocks it holds, with their times.

#include "tools/peer/Recording.h"

#include "tools/peer/PeerCore.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

namespace peer {

// An empty string is valid and gives an empty value, not nothing: zero digits is an even count,
// and all_of holds on an empty range. Callers must test the optional, not the string in it.
std::optional<std::string> BytesFromHex(std::string_view hex) {
    // fromHex skips what is not a digit; a recording must not lose bytes that way.
    const bool digits = std::all_of(hex.begin(), hex.end(), [](char c) {
        // isxdigit is undefined for a negative value, which a char above 0x7f can be; the cast
        // keeps stray non-ASCII bytes in its range.
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
    if (hex.size() % 2 != 0 || !digits)
        return std::nullopt;
    return QByteArray::fromHex(QByteArray(hex.data(), static_cast<qsizetype>(hex.size())))
        .toStdString();
}

RecordingReader::RecordingReader(std::string name, bool needTimes)
    : name_(std::move(name)), needTimes_(needTimes) {}

void RecordingReader::FailHere(const std::string& what) const {
    Fail(ExitUsage, name_ + ":" + std::to_string(lineNumber_) + ": " + what);
}

void RecordingReader::Feed(std::string_view bytes) {
    // Fed "ab" and then "c\nd", the second call finds end = 1, takes "abc" as a line and leaves
    // "d" pending.
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos;) {
        ++lineNumber_;
        if (pending_.size() + end > MaxRecordingLine)
            FailHere("a line longer than " + std::to_string(MaxRecordingLine) + " bytes");
        if (pending_.empty()) {
            TakeLine(bytes.substr(0, end));
        } else {
            pending_.append(bytes.substr(0, end));
            // exchange empties pending_ for the next line, and the string it returns lives until
            // TakeLine has returned, which is as long as the view into it is used.
            TakeLine(std::exchange(pending_, {}));
        }
        bytes.remove_prefix(end + 1);
    }
    // lineNumber_ counts ended lines, so an unfinished one that is already too long has to be
    // counted here before the message can name it.
    if (pending_.size() + bytes.size() > MaxRecordingLine) {
        ++lineNumber_;
        FailHere("a line longer than " + std::to_string(MaxRecordingLine) + " bytes");
    }
    pending_.append(bytes);
}

std::vector<RecordedBlock> RecordingReader::Finish() {
    if (!pending_.empty()) {
        ++lineNumber_;
        TakeLine(std::exchange(pending_, {}));
    }
    if (blocks_.empty())
        Fail(ExitUsage, name_ + ": no recorded block in it (a recording is what --json printed)");
    // Moved out, not copied: the reader holds no blocks afterwards, so this call ends its use.
    return std::move(blocks_);
}

void RecordingReader::TakeLine(std::string_view line) {
    if (line.empty() || line.front() != '{')
        return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray(line.data(), static_cast<qsizetype>(line.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        FailHere("not a JSON object (" + error.errorString().toStdString() + ")");
    const QJsonObject object = document.object();
    // A missing or non-boolean "sent" reads as false, so such a record goes on as one that
    // arrived.
    if (object.value("sent").toBool())
        return; // what a rules file answered, not what arrived

    const auto hex = object.value("bytes_hex");
    const auto bytes = hex.isString() ? BytesFromHex(hex.toString().toStdString()) : std::nullopt;
    if (!bytes)
        FailHere("no bytes_hex of hex digits (recorded by an older peer?)");
    RecordedBlock block{*bytes, 0};
    // Without needTimes_ the elapsed value is not even looked at: a record lacking it is accepted,
    // and its block keeps 0.
    if (needTimes_) {
        const auto elapsed = object.value("elapsed");
        if (!elapsed.isDouble() || !std::isfinite(elapsed.toDouble()) || elapsed.toDouble() < 0)
            FailHere("no elapsed seconds (--as-fast-as-possible needs none)");
        // Beyond the bound of --timeout a pause would not fit the clock; such a
        // time was never recorded by a peer.
        if (elapsed.toDouble() > MaxTimeoutSeconds) {
            char text[32];
            std::snprintf(text, sizeof text, "%g", elapsed.toDouble());
            FailHere(std::string("elapsed ") + text + " is more than 1e9 seconds");
        }
        block.elapsed = elapsed.toDouble();
    }
    blocks_.push_back(std::move(block));
}

std::vector<RecordedBlock> ParseRecording(std::string_view content, std::string_view name,
                                          bool needTimes) {
    RecordingReader reader{std::string(name), needTimes};
    reader.Feed(content);
    return reader.Finish();
}

} // namespace peer
