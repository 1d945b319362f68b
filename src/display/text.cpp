#include "display/text.h"

namespace orvalen::display::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  std::size_t length;  // bytes taken
  bool shown;          // false: replaced by U+FFFD
};

// One character of |s| (non-empty): a control character, a stray byte or a malformed
// sequence counts as one character that is not shown as is.
Decoded decode(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {1, b >= 0x20 && b != 0x7F};
  std::size_t len;
  char32_t c;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
  } else {
    return {1, false};
  }
  if (s.size() < len) return {1, false};
  for (std::size_t i = 1; i < len; ++i) {
    auto cb = static_cast<unsigned char>(s[i]);
    if ((cb & 0xC0) != 0x80) return {1, false};
    c = (c << 6) | (cb & 0x3F);
  }
  bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
  bool surrogate = c >= 0xD800 && c <= 0xDFFF;
  if (overlong || surrogate || c > 0x10FFFF) return {1, false};
  bool c1_control = c >= 0x80 && c <= 0x9F;
  return {len, !c1_control};
}

bool plain_ascii(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::size_t width(std::string_view s) {
  if (plain_ascii(s)) return s.size();
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decode(s).length);
    ++n;
  }
  return n;
}

void append(std::string& out, std::string_view s, std::size_t max_chars) {
  if (plain_ascii(s)) {
    out.append(s.substr(0, max_chars));
    return;
  }
  for (std::size_t n = 0; n < max_chars && !s.empty(); ++n) {
    Decoded d = decode(s);
    if (d.shown) {
      out.append(s.substr(0, d.length));
    } else {
      out.append(kReplacement);
    }
    s.remove_prefix(d.length);
  }
}

void append_left(std::string& out, std::string_view s, std::size_t w) {
  std::size_t n = width(s);
  append(out, s);
  if (n < w) out.append(w - n, ' ');
}

void append_right(std::string& out, std::string_view s, std::size_t w) {
  std::size_t n = width(s);
  if (n < w) out.append(w - n, ' ');
  append(out, s);
}

void append_cut(std::string& out, std::string_view s, std::size_t limit) {
  if (width(s) > limit) {
    append(out, s, limit - 3);
    out.append("...");
  } else {
    append(out, s);
  }
}

void append_fitted(std::string& out, std::string_view s, std::size_t limit) {
  std::size_t n = width(s);
  if (n > limit) {
    append(out, s, limit - 3);
    out.append("...");
  } else {
    append(out, s);
    out.append(limit - n, ' ');
  }
}

void append_code_point(std::string& out, char32_t c) {
  bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  if (control || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    out.append(kReplacement);
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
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

void append_hms(std::string& out, const LocalTime& time) {
  char hms[8];
  format_hms(time, hms);
  out.append(hms, sizeof hms);
}

void append_month_day(std::string& out, UtcTime instant) {
  CivilTime date = civil(instant);
  two_digits(out, date.month);
  out += '/';
  two_digits(out, date.day);
}

}  // namespace orvalen::display::text
