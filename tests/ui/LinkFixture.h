#pragma once
// The window under test with a link to loopback peers: one window per test in
// a settings folder of its own, message boxes recorded instead of shown, and
// raw POSIX peers from the socket tests' helpers.

#include "tests/net/LayerSupport.h"

#include "net/DataFrame.h"
#include "net/Link.h"
#include "ui/Dialogs.h"
#include "ui/FormWirelet.h"
#include "ui/ReceiveLog.h"
#include "ui/StatusBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>

#include <memory>
#include <vector>

namespace linktest {

using namespace testsupport;

enum class Mode { UdpBound, UdpUnbound, TcpClient, TcpServer };

// Received within the time, or -1: the test's side of a peer, never blocking
// for long.
inline int receiveWithin(int fd, void* buffer, std::size_t size, int ms = 1000,
                         sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return -1;
    socklen_t length = sizeof(sockaddr_in);
    return static_cast<int>(::recvfrom(fd, buffer, size, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(from),
                                       from ? &length : nullptr));
}

// A whole frame received within the time.
inline bool receiveFrame(int fd, wirelet::FrameBytes& frame, int ms = 1000) {
    std::size_t have = 0;
    while (have < frame.size()) {
        const int n = receiveWithin(fd, frame.data() + have, frame.size() - have, ms);
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// True when the peer saw its connection end (end of stream or reset) in time.
inline bool seesEnd(int fd, int ms = 1000) {
    char byte = 0;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The frame a sender builds from a text and a counter, spelled out byte by byte.
inline wirelet::FrameBytes expectedFrame(const QByteArray& content, int index) {
    wirelet::FrameBytes frame{};
    frame[0] = 2;
    frame[1] = static_cast<std::uint8_t>(index & 0xFF);
    frame[2] = static_cast<std::uint8_t>((index >> 8) & 0xFF);
    frame[3] = 3;
    std::memcpy(frame.data() + 4, "123", 3);
    std::copy(content.begin(), content.end(), frame.begin() + 4);
    return frame;
}

inline QString itemText(int slot, std::uint16_t port) {
    return QStringLiteral("套接口:%1   地址:127.0.0.1   端口:%2").arg(slot).arg(port);
}

inline QString countText(int count) {
    return QStringLiteral("共有：%1個連接").arg(count);
}

class Window {
public:
    Window() {
        wirelet::ResetLinkState();
        wirelet::SetDialogHook([this](const wirelet::DialogRecord& box) { boxes.push_back(box); });
        form = std::make_unique<wirelet::TFormWirelet>(dir.path().toStdString() + "/");
        form->show();
        form->activateWindow();
        pumpUntil([this] { return !form->IsFirstActivate(); }, 2000);
        boxes.clear(); // whatever the settings load had to say is not the link's
    }
    ~Window() {
        // A window the test closed has closed its link already.
        if (form->isVisible() && form->BtnClose->isEnabled())
            form->BtnCloseClick();
        form.reset();
        wirelet::SetDialogHook({});
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    wirelet::TFormWirelet* operator->() const { return form.get(); }

    // Puts the window in a mode as the mode controls leave it, check states
    // and the link's flags, without running the reactions: they and their
    // settings writes are the mode controls' own concern.
    void setMode(Mode mode) {
        const bool tcp = mode == Mode::TcpClient || mode == Mode::TcpServer;
        const bool server = mode == Mode::TcpServer;
        const bool bind = mode == Mode::UdpBound || mode == Mode::TcpServer;
        const QSignalBlocker b1(form->RBTCP), b2(form->RBUDP), b3(form->RBServer),
            b4(form->RBClient), b5(form->ChkBind);
        (tcp ? form->RBTCP : form->RBUDP)->setChecked(true);
        (server ? form->RBServer : form->RBClient)->setChecked(true);
        form->ChkBind->setChecked(bind);
        wirelet::IsTcp = tcp;
        wirelet::IsServer = server;
        wirelet::IsBind = bind;
    }

    // The address fields, without their change reactions.
    void setAddresses(const QString& localPort, const QString& remotePort,
                      const QString& host = QStringLiteral("127.0.0.1")) {
        const QSignalBlocker b1(form->EditHostPort), b2(form->EditRemotePort),
            b3(form->EditRemoteHost);
        form->EditHostPort->setText(localPort);
        form->EditRemotePort->setText(remotePort);
        form->EditRemoteHost->setText(host);
    }

    // Presses Connect; true when the link is open.
    bool connect() {
        form->BtnConnect->click();
        return form->BtnClose->isEnabled();
    }

    // Opens a bound UDP link on a free port to a destination port; the local
    // port, or 0 when it could not.
    std::uint16_t openUdp(std::uint16_t destinationPort = 9) {
        const std::uint16_t port = freePort();
        if (port == 0)
            return 0;
        setMode(Mode::UdpBound);
        setAddresses(QString::number(port), QString::number(destinationPort));
        return connect() ? port : 0;
    }

    // Opens a TCP server on a free port; 0 when it could not.
    std::uint16_t openServer() {
        const std::uint16_t port = freePort();
        if (port == 0)
            return 0;
        setMode(Mode::TcpServer);
        setAddresses(QString::number(port), QStringLiteral("1"));
        return connect() ? port : 0;
    }

    // A client connected to the server and taken into the next slot.
    Fd addClient(std::uint16_t serverPort) {
        const int before = wirelet::ConnectionCount;
        Fd client = connectedTo(serverPort);
        if (!pumpUntil([before] { return wirelet::ConnectionCount == before + 1; }))
            client.reset();
        return client;
    }

    // Both show the window as it is once the last frame's view is applied,
    // which the window does within a paint interval.
    QString panel(int index) const {
        form->ShowLastFrame();
        return form->StatusBar1->PanelText(index);
    }
    QStringList items() const {
        QStringList list;
        for (int i = 0; i < form->CmbSendTo->count(); ++i)
            list << form->CmbSendTo->itemText(i);
        return list;
    }
    int lines() const {
        form->ShowLastFrame();
        return int(form->MemoReceive->LineCount()); // a test's log stays small
    }

    QTemporaryDir dir;
    std::vector<wirelet::DialogRecord> boxes;
    std::unique_ptr<wirelet::TFormWirelet> form;
};

} // namespace linktest
