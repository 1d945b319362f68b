#include "types/utf8.h"

namespace orvalen::utf8 {

Char next(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the ASCII test without
  // this cast.
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {Char::Status::Ok, 1, lead};
  std::size_t length;
  char32_t c;
  // The second byte's bounds rule out overlong forms, surrogates and code points
  // past U+10FFFF; later bytes only need to be continuation bytes.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
    // E0 9F BF would decode to 0x7FF, which fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {Char::Status::Invalid, 1, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Tested before s[i] is read. E0 80 is still Invalid, because 80 fails the bounds at i = 1
    // before the end is reached.
    if (i == s.size()) return {Char::Status::Incomplete, i, 0};
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < low || b > high) return {Char::Status::Invalid, i, 0};
    low = 0x80;
    high = 0xBF;
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  return {Char::Status::Ok, length, c};
}

std::size_t encode(char32_t c, char (&out)[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, encode(c, bytes));
}

std::string_view prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The lead byte of the character the cut falls in, at most 3 bytes back.
  std::size_t lead = max_bytes;
  while (lead > 0 && max_bytes - lead < 3 && (byte(lead) & 0xC0) == 0x80) --lead;
  const unsigned char b = byte(lead);
  const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return s.substr(0, lead + length > max_bytes ? lead : max_bytes);
}

}  // namespace orvalen::utf8
