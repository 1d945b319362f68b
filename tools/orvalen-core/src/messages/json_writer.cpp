/*
 * Turns C++ values into JSON text appended to one string, one overload per kind of value. Before a
 * token is written, separate() decides on the comma from the last character in the string, so no
 * nesting state is kept. Times and single characters become text first and go through the string
 * overload, which does all the escaping.
 */
#include "messages/json_writer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "types/utf8.h"

namespace orvalen::core {

// The name is escaped and separated like any string; the colon then tells separate() that the
// value after it takes no comma.
void JsonWriter::key(std::string_view name) {
  value(name);
  out_ += ':';
}

void JsonWriter::value(std::string_view text) {
  separate();
  out_ += '"';
  // Runs of characters that need no escape go in one append.
  auto plain = [](char c) {
    // The cast keeps UTF-8 bytes from 0x80 up plain where char is signed.
    return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && plain(text[end])) ++end;
    out_.append(text.data() + at, end - at);
    if (end == text.size()) break;
    switch (const char c = text[end]) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\r':
        out_ += "\\r";
        break;
      default:
        fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
    }
    at = end + 1;
  }
  out_ += '"';
}

// fmt's shortest form reads back to the same double; JSON has no NaN or infinity.
void JsonWriter::value(double number) {
  // Tested before separate(), as null() places its own comma and there would be two.
  if (!std::isfinite(number)) return null();
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", number);
}

// Not widened to double, which would write 0.1f as 0.10000000149011612.
void JsonWriter::value(float number) {
  if (!std::isfinite(number)) return null();
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", number);
}

void JsonWriter::value(std::int64_t number) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", number);
}
void JsonWriter::value(std::int32_t number) { value(std::int64_t{number}); }
void JsonWriter::value(std::uint64_t number) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", number);
}
void JsonWriter::value(std::uint32_t number) { value(std::uint64_t{number}); }

void JsonWriter::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
}

void JsonWriter::value(char32_t c) {
  char bytes[4];
  value(std::string_view(bytes, utf8::encode(c, bytes)));
}

void JsonWriter::value(UtcTime instant) { value(format_rfc3339_utc(instant)); }

void JsonWriter::value(const LocalTime& time) { value(format_rfc3339_local(time)); }

void JsonWriter::value(const std::vector<std::string>& texts) {
  begin_array();
  for (const auto& text : texts) value(text);
  end_array();
}

std::string format_rfc3339_local(const LocalTime& time) {
  const std::int32_t offset = time.utc_offset_seconds;
  // A zone offset with seconds has no RFC 3339 form; the instant in UTC is exact.
  if (offset == 0 || offset % 60 != 0) return format_rfc3339_utc(time.instant);
  UtcTime wall = time.instant;
  wall.seconds += offset;
  std::string text = format_rfc3339_utc(wall);
  const int minutes = std::abs(offset) / 60;
  // The last six characters are the offset: -14400 seconds is 240 minutes, so they become
  // "-04:00".
  text.replace(text.size() - 6, 6,
               fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60));
  return text;
}

}  // namespace orvalen::core
