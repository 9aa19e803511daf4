#include "settings/IniFile.h"

#include "settings/FolderLock.h"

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

// The form of the file, as read and written here:
// - Lines end in LF or CRLF; a UTF-8 byte-order mark before the first line is
//   kept and ignored.
// - "[Name]" opens a section; text after the closing bracket is ignored.
// - "Name=Value" inside a section is a key. Names compare without regard to
//   ASCII letter case, and blanks (spaces, tabs) around names and values are
//   not part of them. A value whose first and last characters are the same
//   quote (" or ') loses exactly that one pair on reading.
// - Lines starting with ';' or '#' are comments; they, blank lines and any
//   other line are kept byte for byte, in order, by every write.
// - Only the first section of a name counts, and in it the first key of a name.
// A write quotes a value with outer blanks, or one that itself starts and ends
// with a quote, so that it reads back as written. A value is one line: it is
// stored up to its first line break or NUL byte, since anything after that
// would turn into lines of its own.

namespace wirelet {

namespace {

using settings_detail::ClaimTemporary;
using settings_detail::DirectoryLock;
using settings_detail::RemoveStaleTemporaries;
using settings_detail::TemporaryPrefix;

constexpr std::string_view Blanks = " \t";
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view LineBreaks{"\r\n\0", 3};
constexpr char Quote = '"';

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsQuote(char c) {
    return c == '"' || c == '\'';
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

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

// One line of the file: [begin, end) is its text without the line ending,
// next is where the following line begins.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t next = 0;
};

// What a file holds for one key of one section.
struct Location {
    bool sectionFound = false;
    std::optional<Line> keyLine;
    std::string_view keyName;  // as spelled in the file
    std::string_view rawValue; // trimmed, quotes not yet removed
    std::size_t insertAt = 0;  // where a new key goes: after the section's last key
};

std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (!line.starts_with('['))
        return std::nullopt;
    const auto close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

Location Locate(std::string_view text, std::string_view section, std::string_view key) {
    Location found;
    bool inSection = false;
    std::size_t pos = text.starts_with(ByteOrderMark) ? ByteOrderMark.size() : 0;
    while (pos < text.size()) {
        Line line;
        line.begin = pos;
        const auto newline = text.find('\n', pos);
        line.next = newline == std::string_view::npos ? text.size() : newline + 1;
        line.end = newline == std::string_view::npos ? text.size() : newline;
        if (line.end > line.begin && text[line.end - 1] == '\r')
            --line.end;
        pos = line.next;

        const std::string_view content = text.substr(line.begin, line.end - line.begin);
        if (const auto name = SectionName(content)) {
            if (inSection)
                break;
            if (!found.sectionFound && EqualNoCase(*name, section)) {
                found.sectionFound = true;
                inSection = true;
                found.insertAt = line.next;
            }
            continue;
        }
        if (!inSection)
            continue;
        const std::string_view trimmed = Trim(content);
        if (trimmed.empty() || trimmed.starts_with(';') || trimmed.starts_with('#'))
            continue;
        const auto equals = content.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = Trim(content.substr(0, equals));
        if (name.empty())
            continue;
        found.insertAt = line.next;
        if (EqualNoCase(name, key)) {
            found.keyLine = line;
            found.keyName = name;
            // As on writing, a value ends at its first NUL.
            const std::string_view value = content.substr(equals + 1);
            found.rawValue = Trim(value.substr(0, value.find('\0')));
            return found;
        }
    }
    return found;
}

std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back())
        return value.substr(1, value.size() - 2);
    return value;
}

std::string EncodeValue(std::string_view value) {
    value = value.substr(0, value.find_first_of(LineBreaks));
    const bool outerBlank = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
    const bool looksQuoted =
        value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back();
    if (outerBlank || looksQuoted)
        return Quote + std::string(value) + Quote;
    return std::string(value);
}

// The file's text with Key set to Value in Section; everything else unchanged.
std::string WithSetting(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value) {
    const Location at = Locate(text, section, key);
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string encoded = EncodeValue(value);
    if (at.keyLine) {
        std::string result = text.substr(0, at.keyLine->begin);
        result.append(at.keyName).append("=").append(encoded);
        result.append(text, at.keyLine->end);
        return result;
    }
    std::string insert;
    std::size_t insertAt = at.insertAt;
    if (!at.sectionFound) {
        insertAt = text.size();
        insert = "[" + section + "]" + eol;
    }
    insert += key + "=" + encoded + eol;
    // A last line without its line end gets one first: a CR left alone there (a
    // CRLF file cut before its last LF) only lacks the LF, and doubling the CR
    // would make it part of that line's value.
    if (insertAt == text.size() && !text.empty() && text.back() != '\n')
        insert.insert(0, text.back() == '\r' ? "\n" : eol);
    std::string result = text;
    result.insert(insertAt, insert);
    return result;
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
    const Location at = Locate(file->bytes, section, key);
    if (!at.keyLine)
        return {};
    return std::string(Unquote(at.rawValue).substr(0, MaxSettingLength));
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
