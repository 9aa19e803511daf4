// Socket notifications: the layer delivers each one to WndProc, which hands
// the link's codes to HandleSocketEvent. A read shows a frame (sender in
// status panel 0, header in the three boxes, text in the log): a datagram is
// one, a connection's stream is cut into 124-byte frames in the order its
// bytes arrive; an accept takes the first free slot and lists it, or refuses
// the connection when none is free; a close shows the connection's rest, then
// frees the slot and unlists it.

#include "ui/FormWirelet.h"

#include "net/DataFrame.h"
#include "net/FrameAssembler.h"
#include "net/Link.h"
#include "net/LinkTexts.h"
#include "ui/Dialogs.h"
#include "ui/PaintPacer.h"
#include "ui/ReceiveLog.h"
#include "ui/StatusBar.h"

#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <chrono>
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

// The frame's text bytes, up to the first zero byte. A view into the frame:
// the log copies what it is given into its own store, so no copy is made here
// (a heap allocation per frame under a flood).
QByteArrayView ContentBytes(const FrameBytes& frame) {
    const auto* begin = reinterpret_cast<const char*>(ContentOf(frame));
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, ContentSize));
    const qsizetype size = zero ? zero - begin : static_cast<qsizetype>(ContentSize);
    return QByteArrayView(begin, size);
}

} // namespace

void TFormWirelet::ShowLastFrame() {
    if (!lastFrame_.waiting)
        return;
    lastFrame_.waiting = false;
    StatusBar1->SetPanelText(StatusBar::OutcomePanel,
                             ReceivedFromTextOf(lastFrame_.slot, lastFrame_.sender));
    ShowBoxText(STOpCode, FormatOpCode(lastFrame_.opCode));
    ShowBoxText(STIndex, FormatIndex(lastFrame_.index));
    ShowBoxText(STCommand, FormatCommand(lastFrame_.command));
}

void TFormWirelet::ShowFrame(int slot, const FrameBytes& frame) {
    // Sender and header: shown by ShowLastFrame at the pacer's next show,
    // with the log's line (whose append asks for that show too, unless memory
    // for it lacks).
    const auto index = static_cast<std::size_t>(slot);
    const FrameHeader header = HeaderOf(frame);
    lastFrame_ = {true, slot, PeerAddrs[index], header.OpCode, header.Index, header.Command};
    pacer_->Changed();
    MemoReceive->AppendLine(ContentBytes(frame));
}

void TFormWirelet::ShowRest(int slot) noexcept {
    FrameAssembler& assembler = assemblers_[static_cast<std::size_t>(slot)];
    if (!assembler.Holding())
        return;
    // Taken before it is shown: a rest the log has no memory for is counted
    // as lost, never held on to.
    const FrameBytes& frame = assembler.TakeBytes();
    try {
        ShowFrame(slot, frame);
    } catch (const std::bad_alloc&) {
        MemoReceive->CountLostFrame();
    }
}

void TFormWirelet::ShowAllRests() noexcept {
    restTimer_->stop();
    for (int slot = 0; slot < SlotCount; ++slot)
        ShowRest(slot);
}

void TFormWirelet::ShowDueRests() noexcept {
    using Clock = FrameAssembler::Clock;
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (int slot = 0; slot < SlotCount; ++slot) {
        const FrameAssembler& assembler = assemblers_[static_cast<std::size_t>(slot)];
        if (assembler.Due(now))
            ShowRest(slot);
        else if (assembler.Holding())
            next = std::min(next, assembler.Deadline());
    }
    // Bytes that came since a rest's timer was set moved its deadline on:
    // the timer follows the earliest one still waiting, rounded up so that
    // it is due when the timer fires.
    if (next != Clock::time_point::max())
        restTimer_->start(std::chrono::ceil<std::chrono::milliseconds>(next - now));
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
        if (slot == 0 && !mainIsStream_) {
            FrameBytes buffer{};
            int fromLength = wsock::AddressLength;
            const int received =
                wsock::recvfrom(Sockets[0], buffer.data(), static_cast<int>(buffer.size()), 0,
                                &PeerAddrs[0], &fromLength);
            // What did not arrive of a short datagram reads as zero.
            if (received > 0)
                ShowFrame(0, buffer);
            return;
        }
        // A stream: one receive, for no more than the current frame lacks, so
        // that frames stay in step however the network cuts them.
        FrameAssembler& assembler = assemblers_[index];
        int fromLength = wsock::AddressLength;
        const int received =
            wsock::recvfrom(Sockets[index], assembler.Room(), static_cast<int>(assembler.Missing()),
                            0, &PeerAddrs[index], &fromLength);
        if (received <= 0)
            return;
        // The clock is read only for a rest: a frame completed is taken at
        // once and leaves no deadline behind.
        const auto count = static_cast<std::size_t>(received);
        const FrameAssembler::Clock::time_point now = count < assembler.Missing()
                                                          ? FrameAssembler::Clock::now()
                                                          : FrameAssembler::Clock::time_point{};
        if (assembler.Commit(count, now))
            ShowFrame(slot, assembler.TakeBytes());
        else if (!restTimer_->isActive())
            // Nothing else holds a rest (the timer runs while any does): this
            // one is the earliest due.
            restTimer_->start(FrameAssembler::QuietLimit);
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
        // The connection's last bytes, short of a frame, are its last frame:
        // shown before the slot goes, which leaves the slot's stream empty
        // for the next connection.
        ShowRest(slot);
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
