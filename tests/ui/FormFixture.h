#pragma once
// What the window tests share: a window over its own settings directory, the
// writes and boxes it makes recorded in order, and the three views of the mode
// controls checked control by control.

#include "net/Link.h"
#include "settings/IniFile.h"
#include "ui/Dialogs.h"
#include "ui/FormWirelet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace fixture {

enum class View { Udp, TcpClient, TcpServer };

// Writes a settings file of exactly these bytes.
inline bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class Form {
public:
    // appDir ends with '/'; the window is created at once, not shown.
    explicit Form(const QString& appDir) {
        wirelet::ResetLinkState();
        wirelet::SetDialogHook([this](const wirelet::DialogRecord& r) { boxes.push_back(r); });
        window = std::make_unique<wirelet::TFormWirelet>(appDir.toStdString());
        QObject::connect(
            window.get(), &wirelet::TFormWirelet::SettingWritten,
            [this](const QString& key, const QString& value) { writes << key + "=" + value; });
    }
    ~Form() {
        window.reset();
        wirelet::SetDialogHook({});
        wirelet::ResetLinkState();
    }
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;

    wirelet::TFormWirelet* operator->() const { return window.get(); }

    // Shows the window and waits for its first activation, which loads the
    // settings. False when the window never became active.
    bool ShowAndActivate() {
        window->show();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get());
    }

    QString Setting(const char* key) const {
        return QString::fromStdString(
            wirelet::ReadSettingString(window->SettingsPath(), wirelet::SettingsSection, key));
    }

    QStringList FlagWrites() const {
        QStringList flags;
        for (const QString& w : writes)
            if (w.startsWith("TCPStatus=") || w.startsWith("ServerStatus=") ||
                w.startsWith("BindStatus="))
                flags << w;
        return flags;
    }

    std::unique_ptr<wirelet::TFormWirelet> window;
    QStringList writes; // "Key=Value", in the order written
    std::vector<wirelet::DialogRecord> boxes;
};

// The controls and flags that a view fixes (the Bind box's check state and
// IsBind are not part of a view).
inline void VerifyView(const Form& form, View view) {
    const auto& w = *form.window;
    const bool tcp = view != View::Udp;
    QCOMPARE(w.PanelLocal->isHidden(), view == View::TcpClient);
    QCOMPARE(w.PanelDest->isHidden(), view == View::TcpServer);
    // A hidden panel leaves its frame standing.
    QVERIFY(!w.GroupBox1->isHidden());
    QVERIFY(!w.GroupBox2->isHidden());
    QCOMPARE(w.ChkBind->isEnabled(), !tcp);
    QCOMPARE(w.RBServer->isEnabled(), tcp);
    QCOMPARE(w.RBClient->isEnabled(), tcp);
    QCOMPARE(w.CmbSendTo->isEnabled(), view == View::TcpServer);
    QCOMPARE(wirelet::IsTcp, tcp);
    if (tcp)
        QCOMPARE(wirelet::IsServer, view == View::TcpServer);
}

// The window as created: no radio button checked but `checked` (if any), roles
// disabled, both panels shown.
inline void VerifyStartState(const Form& form, const QRadioButton* checked = nullptr) {
    const auto& w = *form.window;
    for (QRadioButton* radio : {w.RBTCP, w.RBUDP, w.RBClient, w.RBServer})
        QVERIFY2(radio->isChecked() == (radio == checked), qPrintable(radio->objectName()));
    QVERIFY(!w.RBServer->isEnabled());
    QVERIFY(!w.RBClient->isEnabled());
    QVERIFY(!w.ChkBind->isChecked());
    QVERIFY(w.ChkBind->isEnabled());
    QVERIFY(w.CmbSendTo->isEnabled());
    QVERIFY(!w.PanelLocal->isHidden());
    QVERIFY(!w.PanelDest->isHidden());
}

} // namespace fixture
