#include "FormWirelet.h"

#include "IniFile.h"
#include "Link.h"
#include "ReceiveLog.h"
#include "StatusBar.h"

#include <QCoreApplication>
#include <QEvent>

// Placeholder shell: the window's layout and reactions are still to be written.
namespace wirelet {

TFormWirelet* FormWirelet = nullptr;

TFormWirelet::TFormWirelet(std::string appDir, QWidget* parent)
    : QWidget(parent), appDirOverride_(std::move(appDir)) {
    FormWirelet = this;
    FormCreate();
}

TFormWirelet::~TFormWirelet() {
    if (FormWirelet == this)
        FormWirelet = nullptr;
}

void TFormWirelet::FormCreate() {
    FirstActivate = true;
    SlotUsed.fill(false);
    AppDir = appDirOverride_.empty()
                 ? QCoreApplication::applicationDirPath().toStdString() + "/"
                 : appDirOverride_;
}

std::string TFormWirelet::SettingsPath() const { return AppDir + SettingsFileName; }

void TFormWirelet::FormActivate() {}
void TFormWirelet::RBTCPClick() {}
void TFormWirelet::RBUDPClick() {}
void TFormWirelet::RBClientClick() {}
void TFormWirelet::RBServerClick() {}
void TFormWirelet::ChkBindClick() {}
void TFormWirelet::EditHostPortChange() {}
void TFormWirelet::EditRemoteHostChange() {}
void TFormWirelet::EditRemotePortChange() {}
void TFormWirelet::CmbSendToKeyPress(char& key) { key = 0; }
void TFormWirelet::LoadSettings() {}

void TFormWirelet::TargetListAdd(const QString&) {}
bool TFormWirelet::TargetListDeleteFirst(const QString&) { return false; }
void TFormWirelet::TargetListClear() {}
QString TFormWirelet::TargetListText() const { return {}; }

bool TFormWirelet::event(QEvent* event) { return QWidget::event(event); }
void TFormWirelet::closeEvent(QCloseEvent* event) { QWidget::closeEvent(event); }
bool TFormWirelet::eventFilter(QObject* watched, QEvent* event) {
    return QWidget::eventFilter(watched, event);
}

} // namespace wirelet
