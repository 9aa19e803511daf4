// Socket notifications: the layer delivers each one to WndProc, which hands
// the link's codes to HandleSocketEvent. A read shows one frame (sender in
// status panel 0, header in the three boxes, text in the log); an accept takes
// the first free slot and lists it, or refuses the connection when none is
// free; a close frees the slot and unlists it.

#include "ui/FormWirelet.h"

#include "net/DataFrame.h"
#include "net/Link.h"
#include "net/LinkTexts.h"
#include "ui/Dialogs.h"
#include "ui/ReceiveLog.h"
#include "ui/StatusBar.h"

#include <QLabel>
#include <QTimer>

#include <cstring>
#include <new>
#include <stdexcept>

namespace wirelet {

namespace {

constexpr long EventMask = 0xFFFF; // the low half of a notification's lParam
constexpr long NoEvents = 0;
constexpr unsigned NoCode = 0;

// A header box's new display form. OpCode and Command seldom change from one
// frame to the next: comparing with the shown text costs no allocation, where
// making the QString to hand to setText costs one per box and frame.
void ShowBoxText(QLabel* box, const std::string& text) {
    const QLatin1StringView shown(text.data(), static_cast<qsizetype>(text.size()));
    if (box->text() != shown)
        box->setText(shown.toString());
}

// The frame's text bytes, up to the first zero byte. A copy, not a raw view:
// the log may keep what it is given beyond this frame's lifetime.
QByteArray ContentBytes(const DataFrame& frame) {
    const auto* begin = reinterpret_cast<const char*>(frame.Content.data());
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, ContentSize));
    const qsizetype size = zero ? zero - begin : static_cast<qsizetype>(ContentSize);
    return QByteArray(begin, size);
}

} // namespace

void TFormWirelet::ShowLastFrame() {
    if (!lastFrame_.waiting)
        return;
    lastFrame_.waiting = false;
    frameTimer_->stop();
    StatusBar1->SetPanelText(StatusBar::OutcomePanel,
                             ReceivedFromTextOf(lastFrame_.slot, lastFrame_.sender));
    ShowBoxText(STOpCode, FormatOpCode(lastFrame_.opCode));
    ShowBoxText(STIndex, FormatIndex(lastFrame_.index));
    ShowBoxText(STCommand, FormatCommand(lastFrame_.command));
}

void TFormWirelet::WndProc(wsock::Message& message) noexcept {
    if (!IsSlotCode(message.code))
        return;
    try {
        HandleSocketEvent(message);
    } catch (const std::bad_alloc&) {
        // Out of memory a message box would fail too, or crash laying itself
        // out: a frame that could not be shown is counted on the log's note
        // line instead, and handling goes on with the next notification.
        if ((static_cast<long>(message.lParam) & EventMask) == wsock::EventRead)
            MemoReceive->CountLostFrame();
    } catch (const std::exception& failure) {
        ShowException(failure);
    } catch (...) {
        ShowException(std::runtime_error("Unknown failure"));
    }
}

void TFormWirelet::HandleSocketEvent(wsock::Message& message) {
    if (!IsSlotCode(message.code))
        return;
    const int slot = static_cast<int>(message.code - BaseNotifyCode);
    const auto index = static_cast<std::size_t>(slot);
    const long event = static_cast<long>(message.lParam) & EventMask;

    // A notification still on its way after its slot was freed (Disconnect, or
    // an earlier close) must not touch the slot's old handle.
    if (slot != 0 && (event == wsock::EventRead || event == wsock::EventClose) && !SlotUsed[index])
        return;

    switch (event) {
    case wsock::EventRead: {
        FrameBytes buffer{};
        int fromLength = wsock::AddressLength;
        const int received =
            wsock::recvfrom(Sockets[index], buffer.data(), static_cast<int>(buffer.size()), 0,
                            &PeerAddrs[index], &fromLength);
        if (received <= 0)
            return;
        const DataFrame frame =
            DataFrame::Decode(buffer.data(), static_cast<std::size_t>(received));
        // Sender and header: shown by ShowLastFrame within a paint interval.
        lastFrame_ = {true, slot, PeerAddrs[index], frame.OpCode, frame.Index, frame.Command};
        if (!frameTimer_->isActive())
            frameTimer_->start();
        MemoReceive->AppendLine(ContentBytes(frame));
        return;
    }
    case wsock::EventAccept: {
        const int free = FirstFreeSlot();
        if (free == 0) {
            // Every slot is taken: the connection is refused at once, accepted
            // and closed, so that its client sees the end instead of believing
            // itself connected while the kernel's queue holds it, and the
            // accept call re-arms the listener for the next one.
            sockaddr_in refusedPeer{};
            int refusedLength = wsock::AddressLength;
            const wsock::SOCKET refused = wsock::accept(Sockets[0], &refusedPeer, &refusedLength);
            if (refused != wsock::INVALID_SOCKET)
                wsock::closesocket(refused);
            StatusBar1->SetPanelText(StatusBar::ConnectionsPanel,
                                     ConnectionCountText(ConnectionCount));
            return;
        }
        const auto s = static_cast<std::size_t>(free);
        int length = wsock::AddressLength;
        const wsock::SOCKET accepted = wsock::accept(Sockets[0], &PeerAddrs[s], &length);
        // A failed accept leaves the slot free and lists nothing.
        if (accepted != wsock::INVALID_SOCKET) {
            wsock::WSAAsyncSelect(accepted, this, BaseNotifyCode + static_cast<unsigned>(free),
                                  ClientEvents);
            HoldSlot(free, accepted);
            TargetListAdd(TargetItemText(free, PeerAddrs[s]));
        }
        StatusBar1->SetPanelText(StatusBar::ConnectionsPanel, ConnectionCountText(ConnectionCount));
        return;
    }
    case wsock::EventClose: {
        wsock::WSAAsyncSelect(Sockets[index], this, NoCode, NoEvents);
        // The main socket stays open (a TCP client whose server has gone):
        // only Disconnect closes the link.
        if (slot == 0)
            return;
        TargetListDeleteFirst(TargetItemText(slot, PeerAddrs[index]));
        ReleaseSlot(slot);
        StatusBar1->SetPanelText(StatusBar::ConnectionsPanel, ConnectionCountText(ConnectionCount));
        return;
    }
    default:
        return;
    }
}

} // namespace wirelet
