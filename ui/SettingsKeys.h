#pragma once
// Keys of the settings file, all in section SettingsSection.

namespace wirelet {

inline constexpr const char* KeyLocalPort = "LocalPort";
inline constexpr const char* KeyBindStatus = "BindStatus";
inline constexpr const char* KeyRemotePort = "RemotePort";
inline constexpr const char* KeyRemoteHost = "RemoteHost";
inline constexpr const char* KeyTcpStatus = "TCPStatus";
inline constexpr const char* KeyServerStatus = "ServerStatus";

} // namespace wirelet
