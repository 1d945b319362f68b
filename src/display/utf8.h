#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalen::display::utf8 {

struct Char {
  enum class Status { Ok, Invalid, Incomplete };
  Status status;
  std::size_t length;  // bytes of a whole character; 1 when invalid
  char32_t code_point;
};

// The character at the front of |s| (non-empty). A well-begun sequence cut short by
// the end of |s| is Incomplete; overlong forms, surrogates and stray bytes are Invalid.
Char next(std::string_view s);

// C0 controls, DEL and C1 controls: characters a terminal acts on instead of showing.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

constexpr bool is_scalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Appends |c| (a Unicode scalar value) as UTF-8.
void append(std::string& out, char32_t c);

}  // namespace orvalen::display::utf8
