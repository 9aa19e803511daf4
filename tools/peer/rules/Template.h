#pragma once
// The templates of a rules file's texts and indexes: parsed once at load time
// into literal pieces and fields, expanded per frame with no parsing left.

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace peer::rules {

// Where a template is expanded. A rule's reply sees the frame it answers; a
// frame of [connect] or [[every]] answers nothing, so the received frame's
// fields do not exist there and {index} is the connection's own send counter.
enum class TemplateScope { Reply, Own };

// A template refused at load time; the loader puts the value's place in front.
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TemplatePiece {
    enum class Kind { Literal, Index, OpCode, Command, Text, Capture, Counter, State, Time };
    Kind kind = Kind::Literal;
    std::string literal;     // Literal: its bytes, "{{" and "}}" already one brace
    std::int32_t offset = 0; // Index: the N of {index+N} / {index-N}, signed
    int capture = 0;         // Capture: 1 to 9
};

// What a frame's fields are drawn from when it is built.
struct TemplateValues {
    std::uint16_t index = 0; // the received Index (Reply) or the send counter (Own)
    std::uint8_t opCode = 0;
    std::uint8_t command = 0;
    std::string_view text;                       // the received text, up to its first zero
    std::array<std::string_view, 10> captures{}; // [1] to [9]; an unmatched group is empty
    std::uint32_t counter = 0;                   // frames this connection has sent before this one
    std::string_view state;                      // the connection's state as the frame is built
    std::chrono::system_clock::time_point now{};
};

class Template {
public:
    Template() = default;

    // Parses a text template: literal bytes, "{{" / "}}" for a brace, and the
    // fields {index}, {index+N}, {index-N} (N 0-65535), {opcode}, {command},
    // {text}, {1}-{9}, {counter}, {state}, {time}. A capture above
    // `captures` (the rule's regex groups; 0 without a regex), a received
    // frame's field in TemplateScope::Own, an unknown field, an unclosed "{"
    // and a lone "}" throw TemplateError.
    static Template Parse(std::string_view source, TemplateScope scope, int captures);

    // Parses an index template: one numeric field ({index}, {index±N},
    // {counter}, {opcode}, {command} or a capture), alone, or a decimal
    // number 0-65535; anything else throws TemplateError.
    static Template ParseIndex(std::string_view source, TemplateScope scope, int captures);

    // A fixed index, written as a TOML integer.
    static Template Fixed(std::uint16_t index);

    // The text with every field put in; appended to `out`.
    void ExpandTo(const TemplateValues& values, std::string& out) const;
    // The index this template gives, modulo 65536. A capture is read as its
    // leading decimal digits (0 when it starts with none).
    std::uint16_t ExpandIndex(const TemplateValues& values) const;

    // The template as written in the file (for --check).
    const std::string& Source() const { return source_; }

private:
    std::string source_;
    std::vector<TemplatePiece> pieces_;
};

// ISO 8601 in UTC to the millisecond: 2027-01-05T04:55:03.123Z.
std::string IsoTimeUtc(std::chrono::system_clock::time_point now);

} // namespace peer::rules
