/*
 * Works out the folder that holds the settings file and, as a separate step, creates it.
 * SettingsFolder asks IsInstalledCopy which layout applies and takes the base from UserConfigHome
 * for an installed copy; MakeSettingsFolder is the only function here that changes the disk. The
 * environment's values arrive as arguments, and no state is kept between calls.
 */
#include "settings/SettingsLocation.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>

namespace wirelet {

namespace fs = std::filesystem;

namespace {

std::string WithSeparator(std::string folder) {
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

bool IsInstalledCopy(const std::string& exeDir, const std::string& installBinDir) {
    if (exeDir.empty() || installBinDir.empty())
        return false;
    std::error_code error;
    const fs::path exe = fs::canonical(exeDir, error);
    if (error)
        return false;
    const fs::path bin = fs::canonical(installBinDir, error);
    // Whole resolved paths are compared, so a subfolder of the bin folder is no match.
    return !error && exe == bin;
}

std::string UserConfigHome(const std::optional<std::string>& xdgConfigHome,
                           const std::optional<std::string>& home) {
    if (xdgConfigHome && !xdgConfigHome->empty() && xdgConfigHome->front() == '/')
        return WithSeparator(*xdgConfigHome);
    if (home && !home->empty())
        return WithSeparator(*home) + ".config/";
    return {};
}

std::string SettingsFolder(const std::string& exeDir, const std::string& installBinDir,
                           const std::optional<std::string>& xdgConfigHome,
                           const std::optional<std::string>& home) {
    if (!IsInstalledCopy(exeDir, installBinDir))
        return WithSeparator(exeDir);
    const std::string configHome = UserConfigHome(xdgConfigHome, home);
    if (configHome.empty())
        return WithSeparator(exeDir);
    // configHome already ends with a separator: home "/home/u" without an XDG folder gives
    // "/home/u/.config/wirelet/".
    return configHome + SettingsFolderName + "/";
}

bool MakeSettingsFolder(const std::string& folder) {
    std::error_code error;
    fs::path path = fs::path(folder).lexically_normal();
    if (!path.has_filename())
        path = path.parent_path(); // "a/b/" names the folder b
    if (fs::is_directory(path, error))
        return true;
    // Parents first, each made 0700 (less the umask): create_directories would
    // give the default mode.
    fs::path made;
    // For "/a/b", made grows through "/", "/a" and "/a/b".
    for (const auto& part : path) {
        made /= part;
        if (fs::is_directory(made, error))
            continue;
        // A failed mkdir still counts when the folder exists by now, as when another process made
        // it after the check above.
        if (::mkdir(made.c_str(), S_IRWXU) != 0 && !fs::is_directory(made, error))
            return false;
    }
    return fs::is_directory(path, error);
}

} // namespace wirelet
