// The mode controls: transport (RBTCP, RBUDP), role (RBClient, RBServer) and
// the Bind box. Each reaction writes its flag to the settings file first, then
// sets the link's mode flag and shows the controls that mode uses.

#include "ui/FormWirelet.h"

#include "net/Link.h"
#include "ui/SettingsKeys.h"

#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>

namespace wirelet {

void TFormWirelet::RBTCPClick() {
    WriteFlag(KeyTcpStatus, true);
    RBServer->setEnabled(true);
    RBClient->setEnabled(true);
    if (RBServer->isChecked()) {
        PanelDest->hide();
        CmbSendTo->setEnabled(true);
    } else {
        PanelDest->show();
        PanelLocal->hide();
    }
    ChkBind->setEnabled(false);
    IsTcp = true;
}

void TFormWirelet::RBUDPClick() {
    WriteFlag(KeyTcpStatus, false);
    RBServer->setEnabled(false);
    RBClient->setEnabled(false);
    PanelDest->show();
    IsTcp = false;
    ChkBind->setEnabled(true);
    CmbSendTo->setEnabled(false);
    PanelLocal->show();
}

void TFormWirelet::RBClientClick() {
    WriteFlag(KeyServerStatus, false);
    IsServer = false;
    PanelDest->show();
    CmbSendTo->setEnabled(false);
    PanelLocal->setVisible(!IsTcp);
}

void TFormWirelet::RBServerClick() {
    WriteFlag(KeyServerStatus, true);
    IsServer = true;
    if (IsTcp) {
        PanelDest->hide();
        CmbSendTo->setEnabled(true);
        ChkBind->setEnabled(false);
        SetChecked(ChkBind, true); // runs ChkBindClick when the box changes
    } else {
        ChkBind->setEnabled(true);
    }
    PanelLocal->show();
}

void TFormWirelet::ChkBindClick() {
    const bool checked = ChkBind->isChecked();
    WriteFlag(KeyBindStatus, checked);
    IsBind = checked;
}
} // namespace wirelet
