// The settings reactions: the first activation loads the file into the
// controls, and every change of a field or a mode control writes its key back
// at once (a refused write throws and ends the reaction that wrote).

#include "ui/FormWirelet.h"

#include "settings/IniFile.h"
#include "ui/NarrowText.h"
#include "ui/SettingsKeys.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

namespace wirelet {

std::string TFormWirelet::SettingsPath() const {
    return AppDir + SettingsFileName;
}

void TFormWirelet::WriteFlag(const char* key, bool value) {
    WriteSettingBool(SettingsPath(), SettingsSection, key, value);
    emit SettingWritten(QString::fromLatin1(key),
                        value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TFormWirelet::WriteText(const char* key, const QLineEdit* field) {
    const QString text = field->text();
    WriteSettingString(SettingsPath(), SettingsSection, key, EncodeNarrow(text));
    emit SettingWritten(QString::fromLatin1(key), text);
}

void TFormWirelet::FormActivate() {
    if (!FirstActivate)
        return;
    FirstActivate = false; // a load that ends early is not tried again
    LoadSettings();
}

void TFormWirelet::LoadSettings() {
    // Each key is read just before its control is set: the reactions that a
    // step sets off write the same file before the next read.
    const std::string path = SettingsPath();
    SetText(EditHostPort, ReadSettingString(path, SettingsSection, KeyLocalPort));
    SetChecked(ChkBind, ReadSettingBool(path, SettingsSection, KeyBindStatus));
    SetText(EditRemotePort, ReadSettingString(path, SettingsSection, KeyRemotePort));
    SetText(EditRemoteHost, ReadSettingString(path, SettingsSection, KeyRemoteHost));
    SetChecked(RBTCP, ReadSettingBool(path, SettingsSection, KeyTcpStatus));
    SetChecked(RBUDP, !RBTCP->isChecked());
    SetChecked(RBServer, ReadSettingBool(path, SettingsSection, KeyServerStatus));
    SetChecked(RBClient, !RBServer->isChecked());
}

void TFormWirelet::EditHostPortChange() {
    WriteText(KeyLocalPort, EditHostPort);
}
void TFormWirelet::EditRemoteHostChange() {
    WriteText(KeyRemoteHost, EditRemoteHost);
}
void TFormWirelet::EditRemotePortChange() {
    WriteText(KeyRemotePort, EditRemotePort);
}

} // namespace wirelet
