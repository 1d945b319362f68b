/*
 * Decodes and encodes UTF-8 one character at a time. next() takes the length from the first byte,
 * gathers six bits from each following byte and checks the finished value last; append() does the
 * reverse for a value the caller has already checked.
 */
#include "display/utf8.h"

namespace orvalen::display::utf8 {

Char next(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {Char::Status::Ok, 1, b};
  std::size_t length;
  char32_t c;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2 and need
  // no check below.
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    c = b & 0x07;
  } else {
    return {Char::Status::Invalid, 1, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i == s.size()) return {Char::Status::Incomplete, 1, 0};
    auto cb = static_cast<unsigned char>(s[i]);
    if ((cb & 0xC0) != 0x80) return {Char::Status::Invalid, 1, 0};
    c = (c << 6) | (cb & 0x3F);
  }
  // E0 80 80 decodes to 0, which fits in one byte, so it is refused here.
  bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || !is_scalar(c)) return {Char::Status::Invalid, 1, 0};
  return {Char::Status::Ok, length, c};
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: the top bits give 3, the low six give 29 hex.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace orvalen::display::utf8
