#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalen::utf8 {

// One character read from the front of a byte string. Well-formed sequences are those
// of Unicode's table 3-7: no overlong forms, no surrogates, nothing past U+10FFFF.
struct Char {
  enum class Status { Ok, Invalid, Incomplete };
  Status status;
  // Ok: the character's bytes. Otherwise the bytes that began a well-formed sequence
  // before it broke off (1 to 3), which stand together for one bad character.
  std::size_t length;
  char32_t code_point;  // 0 unless Ok
};

// The character at the front of |s| (non-empty). A sequence well-formed as far as it
// goes but cut short by the end of |s| is Incomplete; anything else ill-formed is
// Invalid.
Char next(std::string_view s);

// C0 controls, DEL and C1 controls: characters a terminal acts on instead of showing.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters with no glyph that change how the rest of a line is drawn or read: the
// bidirectional marks, embeddings, overrides and isolates, and the zero-width space,
// word joiner and byte order mark. The joiners U+200C and U+200D are not among them:
// scripts and emoji sequences need them.
constexpr bool is_hidden_format(char32_t c) {
  return c == 0x061C || c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

constexpr bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Writes |c| (a Unicode scalar value) as UTF-8 to |out|; returns the bytes written.
std::size_t encode(char32_t c, char (&out)[4]);

// Appends |c| (a Unicode scalar value) as UTF-8.
void append(std::string& out, char32_t c);

// The start of |s| of at most |max_bytes| bytes, ending before a character that does
// not fit whole rather than inside it.
std::string_view prefix(std::string_view s, std::size_t max_bytes);

}  // namespace orvalen::utf8
