#pragma once
// What wirelet-peer prints for each block it receives: the frame's line (the
// window's display forms, or one JSON object), and an xxd-like dump of its bytes.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace peer {

struct OutputForm {
    bool json = false;  // the frame's line is a JSON object
    bool hex = false;   // a dump of the bytes follows the line
    bool quiet = false; // the default text line is left out (a JSON line or a dump is not)
    // The output's character set is not UTF-8: only ASCII bytes are written.
    // Such a terminal takes each byte of a UTF-8 character for a character of
    // its own, so the second byte of "ě" (C4 9B) would be a C1 control there.
    bool asciiOnly = false;
};

// Whether the character set of the locale the environment names (LC_ALL,
// LC_CTYPE, LANG) is UTF-8; false for a locale that is not installed. The
// process's own locale is left as it is.
bool LocaleIsUtf8();

// What a rules file made of a block (--rules): the rule that fired (0: none)
// with its line, the connection's state before and after, and for a block
// sent why it went ("reply", "connect" or "every").
struct RuleNote {
    int rule = 0;
    int line = 0;
    std::string stateBefore;
    std::string stateAfter;
    std::string cause; // empty for a block received
};

// One received block: a datagram, a reassembled frame, or a stream's short
// tail; or with `sent`, a block a rules file sent to `from`.
struct Reception {
    sockaddr_in from{};
    int connection = 0;     // 0 for UDP, the connection's number from 1 for TCP
    std::string_view bytes; // every byte kept
    std::size_t size = 0;   // the real length (a datagram may be longer than `bytes`)
    std::chrono::system_clock::time_point time;
    std::chrono::microseconds elapsed{0}; // since the peer started
    bool sent = false;
    std::optional<RuleNote> rule;
};

// The lines printed for one block, each ending in '\n'; empty when nothing is.
//  Text: FROM OPCODE INDEX COMMAND TEXT, FROM being "a.b.c.d:port" (UDP) or
//        "a.b.c.d:port#n" (TCP connection n), fields in the window's display
//        forms. In TEXT every control (C0, DEL, C1 raw or UTF-8 encoded) and
//        every byte outside well-formed UTF-8 is \xHH of its bytes, and the
//        backslash is \\: one frame is one line, and no terminal obeys it.
//        With asciiOnly every byte >= 0x80 is \xHH as well.
//  Json: {"from","conn","size","opcode","index","command","text","text_hex",
//        "bytes_hex","time","elapsed"}, one line; text is the content's
//        characters, each byte outside well-formed UTF-8 as the lone surrogate
//        U+DC00+byte (\udc80-\udcff), DEL and C1 written \u00XX; with
//        asciiOnly every non-ASCII character is \uXXXX (a surrogate pair above
//        U+FFFF), so the same value is written in ASCII bytes. With a rule
//        note: "rule", "rule_line", "state_before", "state_after" too. A block
//        sent has "sent": true and "to" in place of "from", and "cause"; a
//        text line is never written for one.
//  Hex:  after the line (text or JSON), HexDump of the bytes.
std::string FormatReception(const OutputForm& form, const Reception& reception);

// xxd's default dump: per 16 bytes "%08x: ", the bytes in hex in groups of two,
// padded to one width, two spaces, and the bytes as ASCII ('.' for a byte
// outside 0x20-0x7e). Each line ends in '\n'; no bytes, no lines.
std::string HexDump(std::string_view bytes);

// Lowercase hex, two digits a byte.
std::string HexText(std::string_view bytes);

// ISO 8601 in UTC to the microsecond: "2024-05-01T12:00:00.123456Z".
std::string IsoTime(std::chrono::system_clock::time_point time);

} // namespace peer
