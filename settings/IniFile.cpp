// The settings file on disk: one key read, or written by a new copy renamed
// over the file (in place where no copy can be made), under the folder's lock.

#include "settings/IniFile.h"

#include "settings/FolderLock.h"
#include "settings/IniText.h"

#include "core/IntText.h"
#include "core/UniqueFd.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wirelet {

namespace {

using settings_detail::ClaimTemporary;
using settings_detail::DirectoryLock;
using settings_detail::RemoveStaleTemporaries;
using settings_detail::TemporaryPrefix;
using settings_detail::ValueIn;
using settings_detail::WithSetting;

struct FileText {
    bool exists = false;
    std::string bytes;
};

// The whole file, or nothing when it exists but cannot be read, is no regular
// file or is larger than MaxSettingsFileSize. The open never blocks (a FIFO
// without a writer), and nothing is read beyond the bound (a device without end).
std::optional<FileText> ReadFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.IsOpen()) {
        if (errno == ENOENT || errno == ENOTDIR)
            return FileText{};
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > MaxSettingsFileSize)
        return std::nullopt;
    FileText file{true, {}};
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n == 0)
            return file;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        file.bytes.append(buffer, static_cast<std::size_t>(n));
        if (file.bytes.size() > MaxSettingsFileSize) // grown since the fstat
            return std::nullopt;
    }
}

bool WriteAll(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

[[noreturn]] void Refuse(const std::string& path) {
    throw EIniFileException("Unable to write to " + path);
}

std::string Directory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writing over the file itself: used only where no sibling can be made. The
// room for a longer text is taken first, so that a full disk or a file size
// limit refuses the write before any old byte changes.
bool WriteInPlace(int fd, const std::string& oldText, const std::string& newText) {
    const auto oldSize = static_cast<off_t>(oldText.size());
    const auto newSize = static_cast<off_t>(newText.size());
    if (newSize > oldSize && ::posix_fallocate(fd, oldSize, newSize - oldSize) != 0) {
        (void)::ftruncate(fd, oldSize);
        return false;
    }
    if (!WriteAll(fd, newText, 0) || ::ftruncate(fd, newSize) != 0 || ::fsync(fd) != 0) {
        // Put the old bytes back as far as the system lets us.
        (void)WriteAll(fd, oldText, 0);
        (void)::ftruncate(fd, oldSize);
        return false;
    }
    return true;
}

// Replaces the whole content of an existing file through a sibling temporary
// file renamed over it, so that a failure half-way leaves the old content.
// Returns nothing when no sibling could be made (a directory we may not write).
// The new file reaches the disk before the rename, the rename after it, so a
// power cut leaves the old file or the new one, never an empty one. The
// temporary file stays open, and so flocked as a live writer's, until it has
// been renamed or removed.
constexpr int TemporaryAttempts = 3;

std::optional<bool> ReplaceBySibling(const std::string& target, const struct stat& old,
                                     const std::string& newText, const DirectoryLock& directory) {
    std::string tempPath;
    UniqueFd temp;
    for (int attempt = 0; attempt < TemporaryAttempts && !temp.IsOpen(); ++attempt) {
        tempPath = Directory(target) + "/" + TemporaryPrefix(BaseName(target)) + "XXXXXX";
        temp.Reset(::mkostemp(tempPath.data(), O_CLOEXEC));
        if (!temp.IsOpen())
            return std::nullopt;
        if (!ClaimTemporary(temp.Get()))
            temp.Reset(); // the cleaner that has it removes it
    }
    if (!temp.IsOpen())
        return false;
    // Keep the file's permissions and, where we may, its owner.
    bool ok = ::fchmod(temp.Get(), old.st_mode & 07777) == 0;
    if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        (void)::fchown(temp.Get(), old.st_uid, old.st_gid);
    ok = ok && WriteAll(temp.Get(), newText, 0) && ::fsync(temp.Get()) == 0;
    ok = ok && ::rename(tempPath.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(tempPath.c_str());
    else
        directory.SyncDirectory();
    // The data are on the disk already (the fsync above), so a failing close
    // loses nothing of the renamed file; the lock goes with the descriptor.
    (void)temp.Close();
    return ok;
}

bool CreateFile(const std::string& target, const std::string& newText,
                const DirectoryLock& directory) {
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.IsOpen())
        return false;
    if (WriteAll(fd.Get(), newText, 0) && ::fsync(fd.Get()) == 0 && fd.Close()) {
        directory.SyncDirectory();
        return true;
    }
    ::unlink(target.c_str());
    return false;
}

// The file a write goes to: a symbolic link is written through, not replaced,
// so the rename replaces the file it names. A dangling link names the file the
// write creates, as an ordinary open for writing would: its links are followed
// by hand (at most MaxLinkHops, then the link itself is the target, and
// creating it is refused).
constexpr int MaxLinkHops = 40;

std::string WriteTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < MaxLinkHops; ++hop) {
        struct stat link {};
        if (::lstat(current.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return current;
        char resolved[PATH_MAX];
        if (::realpath(current.c_str(), resolved) != nullptr)
            return resolved;
        char next[PATH_MAX];
        const ssize_t length = ::readlink(current.c_str(), next, sizeof next);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof next)
            return current;
        const std::string_view named(next, static_cast<std::size_t>(length));
        current = named.starts_with('/') ? std::string(named)
                                         : Directory(current) + "/" + std::string(named);
    }
    return current;
}

bool Write(const std::string& path, const std::string& section, const std::string& key,
           const std::string& value) {
    const std::string target = WriteTarget(path);
    const DirectoryLock lock(Directory(target), LOCK_EX);
    RemoveStaleTemporaries(lock, BaseName(target));
    const std::optional<FileText> file = ReadFile(target);
    if (!file)
        return false;
    const std::string newText = WithSetting(file->bytes, section, key, value);
    // A larger file would read as no file: every setting lost, every later
    // write refused.
    if (newText.size() > MaxSettingsFileSize)
        return false;
    if (!file->exists)
        return CreateFile(target, newText, lock);

    // The rename below would replace a file we may not write, so ask the file
    // itself first; the descriptor also serves a write in place.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat old {};
    if (!fd.IsOpen() || ::fstat(fd.Get(), &old) != 0 || !S_ISREG(old.st_mode))
        return false;
    if (const auto replaced = ReplaceBySibling(target, old, newText, lock))
        return *replaced;
    return WriteInPlace(fd.Get(), file->bytes, newText);
}

} // namespace

std::string ReadSettingString(const std::string& path, const std::string& section,
                              const std::string& key) {
    // Shared: a write in place (where no sibling can be made) is never seen half-way.
    const DirectoryLock lock(Directory(WriteTarget(path)), LOCK_SH);
    const std::optional<FileText> file = ReadFile(path);
    if (!file)
        return {};
    const std::optional<std::string_view> value = ValueIn(file->bytes, section, key);
    if (!value)
        return {};
    return std::string(value->substr(0, MaxSettingLength));
}

bool ReadSettingBool(const std::string& path, const std::string& section, const std::string& key) {
    return ParseIntText(ReadSettingString(path, section, key)).value_or(0) != 0;
}

void WriteSettingString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
    if (!Write(path, section, key, value))
        Refuse(path);
}

void WriteSettingBool(const std::string& path, const std::string& section, const std::string& key,
                      bool value) {
    WriteSettingString(path, section, key, value ? "1" : "0");
}

} // namespace wirelet
