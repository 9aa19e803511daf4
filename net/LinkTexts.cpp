/*
 * Builds the link's display texts from socket addresses and reads a slot number back out of a
 * target item. Both directions share SlotLabel and FieldSeparator, so changing either constant
 * keeps them in step.
 */
#include "net/LinkTexts.h"

#include "core/IntText.h"
#include "net/SocketLayer.h"

#include <arpa/inet.h>

#include <string_view>

namespace wirelet {

namespace {

QString PortText(const sockaddr_in& address) {
    // The port is held in network byte order and must be swapped before printing.
    return QString::number(ntohs(address.sin_port));
}

QString AddressText(const sockaddr_in& address) {
    return QString::fromLatin1(wsock::inet_ntoa(address.sin_addr));
}

} // namespace

QString TargetItemText(int slot, const sockaddr_in& peer) {
    return SlotLabel + QString::number(slot) + FieldSeparator + QStringLiteral("地址:") +
           AddressText(peer) + FieldSeparator + QStringLiteral("端口:") + PortText(peer);
}

QString ConnectionCountText(std::int32_t count) {
    return QStringLiteral("共有：") + QString::number(count) + QStringLiteral("個連接");
}

QString ReceivedFromText(const sockaddr_in& sender) {
    return QStringLiteral("收到來自ip地址:") + AddressText(sender) + FieldSeparator +
           QStringLiteral("端口:") + PortText(sender) + QStringLiteral("的數據");
}

std::optional<std::int32_t> SlotFromTargetText(const QString& text) {
    const qsizetype separator = text.indexOf(FieldSeparator);
    if (separator < 0)
        return std::nullopt;
    // For "套接口:5   地址:…" this leaves "套接口:5", then "5". A text that begins with the separator
    // leaves nothing, which StrToInt refuses by throwing.
    QString slotText = text.left(separator);
    if (slotText.startsWith(SlotLabel))
        slotText.remove(0, SlotLabel.size());
    // Named so that the bytes outlive the view passed below.
    const QByteArray narrow = slotText.toLocal8Bit();
    return StrToInt(std::string_view(narrow.constData(), static_cast<std::size_t>(narrow.size())));
}

} // namespace wirelet
