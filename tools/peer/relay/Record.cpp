// The relay's --json records and the text of its counts.
#include "tools/peer/relay/Record.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QString>

#include <cstdio>
#include <vector>

namespace peer {

namespace {

// One JSON object built key by key in the order given, which the records
// keep (a QJsonObject would sort them). Strings and lists are written by the
// same writer as the peer's other JSON; the keys are this file's own names,
// and times keep the six decimals they have always had.
class Object {
public:
    Object& Text(std::string_view key, std::string_view text) {
        const QJsonArray one{QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))};
        const QByteArray json = QJsonDocument(one).toJson(QJsonDocument::Compact);
        return Value(key, std::string_view(json.constData() + 1, // inside the brackets
                                           static_cast<std::size_t>(json.size()) - 2));
    }
    Object& Integer(std::string_view key, long long value) {
        return Value(key, std::to_string(value));
    }
    template <typename T> Object& Integer(std::string_view key, std::optional<T> value) {
        return value ? Integer(key, static_cast<long long>(*value)) : Value(key, "null");
    }
    Object& List(std::string_view key, const std::vector<std::size_t>& values) {
        QJsonArray list;
        for (const std::size_t value : values)
            list.append(static_cast<qint64>(value));
        return Value(key, QJsonDocument(list).toJson(QJsonDocument::Compact).toStdString());
    }
    Object& Fixed(std::string_view key, double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", value);
        return Value(key, text);
    }
    // The object with `elapsed` last, and the line's end.
    std::string Line(double elapsed) {
        Fixed("elapsed", elapsed);
        return text_ + "}\n";
    }

private:
    Object& Value(std::string_view key, std::string_view json) {
        text_ += text_.empty() ? "{\"" : ",\"";
        text_ += key;
        text_ += "\":";
        text_ += json;
        return *this;
    }

    std::string text_;
};

} // namespace

std::string_view KindName(ImpairEvent::Kind kind) {
    switch (kind) {
    case ImpairEvent::Kind::Drop:
        return "drop";
    case ImpairEvent::Kind::Dup:
        return "dup";
    case ImpairEvent::Kind::Reorder:
        return "reorder";
    case ImpairEvent::Kind::Delay:
        return "delay";
    case ImpairEvent::Kind::Corrupt:
        return "corrupt";
    case ImpairEvent::Kind::Split:
        return "split";
    case ImpairEvent::Kind::Reset:
        return "reset";
    case ImpairEvent::Kind::Early:
        return "early";
    case ImpairEvent::Kind::Lost:
        return "lost";
    }
    return "?";
}

std::string EventJson(const ImpairEvent& e, Direction direction, int flow, double elapsed) {
    Object out;
    out.Text("impairment", KindName(e.kind))
        .Text("dir", DirectionName(direction))
        .Integer("flow", flow)
        .Integer("seq", e.seq >= 0 ? std::optional<long long>(e.seq) : std::nullopt)
        .Integer("index", e.index)
        .Integer("size", static_cast<long long>(e.size));
    switch (e.kind) {
    case ImpairEvent::Kind::Delay:
        out.Fixed("delay_ms", e.delayMs);
        break;
    case ImpairEvent::Kind::Corrupt:
        out.Integer("byte", static_cast<long long>(e.byte)).Integer("bit", e.bit);
        break;
    case ImpairEvent::Kind::Reorder:
        out.Integer("after_seq", e.afterSeq).Integer("after_index", e.afterIndex);
        break;
    case ImpairEvent::Kind::Split:
        out.List("pieces", e.pieces);
        break;
    case ImpairEvent::Kind::Reset:
        out.Integer("frames", e.frames).Integer("partial", static_cast<long long>(e.partial));
        break;
    case ImpairEvent::Kind::Lost:
        // A record of one unit, or (seq null) of `frames` units written
        // together whose numbers were not kept.
        out.Text("why", e.why).Integer("frames", e.frames);
        break;
    default:
        break;
    }
    return out.Line(elapsed);
}

std::string LinkEventJson(std::string_view event, std::optional<int> flow, std::string_view side,
                          std::string_view key, std::string_view text, double elapsed) {
    Object out;
    out.Text("event", event).Integer("flow", flow).Text("side", side);
    if (!key.empty())
        out.Text(key, text);
    return out.Line(elapsed);
}

std::string OutJson(Direction direction, int flow, long long seq,
                    std::optional<std::uint16_t> index, std::size_t size, double elapsed) {
    return Object()
        .Text("event", "out")
        .Text("dir", DirectionName(direction))
        .Integer("flow", flow)
        .Integer("seq", seq)
        .Integer("index", index)
        .Integer("size", static_cast<long long>(size))
        .Line(elapsed);
}

std::string CountsText(const ImpairCounts& c) {
    return std::to_string(c.in) + " frames in, " + std::to_string(c.out) + " out, " +
           std::to_string(c.dropped) + " dropped, " + std::to_string(c.duplicated) +
           " duplicated, " + std::to_string(c.reordered) + " reordered, " +
           std::to_string(c.delayed) + " delayed, " + std::to_string(c.corrupted) + " corrupted, " +
           std::to_string(c.split) + " split, " + std::to_string(c.early) +
           " sent early to keep within --max-held, " + std::to_string(c.lost) + " lost to a reset";
}

} // namespace peer
