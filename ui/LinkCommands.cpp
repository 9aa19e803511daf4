// Connect, Disconnect, the socket notifications and Send: the window's side of
// the link. Everything runs on the window's thread; the link state itself is
// the program-wide set of Link.h.

#include "FormWirelet.h"

#include "DataFrame.h"
#include "Dialogs.h"
#include "IntText.h"
#include "Link.h"
#include "ReceiveLog.h"
#include "StatusBar.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace wirelet {

namespace {

constexpr int PanelOutcome = 0; // Connect/Disconnect outcome, received-from text
constexpr int PanelCount = 2;   // a TCP server's connection count

constexpr long EventMask = 0xFFFF; // the low half of a notification's lParam
constexpr long NoEvents = 0;
constexpr unsigned NoCode = 0;

const QString ConnectingText = QStringLiteral("正在建立連接....");
const QString OpenFailedText = QStringLiteral("創建套接字失敗!!");
const QString ClosedText = QStringLiteral("已關閉套接字！！");
const QString SlotLabel = QStringLiteral("套接口:");
const QString FieldSeparator = QStringLiteral("   ");

// Set while a Connect runs, so that a press already queued when Connect lets
// the window handle its waiting messages does nothing: one link at a time.
bool ConnectRunning = false;
// A connection is pending on the listening socket that no free slot could
// take; the next freed slot asks for the listener's notifications again, and
// the layer then reports the still-pending connection afresh.
bool AcceptWaiting = false;

bool IsSlotCode(unsigned code) {
    return code >= BaseNotifyCode && code <= BaseNotifyCode + MaxConnections;
}

bool IsAcceptedSlot(int slot) {
    return slot >= 1 && slot <= MaxConnections;
}

QString PortText(const sockaddr_in& address) {
    return QString::number(ntohs(address.sin_port));
}

QString AddressText(const sockaddr_in& address) {
    return QString::fromLatin1(wsock::inet_ntoa(address.sin_addr));
}

QString TargetItemText(int slot) {
    const sockaddr_in& peer = PeerAddrs[static_cast<std::size_t>(slot)];
    return SlotLabel + QString::number(slot) + FieldSeparator + QStringLiteral("地址:") +
           AddressText(peer) + FieldSeparator + QStringLiteral("端口:") + PortText(peer);
}

QString ConnectionCountText() {
    return QStringLiteral("共有：") + QString::number(ConnectionCount) + QStringLiteral("個連接");
}

QString ReceivedFromText(const sockaddr_in& sender) {
    return QStringLiteral("收到來自ip地址:") + AddressText(sender) + FieldSeparator +
           QStringLiteral("端口:") + PortText(sender) + QStringLiteral("的數據");
}

// The received-from text of each slot's last sender, built again only when the
// sender changes: per frame, building it cost as much as the receive itself.
const QString& CachedReceivedFromText(std::size_t slot, const sockaddr_in& sender) {
    struct Entry {
        bool built = false;
        in_addr_t address = 0;
        in_port_t port = 0;
        QString text;
    };
    static std::array<Entry, SlotCount> entries;
    Entry& e = entries[slot];
    if (!e.built || e.address != sender.sin_addr.s_addr || e.port != sender.sin_port)
        e = {true, sender.sin_addr.s_addr, sender.sin_port, ReceivedFromText(sender)};
    return e.text;
}

// A header box's new display form. OpCode and Command seldom change from one
// frame to the next: comparing with the shown text costs no allocation, where
// making the QString to hand to setText costs one per box and frame.
void ShowBoxText(QLabel* box, const std::string& text) {
    const QLatin1StringView shown(text.data(), static_cast<qsizetype>(text.size()));
    if (box->text() != shown)
        box->setText(shown.toString());
}

// A port field as Connect reads it: strict integer text, low 16 bits.
std::uint16_t PortFromField(const QLineEdit* field) {
    const QByteArray text = field->text().toLocal8Bit();
    const std::int32_t value = StrToInt(std::string_view(text.constData(), text.size()));
    return htons(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu));
}

// The frame's text bytes, up to the first zero byte. A copy, not a raw view:
// the log may keep what it is given beyond this frame's lifetime.
QByteArray ContentBytes(const DataFrame& frame) {
    const auto* begin = reinterpret_cast<const char*>(frame.Content.data());
    const auto* zero = static_cast<const char*>(std::memchr(begin, 0, ContentSize));
    const qsizetype size = zero ? zero - begin : static_cast<qsizetype>(ContentSize);
    return QByteArray(begin, size);
}

void SendFrame(int slot, const FrameBytes& bytes) {
    const auto s = static_cast<std::size_t>(slot);
    wsock::sendto(Sockets[s], bytes.data(), static_cast<int>(bytes.size()), 0, &PeerAddrs[s],
                  wsock::AddressLength);
}

} // namespace

void TFormWirelet::FormClose() {
    if (BtnClose->isEnabled())
        CloseLink();
}

void TFormWirelet::BtnConnectClick() {
    // A nested press (queued before this one let the window run) or a press
    // with a link already open must not open a second link.
    if (ConnectRunning || BtnClose->isEnabled())
        return;
    const QScopedValueRollback<bool> running(ConnectRunning, true);

    StatusBar1->SetPanelText(PanelOutcome, ConnectingText);
    // Paint the progress text before a TCP client's connect blocks the window.
    QCoreApplication::processEvents();

    // Both ports are converted in every mode, the local one first; a failure
    // ends the command here with the link still closed.
    const std::uint16_t localPort = PortFromField(EditHostPort);
    const std::uint16_t remotePort = PortFromField(EditRemotePort);
    LocalAddr.sin_family = wsock::AddressFamilyInet;
    LocalAddr.sin_port = localPort;
    sockaddr_in& destination = PeerAddrs[0];
    destination.sin_family = wsock::AddressFamilyInet;
    destination.sin_port = remotePort;
    destination.sin_addr.s_addr =
        wsock::inet_addr(EditRemoteHost->text().toLocal8Bit().constData());

    AcceptWaiting = false;
    QString text;
    if (OpenLink(this)) {
        BtnConnect->setEnabled(false);
        BtnClose->setEnabled(true);
        BtnSend->setEnabled(true);
        // The text reports the controls as they are now, not the flags the link
        // was opened from.
        text = QStringLiteral("連接成功！");
        if (ChkBind->isChecked())
            text += QStringLiteral(", ---綁定端口");
        if (RBTCP->isChecked()) {
            text += QStringLiteral(",---TCP方式");
            text +=
                RBServer->isChecked() ? QStringLiteral(",---服務端") : QStringLiteral(",---客戶端");
        } else {
            text += QStringLiteral(",---UDP方式");
        }
        if (IsTcp && IsServer) {
            ConnectionCount = 0;
            TargetListClear();
            StatusBar1->SetPanelText(PanelCount, ConnectionCountText());
        }
    } else {
        for (int panel = 0; panel < StatusBar::PanelCount; ++panel)
            StatusBar1->SetPanelText(panel, QString());
        text = OpenFailedText;
    }
    StatusBar1->SetPanelText(PanelOutcome, text);
}

void TFormWirelet::BtnCloseClick() {
    CloseLink();
    AcceptWaiting = false;
    BtnConnect->setEnabled(true);
    BtnClose->setEnabled(false);
    BtnSend->setEnabled(false);
    TargetListClear();
    for (int panel = 0; panel < StatusBar::PanelCount; ++panel)
        StatusBar1->SetPanelText(panel, QString());
    StatusBar1->SetPanelText(PanelOutcome, ClosedText);
}

void TFormWirelet::BtnSendClick() {
    // A text longer than the frame's field is cut at a character boundary.
    const QByteArray narrow = EditSend->text().toLocal8Bit();
    const DataFrame frame = DataFrame::Build(
        FitContent(std::string_view(narrow.constData(), narrow.size())), PacketIndex);
    // The counter runs on every press, wrapping rather than overflowing.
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
    const QString target = TargetListText();
    const qsizetype separator = target.indexOf(FieldSeparator);
    if (separator < 0) {
        ShowMessageBox(this, QStringLiteral("您沒有選擇發送方"), QStringLiteral("錯誤提示"));
        return;
    }
    QString slotText = target.left(separator);
    if (slotText.startsWith(SlotLabel))
        slotText.remove(0, SlotLabel.size());
    const QByteArray slotNarrow = slotText.toLocal8Bit();
    const std::int32_t slot = StrToInt(std::string_view(slotNarrow.constData(), slotNarrow.size()));
    // An edited text or a deleted item's text still shown may name a slot that
    // holds no connection: nothing is sent then.
    if (!IsAcceptedSlot(slot) || !SlotUsed[static_cast<std::size_t>(slot)])
        return;
    SendFrame(slot, bytes);
}

void TFormWirelet::WndProc(wsock::Message& message) noexcept {
    if (!IsSlotCode(message.code))
        return;
    try {
        HandleSocketEvent(message);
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
        StatusBar1->SetPanelText(PanelOutcome, CachedReceivedFromText(index, PeerAddrs[index]));
        const DataFrame frame =
            DataFrame::Decode(buffer.data(), static_cast<std::size_t>(received));
        ShowBoxText(STOpCode, FormatOpCode(frame.OpCode));
        ShowBoxText(STIndex, FormatIndex(frame.Index));
        ShowBoxText(STCommand, FormatCommand(frame.Command));
        MemoReceive->AppendLine(ContentBytes(frame));
        return;
    }
    case wsock::EventAccept: {
        for (int i = 1; i <= MaxConnections; ++i) {
            const auto s = static_cast<std::size_t>(i);
            if (SlotUsed[s])
                continue;
            int length = wsock::AddressLength;
            const wsock::SOCKET accepted = wsock::accept(Sockets[0], &PeerAddrs[s], &length);
            // A failed accept leaves the slot free and lists nothing.
            if (accepted != wsock::INVALID_SOCKET) {
                Sockets[s] = accepted;
                wsock::WSAAsyncSelect(accepted, this, BaseNotifyCode + static_cast<unsigned>(i),
                                      ClientEvents);
                SlotUsed[s] = true;
                ++ConnectionCount;
                TargetListAdd(TargetItemText(i));
            }
            StatusBar1->SetPanelText(PanelCount, ConnectionCountText());
            return;
        }
        // Every slot is taken: the connection stays pending, unaccepted. The
        // layer reports it again only after an accept call, so nothing spins.
        AcceptWaiting = true;
        StatusBar1->SetPanelText(PanelCount, ConnectionCountText());
        return;
    }
    case wsock::EventClose: {
        wsock::WSAAsyncSelect(Sockets[index], this, NoCode, NoEvents);
        // The main socket stays open (a TCP client whose server has gone):
        // only Disconnect closes the link.
        if (slot == 0)
            return;
        TargetListDeleteFirst(TargetItemText(slot));
        wsock::closesocket(Sockets[index]);
        SlotUsed[index] = false;
        --ConnectionCount;
        StatusBar1->SetPanelText(PanelCount, ConnectionCountText());
        if (AcceptWaiting) {
            AcceptWaiting = false;
            wsock::WSAAsyncSelect(Sockets[0], this, BaseNotifyCode, ServerEvents);
        }
        return;
    }
    default:
        return;
    }
}

} // namespace wirelet
