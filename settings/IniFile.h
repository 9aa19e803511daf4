#pragma once
// The settings file: a small INI file, opened for each read or write and
// released at once. Values are narrow (UTF-8) bytes. A file written here reads
// back to the values written, blanks, commas, semicolons, backslashes, quotes
// and non-ASCII text included. A value is one line: it is stored up to its
// first line break or NUL byte. A write replaces the file through a sibling
// temporary file, so a failure half-way leaves the old content; only where
// the directory refuses new files is the file rewritten in place.

#include "core/Errors.h"

#include <string>

namespace wirelet {

inline constexpr const char* SettingsFileName = "Wirelet.ini";
inline constexpr const char* SettingsSection = "Setting";
inline constexpr std::size_t MaxSettingLength = 2047; // longer values read back cut to this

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
