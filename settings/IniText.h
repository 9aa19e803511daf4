#pragma once
// The settings file's text: one key's value found, or set, in the bytes of
// the whole file, everything else kept as it is. No files, no locks.
// Private to settings/.
//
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

#include <optional>
#include <string>
#include <string_view>

namespace wirelet::settings_detail {

// The value of Key in Section as the text holds it (blanks around it trimmed,
// one pair of quotes removed), or nothing when the text has no such key.
std::optional<std::string_view> ValueIn(std::string_view text, std::string_view section,
                                        std::string_view key);

// The text with Key set to Value in Section, added at the end of the section
// (or in a new section at the end) when it is not there; every other byte kept.
std::string WithSetting(const std::string& text, const std::string& section, const std::string& key,
                        const std::string& value);

} // namespace wirelet::settings_detail
