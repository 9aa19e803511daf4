#include "IniFile.h"

// Placeholder until the file is written: reads give defaults, writes are refused.
namespace wirelet {
std::string ReadSettingString(const std::string&, const std::string&, const std::string&) {
    return {};
}
bool ReadSettingBool(const std::string&, const std::string&, const std::string&) { return false; }
void WriteSettingString(const std::string& path, const std::string&, const std::string&,
                        const std::string&) {
    throw EIniFileException("Unable to write to " + path);
}
void WriteSettingBool(const std::string& path, const std::string& section, const std::string& key,
                      bool value) {
    WriteSettingString(path, section, key, value ? "1" : "0");
}
} // namespace wirelet
