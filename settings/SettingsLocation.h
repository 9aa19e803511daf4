#pragma once
// Where the settings file lives. A copy run from its build tree or from any
// folder it was copied to keeps the file beside its executable (the portable
// layout). The installed copy, whose folder is the bin folder of the prefix the
// build was configured for, cannot write there: it keeps the same file in the
// user's configuration folder, $XDG_CONFIG_HOME/wirelet/, as desktop tools do.
// Which copy runs is decided by where the executable is, never by who runs it.

#include <optional>
#include <string>

namespace wirelet {

// The folder under the user's configuration folder that holds the file.
inline constexpr const char* SettingsFolderName = "wirelet";

// True when exeDir and installBinDir name the same folder once both are
// resolved (symbolic links, "..", trailing separators): Debian's /bin is a
// link to /usr/bin. A folder that cannot be resolved is no match.
bool IsInstalledCopy(const std::string& exeDir, const std::string& installBinDir);

// The user's configuration folder by the XDG rules: $XDG_CONFIG_HOME when set
// to an absolute path (a relative one is ignored), else $HOME/.config. Empty
// when neither gives one.
std::string UserConfigHome(const std::optional<std::string>& xdgConfigHome,
                           const std::optional<std::string>& home);

// The folder of the settings file, ending with the separator: exeDir for a
// portable copy; for the installed copy UserConfigHome()/wirelet/, or exeDir
// still when there is no configuration folder to be had. Reads nothing but
// the file system's links.
std::string SettingsFolder(const std::string& exeDir, const std::string& installBinDir,
                           const std::optional<std::string>& xdgConfigHome,
                           const std::optional<std::string>& home);

// Creates folder and its missing parents, new ones readable by the user only
// (0700, as the XDG rules ask for the configuration folder). True when the
// folder exists afterwards.
bool MakeSettingsFolder(const std::string& folder);

} // namespace wirelet
