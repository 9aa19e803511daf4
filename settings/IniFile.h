#pragma once
// The settings file: a small INI file, opened for each read or write and
// released at once. Values are narrow (UTF-8) bytes. A file written here reads
// back to the values written, blanks, commas, semicolons, backslashes, quotes
// and non-ASCII text included. A value is one line: it is stored up to its
// first line break or NUL byte, and read up to its first NUL. A write replaces
// the file through a sibling temporary file, synced before it is renamed over
// the old one, so a failure half-way (or a power cut) leaves the old content;
// only where the directory refuses new files is the file rewritten in place.
// Copies of the program writing the same file at once lose none of each
// other's keys (an advisory lock on the file's directory, waited for a few
// hundred milliseconds at most: another process holding it never stops the
// caller, who then goes on without it). A write under that lock removes the
// temporary files that killed writers left. Only a regular file of at most
// MaxSettingsFileSize bytes is a settings file: anything else (a directory, a
// FIFO, a device, a larger file) reads as no file, and a write to it is
// refused, as is a write that would make the file larger than that. A symbolic
// link is written through: the file it names is replaced, or created when
// missing.

#include "core/Errors.h"

#include <cstddef>
#include <string>

namespace wirelet {

inline constexpr const char* SettingsFileName = "Wirelet.ini";
inline constexpr const char* SettingsSection = "Setting";
inline constexpr std::size_t MaxSettingLength = 2047; // longer values read back cut to this
inline constexpr std::size_t MaxSettingsFileSize = std::size_t{1} << 20;

// The value of Key in Section, cut to MaxSettingLength; empty when the file,
// the section or the key is missing.
std::string ReadSettingString(const std::string& path, const std::string& section,
                              const std::string& key);
// A flag: the value read as integer text, non-zero true; anything else false.
bool ReadSettingBool(const std::string& path, const std::string& section, const std::string& key);

// Sets Key to Value in Section, creating the file and the section when missing;
// every other line of the file is kept as it was. Throws EIniFileException when
// the write is refused (or fails); the file is then left as it was.
void WriteSettingString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);
// As WriteSettingString, with "1" for true and "0" for false.
void WriteSettingBool(const std::string& path, const std::string& section, const std::string& key,
                      bool value);

} // namespace wirelet
