// The window's construction and wiring: the controls are made from the layout
// table (FormLayout.cpp), every signal is tied to its reaction here, and the
// reactions live one responsibility a file (docs/ARCHITECTURE.md lists them).

#include "ui/FormWirelet.h"

#include "net/Link.h"
#include "settings/SettingsLocation.h"
#include "ui/Dialogs.h"
#include "ui/NarrowText.h"
#include "ui/PaintPacer.h"
#include "ui/ReceiveLogAccessible.h"

#include <QTimer>

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <pwd.h>
#include <unistd.h>

namespace wirelet {

TFormWirelet* FormWirelet = nullptr;

TFormWirelet::TFormWirelet(std::string appDir, QWidget* parent)
    : QWidget(parent), appDirOverride_(std::move(appDir)) {
    FormWirelet = this;
    // A box's own event loop must not be the first to show a frame read before it.
    SetBeforeBoxHook([this] { pacer_->ShowNow(); });
    // Before the log exists: assistive technology reads it through its own
    // interface from the first query on.
    InstallReceiveLogAccessibility();
    BuildLayout();
    ConnectReactions();
    // One pacer for everything a frame changes: panel 0, the boxes and the
    // log are brought up to date together, then painted.
    pacer_ = new PaintPacer(this, [this]() noexcept {
        // Part of the receive path: out of memory, the view waits for the next
        // frame rather than end the program (no box either, as for a read).
        try {
            ShowLastFrame();
            MemoReceive->Flush();
        } catch (const std::bad_alloc&) {
        }
    });
    MemoReceive->SetFlushRequest([this] { pacer_->Changed(); });
    restTimer_ = new QTimer(this);
    restTimer_->setSingleShot(true);
    // Precise: a rest is never looked at before its quiet second is over.
    restTimer_->setTimerType(Qt::PreciseTimer);
    connect(restTimer_, &QTimer::timeout, this, [this]() noexcept { ShowDueRests(); });
    FormCreate();
}

TFormWirelet::~TFormWirelet() {
    if (FormWirelet == this) {
        FormWirelet = nullptr;
        SetBeforeBoxHook({});
    }
}

void TFormWirelet::ConnectReactions() {
    connect(BtnConnect, &QPushButton::clicked, this,
            [this]() noexcept { RunShown(&TFormWirelet::BtnConnectClick); });
    connect(BtnClose, &QPushButton::clicked, this,
            [this]() noexcept { RunShown(&TFormWirelet::BtnCloseClick); });
    connect(BtnSend, &QPushButton::clicked, this,
            [this]() noexcept { RunShown(&TFormWirelet::BtnSendClick); });

    // A radio button reacts only when it becomes checked; the check box on
    // every change.
    const auto onChecked = [this](QRadioButton* radio, void (TFormWirelet::*reaction)()) {
        connect(radio, &QRadioButton::toggled, this, [this, reaction](bool checked) noexcept {
            if (checked)
                RunClick(reaction);
        });
    };
    onChecked(RBTCP, &TFormWirelet::RBTCPClick);
    onChecked(RBUDP, &TFormWirelet::RBUDPClick);
    onChecked(RBClient, &TFormWirelet::RBClientClick);
    onChecked(RBServer, &TFormWirelet::RBServerClick);
    connect(ChkBind, &QCheckBox::toggled, this,
            [this]() noexcept { RunClick(&TFormWirelet::ChkBindClick); });

    // A field's change reaction runs at every real change of its text; its
    // failure is shown and whatever changed the text goes on.
    const auto onChange = [this](QLineEdit* field, void (TFormWirelet::*reaction)()) {
        connect(field, &QLineEdit::textChanged, this,
                [this, reaction]() noexcept { RunShown(reaction); });
    };
    onChange(EditHostPort, &TFormWirelet::EditHostPortChange);
    onChange(EditRemoteHost, &TFormWirelet::EditRemoteHostChange);
    onChange(EditRemotePort, &TFormWirelet::EditRemotePortChange);
    // Window activation and closing arrive in event() and closeEvent(); key
    // presses in the target list in eventFilter() (TargetList.cpp).
}

namespace {

// The bin folder of the prefix this build was configured to install into.
#ifndef WIRELET_INSTALL_BINDIR
#error "WIRELET_INSTALL_BINDIR: the build names the configured bin folder"
#endif
constexpr const char* InstallBinDir = WIRELET_INSTALL_BINDIR;

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// $HOME, or the home folder of the user's account when it is unset.
std::optional<std::string> HomeFolder() {
    if (auto home = Variable("HOME"))
        return home;
    if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
        return std::string(account->pw_dir);
    return std::nullopt;
}

} // namespace

void TFormWirelet::FormCreate() {
    FirstActivate = true;
    SlotUsed.fill(false);
    if (!appDirOverride_.empty()) {
        AppDir = appDirOverride_;
        return;
    }
    // Portable, the folder beside the executable; installed, the user's
    // configuration folder (settings/SettingsLocation.h).
    const std::string exeDir = QCoreApplication::applicationDirPath().toStdString() + "/";
    AppDir = SettingsFolder(exeDir, InstallBinDir, Variable("XDG_CONFIG_HOME"), HomeFolder());
    // The installed copy's folder is made before anything is written: the first
    // activation writes at once (the load always sets a mode button). When it
    // cannot be made, that first write is refused with the file's full path.
    if (AppDir != exeDir)
        MakeSettingsFolder(AppDir);
}

// --- Running reactions ------------------------------------------------------

void TFormWirelet::RunShown(void (TFormWirelet::*reaction)()) noexcept {
    try {
        (this->*reaction)();
    } catch (const std::exception& failure) {
        ShowException(failure);
    } catch (...) {
        ShowException(std::runtime_error("Unknown failure"));
    }
}

void TFormWirelet::RunClick(void (TFormWirelet::*reaction)()) noexcept {
    if (programSettingDepth_ == 0) {
        RunShown(reaction);
        return;
    }
    try {
        (this->*reaction)();
    } catch (...) {
        if (!pendingFailure_)
            pendingFailure_ = std::current_exception();
    }
}

void TFormWirelet::SetChecked(QAbstractButton* control, bool checked) {
    ++programSettingDepth_;
    control->setChecked(checked); // the reaction's slot never throws
    --programSettingDepth_;
    if (pendingFailure_)
        std::rethrow_exception(std::exchange(pendingFailure_, nullptr));
}

void TFormWirelet::SetText(QLineEdit* field, const std::string& narrowText) {
    field->setText(DecodeNarrow(narrowText));
}

// --- Events -------------------------------------------------------------------------

bool TFormWirelet::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate)
        RunShown(&TFormWirelet::FormActivate);
    return QWidget::event(event);
}

void TFormWirelet::closeEvent(QCloseEvent* event) {
    RunShown(&TFormWirelet::FormClose);
    event->accept();
}

} // namespace wirelet
