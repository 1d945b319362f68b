/*
 * Measures, cuts and pads text in terminal cells, and replaces characters that must not reach the
 * terminal as they are. width, append and fit walk the text with the same decode and cells_of, so
 * a measured width matches the cells later written. The padding and cutting functions rest on
 * width and append. Printable ASCII takes a shortcut in those two, as one byte is one cell there.
 */
#include "display/text.h"

#include "display/char_width.h"
#include "types/utf8.h"

namespace orvalen::display::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr bool is_shown(char32_t c) { return !utf8::is_control(c) && !utf8::is_hidden_format(c); }

struct Decoded {
  std::size_t length;  // bytes taken
  bool shown;          // false: replaced by U+FFFD
};

// One character of |s| (non-empty): a control or hidden format character, a stray byte
// or a malformed sequence counts as one character that is not shown as is.
Decoded decode(std::string_view s) {
  utf8::Char c = utf8::next(s);
  // A bad or cut-short sequence moves the walk on by one byte, so it cannot stall. The first two
  // bytes of a three-byte character at the end of a text thus give two U+FFFD, two cells.
  if (c.status != utf8::Char::Status::Ok) return {1, false};
  return {c.length, is_shown(c.code_point)};
}

bool plain_ascii(std::string_view s) {
  for (char ch : s) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x7F) return false;
  }
  return true;
}

// |v| must be from 0 to 99; 7 gives "07".
void two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// Cells the character at the front of |s| takes; a replaced one shows as U+FFFD, one cell.
std::size_t cells_of(std::string_view s, bool shown) {
  return shown ? static_cast<std::size_t>(cell_width(utf8::next(s).code_point)) : 1;
}

std::size_t width(std::string_view s) {
  if (plain_ascii(s)) return s.size();
  std::size_t n = 0;
  while (!s.empty()) {
    Decoded d = decode(s);
    n += cells_of(s, d.shown);
    s.remove_prefix(d.length);
  }
  return n;
}

std::size_t append(std::string& out, std::string_view s, std::size_t max_cells) {
  if (plain_ascii(s)) {
    // substr stops at the end of the text, so kAll takes the whole of it.
    s = s.substr(0, max_cells);
    out.append(s);
    return s.size();
  }
  // |n| never passes |max_cells|, so the subtraction below cannot wrap round. A combining mark
  // takes no cells and is still added when the limit is reached, which keeps it with its base
  // character.
  std::size_t n = 0;
  while (!s.empty()) {
    Decoded d = decode(s);
    std::size_t cells = cells_of(s, d.shown);
    // A wide character that would straddle the limit stays out whole.
    if (cells > max_cells - n) break;
    if (d.shown) {
      out.append(s.substr(0, d.length));
    } else {
      out.append(kReplacement);
    }
    n += cells;
    s.remove_prefix(d.length);
  }
  return n;
}

// The same walk as append, without output. The result counts bytes of |s|, not of what append
// would write: a stray byte counts one here but is written as three.
std::size_t fit(std::string_view s, std::size_t max_cells) {
  std::size_t n = 0;
  std::size_t bytes = 0;
  while (bytes < s.size()) {
    std::string_view rest = s.substr(bytes);
    Decoded d = decode(rest);
    std::size_t cells = cells_of(rest, d.shown);
    if (cells > max_cells - n) break;
    n += cells;
    bytes += d.length;
  }
  return bytes;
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
    // |limit| must be at least 3 here, to leave room for the dots.
    append(out, s, limit - 3);
    out.append("...");
  } else {
    append(out, s);
  }
}

void append_fitted(std::string& out, std::string_view s, std::size_t limit) {
  std::size_t n = width(s);
  if (n > limit) {
    // The cells really written are counted, as a wide character may not fit. Six wide characters
    // with limit 10 have 7 cells to fill: three go in, making 6, the dots make 9, and one space
    // pads the rest.
    n = append(out, s, limit - 3);
    out.append("...");
    n += 3;
  } else {
    append(out, s);
  }
  if (n < limit) out.append(limit - n, ' ');
}

void append_code_point(std::string& out, char32_t c) {
  // utf8::append needs a scalar value, so surrogates and values above 0x10FFFF are replaced here
  // too.
  if (!is_shown(c) || !utf8::is_scalar(c)) {
    out.append(kReplacement);
  } else {
    utf8::append(out, c);
  }
}

void append_hms(std::string& out, const LocalTime& time) {
  char hms[8];
  // The array has no terminating zero, hence the explicit size below.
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
