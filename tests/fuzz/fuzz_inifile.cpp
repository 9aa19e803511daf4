// The settings file: any bytes as the file (NULs, lone CRs, huge lines, no
// final line break, a byte-order mark), then one write of any value. After it,
// the written key reads back the value cut at its first line break or NUL and
// to MaxSettingLength bytes, every other key of the file reads exactly as
// before, and writing the same value again changes no byte.
//
// Input: byte 0 picks the key (its high bit: start with no file at all),
// bytes 1-2 the value's length (little-endian), then the value, then the file.

#include "settings/IniFile.h"
#include "tests/fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

using namespace wirelet;

namespace {

std::string& FilePath() {
    static std::string path;
    return path;
}

void RemoveFolder() {
    ::unlink(FilePath().c_str());
    ::rmdir(FilePath().substr(0, FilePath().rfind('/')).c_str());
}

const char* const Keys[] = {"LocalPort", "BindStatus",   "RemotePort", "RemoteHost",
                            "TCPStatus", "ServerStatus", "localport",  "REMOTEHOST"};

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
               return lower(x) == lower(y);
           });
}

std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

using Name = std::pair<std::string, std::string>; // section, key

// Every section and key name the file seems to hold (a rough scan: it only
// chooses what to read), and the six keys of the program.
std::vector<Name> NamesIn(std::string_view file) {
    std::vector<Name> names;
    for (const char* key : Keys)
        names.emplace_back(SettingsSection, key);
    std::string section;
    for (std::size_t pos = 0; pos < file.size() && names.size() < 64;) {
        const auto end = std::min(file.find('\n', pos), file.size());
        std::string_view line = Trim(file.substr(pos, end - pos));
        pos = end + 1;
        if (line.ends_with('\r'))
            line = Trim(line.substr(0, line.size() - 1));
        if (line.starts_with('[') && line.find(']') != std::string_view::npos) {
            section = Trim(line.substr(1, line.find(']') - 1));
        } else if (const auto equals = line.find('='); equals != std::string_view::npos) {
            names.emplace_back(section, Trim(line.substr(0, equals)));
        }
    }
    return names;
}

std::vector<std::string> ReadAll(const std::vector<Name>& names) {
    std::vector<std::string> values;
    for (const auto& [section, key] : names) {
        values.push_back(ReadSettingString(FilePath(), section, key));
        const std::string& value = values.back();
        FUZZ_CHECK(value.size() <= MaxSettingLength);
        FUZZ_CHECK(value.find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
    }
    return values;
}

std::string Load() {
    std::ifstream in(FilePath(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A folder of its own, in memory where the system offers it (the write syncs).
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string folder = std::string(base ? base : "/tmp") + "/wirelet-fuzz-ini-XXXXXX";
    FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr);
    FilePath() = folder + "/" + SettingsFileName;
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const std::string key = Keys[(data[0] & 0x7F) % std::size(Keys)];
    const bool noFile = (data[0] & 0x80) != 0;
    const std::size_t valueSize = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    const std::string value(reinterpret_cast<const char*>(data) + 3, valueSize);
    const std::string file(reinterpret_cast<const char*>(data) + 3 + valueSize,
                           size - 3 - valueSize);

    ::unlink(FilePath().c_str());
    if (!noFile) {
        std::ofstream out(FilePath(), std::ios::binary);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
        FUZZ_CHECK(out.good());
    }
    const std::vector<Name> names = NamesIn(noFile ? std::string_view{} : file);
    const std::vector<std::string> before = ReadAll(names);

    WriteSettingString(FilePath(), SettingsSection, key, value);

    const std::string written = value.substr(0, value.find_first_of(std::string_view("\r\n\0", 3)))
                                    .substr(0, MaxSettingLength);
    const std::vector<std::string> after = ReadAll(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool isWritten =
            EqualNoCase(names[i].first, SettingsSection) && EqualNoCase(names[i].second, key);
        if (isWritten)
            FUZZ_CHECK(after[i] == written);
        else
            FUZZ_CHECK(after[i] == before[i]);
    }

    const std::string bytes = Load();
    WriteSettingString(FilePath(), SettingsSection, key, value);
    FUZZ_CHECK(Load() == bytes);
    return 0;
}
