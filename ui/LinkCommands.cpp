#include "FormWirelet.h"

// Placeholder: Connect, Disconnect, the socket events and Send are still to be written.
namespace wirelet {

void TFormWirelet::FormClose() {}
void TFormWirelet::BtnConnectClick() {}
void TFormWirelet::BtnCloseClick() {}
void TFormWirelet::BtnSendClick() {}
void TFormWirelet::WndProc(wsock::Message&) noexcept {}
void TFormWirelet::HandleSocketEvent(wsock::Message&) {}

} // namespace wirelet
