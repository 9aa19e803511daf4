// Send (BtnSend): one frame from the text field and the send counter, to the
// destination (UDP), over the connection (TCP client) or to the connection
// picked in the target list (TCP server).

#include "ui/FormWirelet.h"

#include "net/DataFrame.h"
#include "net/Link.h"
#include "net/LinkTexts.h"
#include "ui/Dialogs.h"

#include <QLineEdit>

#include <string_view>

namespace wirelet {

namespace {

void SendFrame(int slot, const FrameBytes& bytes) {
    const auto s = static_cast<std::size_t>(slot);
    wsock::sendto(Sockets[s], bytes.data(), static_cast<int>(bytes.size()), 0, &PeerAddrs[s],
                  wsock::AddressLength);
}

} // namespace

void TFormWirelet::BtnSendClick() {
    // A text longer than the frame's field is cut at a character boundary.
    const QByteArray narrow = EditSend->text().toLocal8Bit();
    const DataFrame frame = DataFrame::Build(
        FitContent(std::string_view(narrow.constData(), static_cast<std::size_t>(narrow.size()))),
        PacketIndex);
    // The counter runs on every press and wraps on purpose past the largest
    // value (the frame carries it modulo 65536); a signed overflow would be
    // undefined.
    PacketIndex = static_cast<std::int32_t>(static_cast<std::uint32_t>(PacketIndex) + 1u);
    const FrameBytes bytes = frame.ToBytes();

    // The route follows the mode controls as they are now, not as at Connect.
    if (!IsTcp || !IsServer) {
        SendFrame(0, bytes);
        return;
    }
    if (ConnectionCount == 0) {
        ShowMessageBox(this, QStringLiteral("沒有一個客戶端和您建立連接"),
                       QStringLiteral("信息提示"));
        return;
    }
    const std::optional<std::int32_t> slot = SlotFromTargetText(TargetListText());
    if (!slot) {
        ShowMessageBox(this, QStringLiteral("您沒有選擇發送方"), QStringLiteral("錯誤提示"));
        return;
    }
    // An edited text or a deleted item's text still shown may name a slot that
    // holds no connection: nothing is sent then.
    if (!IsAcceptedSlot(*slot) || !SlotUsed[static_cast<std::size_t>(*slot)])
        return;
    SendFrame(*slot, bytes);
}

} // namespace wirelet
