#pragma once
// The one main window and every reaction of the program.

#include "net/FrameAssembler.h"
#include "net/Link.h"
#include "net/SocketLayer.h"
#include "ui/WindowLayout.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <exception>
#include <string>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

namespace wirelet {

class PaintPacer;
class ReceiveLog;
class StatusBar;

// The widget class each kind of control is made of (CreateControl in
// FormLayout.cpp makes it so).
template <layout::Kind> struct ControlType;
template <layout::Kind kind> using ControlClass = typename ControlType<kind>::type;
// clang-format off
template <> struct ControlType<layout::Kind::Label> { using type = QLabel; };
template <> struct ControlType<layout::Kind::Bevel> { using type = QFrame; };
template <> struct ControlType<layout::Kind::Button> { using type = QPushButton; };
template <> struct ControlType<layout::Kind::Memo> { using type = ReceiveLog; };
template <> struct ControlType<layout::Kind::Edit> { using type = QLineEdit; };
template <> struct ControlType<layout::Kind::StaticText> { using type = QLabel; };
template <> struct ControlType<layout::Kind::GroupBox> { using type = QGroupBox; };
template <> struct ControlType<layout::Kind::Panel> { using type = QWidget; };
template <> struct ControlType<layout::Kind::CheckBox> { using type = QCheckBox; };
template <> struct ControlType<layout::Kind::RadioButton> { using type = QRadioButton; };
template <> struct ControlType<layout::Kind::StatusBar> { using type = StatusBar; };
template <> struct ControlType<layout::Kind::ComboBox> { using type = QComboBox; };
// clang-format on

class TFormWirelet : public QWidget, public wsock::MessageTarget {
    Q_OBJECT

public:
    // appDir: where the settings file lives, ending with the separator; empty
    // means the running executable's directory.
    explicit TFormWirelet(std::string appDir = {}, QWidget* parent = nullptr);
    ~TFormWirelet() override;

    // Controls, in creation order, one member each, named as in the layout
    // table and typed by its kind (ControlClass), bound by BuildLayout.
#define WIRELET_CONTROL_MEMBER(name, kind, ...) ControlClass<layout::Kind::kind>* name = nullptr;
    WIRELET_LAYOUT_CONTROLS(WIRELET_CONTROL_MEMBER)
#undef WIRELET_CONTROL_MEMBER

    // Reactions. They may throw (wirelet::Exception); the Qt-facing wrappers
    // catch and route every failure, so no exception crosses a Qt frame.
    void FormCreate();
    void FormActivate();
    void FormClose();
    void BtnSendClick();
    void BtnConnectClick();
    void BtnCloseClick();
    void RBTCPClick();
    void RBUDPClick();
    void RBClientClick();
    void RBServerClick();
    void ChkBindClick();
    void EditHostPortChange();
    void EditRemoteHostChange();
    void EditRemotePortChange();
    void CmbSendToKeyPress(char& key);

    void LoadSettings();

    // Socket notifications: codes BaseNotifyCode .. BaseNotifyCode + 100 go to
    // HandleSocketEvent; nothing else arrives through this path.
    void WndProc(wsock::Message& message) noexcept override;
    void HandleSocketEvent(wsock::Message& message);
    // The last frame read shows its sender in status panel 0 and its header in
    // the three boxes when the paint pacer shows the window's changes (with
    // the log's new lines), not once a frame: a flood would otherwise pay for
    // texts no screen can show. This applies what waits now;
    // it runs before anything else writes those texts or a message box opens,
    // so that a late frame view never lands over them.
    void ShowLastFrame();

    // AppDir + the settings file's name.
    std::string SettingsPath() const;
    const std::string& GetAppDir() const {
        return AppDir;
    }
    bool IsFirstActivate() const {
        return FirstActivate;
    }

    // The target list CmbSendTo as the link uses it. Its shown text is the
    // operator's (an item picked, or edited with Delete or a paste): adding never
    // makes an item current, deleting the picked item leaves its text shown,
    // clearing empties both.
    void TargetListAdd(const QString& itemText);
    // Deletes the first item equal to itemText, if any; true when one was deleted.
    bool TargetListDeleteFirst(const QString& itemText);
    void TargetListClear();
    // The list's current text (what Send reads).
    QString TargetListText() const;

signals:
    // After each successful write of the settings file by a reaction, in order.
    void SettingWritten(const QString& key, const QString& value);

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    void ConnectReactions();

    // An operator's action: a failure ends the reaction and is shown.
    void RunShown(void (TFormWirelet::*reaction)()) noexcept;
    // A radio button's or the check box's click reaction: when the program's own
    // SetChecked set it off, a failure is handed to that setter; else shown.
    void RunClick(void (TFormWirelet::*reaction)()) noexcept;
    // The program's own setting of a radio button or the check box: runs its
    // reaction by the firing rules and rethrows the reaction's failure here.
    void SetChecked(QAbstractButton* control, bool checked);
    // The program's own setting of a field's text: a failure of the change
    // reaction is shown and the caller goes on. narrowText is decoded so that
    // WriteText gives back the same bytes (ui/NarrowText.h).
    void SetText(QLineEdit* field, const std::string& narrowText);
    // One key of the settings file, written at once; a refusal throws.
    void WriteFlag(const char* key, bool value);
    void WriteText(const char* key, const QLineEdit* field);

    // The last frame read whose view waits for the pacer's show.
    struct LastFrame {
        bool waiting = false;
        int slot = 0;
        sockaddr_in sender{}; // the slot's peer as it was then

        std::uint8_t opCode = 0;
        std::uint16_t index = 0;
        std::uint8_t command = 0;
    };
    LastFrame lastFrame_;
    PaintPacer* pacer_ = nullptr;

    bool FirstActivate = true;
    std::string AppDir;
    std::string appDirOverride_;
    int programSettingDepth_ = 0;
    std::exception_ptr pendingFailure_;

    // --- Stream frames (SocketEvents.cpp) ---
    // A stream's bytes are cut into frames per connection: a frame is shown
    // when its last byte arrives; a rest short of one when its connection has
    // been quiet for FrameAssembler::QuietLimit, or when it ends (its close
    // event, Disconnect, the window closing).
    void ShowFrame(int slot, const FrameBytes& frame);
    // The slot's rest, if it holds one, shown as a short frame; the slot's
    // stream is empty afterwards.
    void ShowRest(int slot) noexcept;
    void ShowAllRests() noexcept;
    // restTimer_'s reaction: the rests now due are shown, and the timer set
    // for the earliest of the others.
    void ShowDueRests() noexcept;

    std::array<FrameAssembler, SlotCount> assemblers_;
    // Runs while any slot holds a rest, timed for the earliest deadline or
    // before it: one timer for every connection, started only when a rest
    // begins, never per frame.
    QTimer* restTimer_ = nullptr;
    // The main socket is a stream (a TCP client's), as the link was opened:
    // the mode flags may change while it is open.
    bool mainIsStream_ = false;
};

// The one instance, where socket notifications go.
extern TFormWirelet* FormWirelet;

} // namespace wirelet
