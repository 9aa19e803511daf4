#pragma once
// The settings fields' text and the settings file's bytes. Both ways UTF-8, and
// lossless for stored bytes that are not: each byte that is no part of a
// well-formed UTF-8 sequence reads as the lone surrogate U+DC80-U+DCFF of its
// value and writes back as that byte, so a value the operator leaves alone is
// written back as it was read (QString::fromLocal8Bit would turn such a byte
// into U+FFFD, and the field's change reaction would store that instead).

#include <QString>

#include <string>
#include <string_view>

namespace wirelet {

// Well-formed UTF-8 as its characters (a byte-order mark and NUL included); any
// other byte b as the single code unit U+DC00 + b.
QString DecodeNarrow(std::string_view bytes);

// A lone surrogate U+DC80-U+DCFF as its low byte; everything else as
// QString::toLocal8Bit writes it: UTF-8, U+FFFD for any other lone surrogate.
// So text without such surrogates, all that typing gives, is written as before.
std::string EncodeNarrow(const QString& text);

} // namespace wirelet
