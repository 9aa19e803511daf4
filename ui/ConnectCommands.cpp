// Connect and Disconnect (BtnConnect, BtnClose), and the window closing with a
// link open. Status panel 0 carries each outcome.

#include "ui/FormWirelet.h"

#include "core/IntText.h"
#include "net/Link.h"
#include "net/LinkTexts.h"
#include "ui/StatusBar.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>

#include <arpa/inet.h>

#include <string_view>

namespace wirelet {

namespace {

const QString ConnectingText = QStringLiteral("正在建立連接....");
const QString OpenFailedText = QStringLiteral("創建套接字失敗!!");
const QString ClosedText = QStringLiteral("已關閉套接字！！");

// Set while a Connect runs, so that a press already queued when Connect lets
// the window handle its waiting messages does nothing: one link at a time.
bool ConnectRunning = false;

// A port field as Connect reads it: strict integer text. Only the low 16 bits
// are kept, on purpose: "-1" is port 65535, as the conversion always gave.
std::uint16_t PortFromField(const QLineEdit* field) {
    const QByteArray text = field->text().toLocal8Bit();
    const std::int32_t value =
        StrToInt(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    return htons(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu));
}

// The busy cursor for as long as Connect may block the window (a TCP
// client's connect, up to the layer's time limit), restored on every way out
// of the command, a failure's included.
class BusyCursor {
public:
    explicit BusyCursor(bool on) : on_(on) {
        if (on_)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }
    ~BusyCursor() {
        if (on_)
            QGuiApplication::restoreOverrideCursor();
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    bool on_;
};

} // namespace

void TFormWirelet::FormClose() {
    if (BtnClose->isEnabled()) {
        ShowAllRests(); // a connection's last bytes are shown before it goes
        CloseLink();
    }
}

void TFormWirelet::BtnConnectClick() {
    // A nested press (queued before this one let the window run) or a press
    // with a link already open must not open a second link.
    if (ConnectRunning || BtnClose->isEnabled())
        return;
    const QScopedValueRollback<bool> running(ConnectRunning, true);
    ShowLastFrame(); // before the progress text: no frame view may land after it
    // Set before the progress text is painted, so that the operator sees both
    // from the press on.
    const BusyCursor busy(IsTcp && !IsServer);

    StatusBar1->SetPanelText(StatusBar::OutcomePanel, ConnectingText);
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

    QString text;
    if (OpenLink(this)) {
        mainIsStream_ = IsTcp && !IsServer;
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
            StatusBar1->SetPanelText(StatusBar::ConnectionsPanel,
                                     ConnectionCountText(ConnectionCount));
        }
    } else {
        for (int panel = 0; panel < StatusBar::PanelCount; ++panel)
            StatusBar1->SetPanelText(panel, QString());
        text = OpenFailedText;
    }
    StatusBar1->SetPanelText(StatusBar::OutcomePanel, text);
}

void TFormWirelet::BtnCloseClick() {
    ShowAllRests();  // the connections' last bytes, short of a frame, shown before they go
    ShowLastFrame(); // before the panels are emptied: no frame view may land after them
    CloseLink();
    BtnConnect->setEnabled(true);
    BtnClose->setEnabled(false);
    BtnSend->setEnabled(false);
    TargetListClear();
    for (int panel = 0; panel < StatusBar::PanelCount; ++panel)
        StatusBar1->SetPanelText(panel, QString());
    StatusBar1->SetPanelText(StatusBar::OutcomePanel, ClosedText);
}

} // namespace wirelet
