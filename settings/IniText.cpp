// The settings file's text: a key located in it, its value read, a value set.

#include "settings/IniText.h"

#include <cstddef>

namespace wirelet::settings_detail {

namespace {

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

} // namespace

std::optional<std::string_view> ValueIn(std::string_view text, std::string_view section,
                                        std::string_view key) {
    const Location at = Locate(text, section, key);
    if (!at.keyLine)
        return std::nullopt;
    return Unquote(at.rawValue);
}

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

} // namespace wirelet::settings_detail
