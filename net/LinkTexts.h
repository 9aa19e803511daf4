#pragma once
// The texts the link is shown by, and the one read back from the target list.
// Pure functions of their arguments (no link state), so they can be checked
// against any input on their own.

#include <netinet/in.h>

#include <QString>

#include <cstdint>
#include <optional>

namespace wirelet {

// Between the fields of the target item and the received-from texts.
inline const QString FieldSeparator = QStringLiteral("   ");
inline const QString SlotLabel = QStringLiteral("套接口:");

// "套接口:<slot>   地址:<dotted address>   端口:<port>": one target list item.
QString TargetItemText(int slot, const sockaddr_in& peer);
// "共有：<count>個連接".
QString ConnectionCountText(std::int32_t count);
// "收到來自ip地址:<dotted address>   端口:<port>的數據".
QString ReceivedFromText(const sockaddr_in& sender);

// The slot a target list text names: the text before its first field
// separator, less a leading slot label, as strict integer text. Nothing when
// the text has no separator; EConvertError when that part is not integer text.
// The number is not checked against the slots: a text edited by hand may name
// any value.
std::optional<std::int32_t> SlotFromTargetText(const QString& text);

} // namespace wirelet
