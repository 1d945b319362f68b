/*
 * Scans text from the front and reports the first malformed or truncated sequence, so later faults
 * in the same text go unmentioned.
 */
#include "quic_consumer/utf8_check.h"

#include <fmt/format.h>

#include <cstddef>

#include "types/utf8.h"

namespace orvalen::core {

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes skip the decoder: 0x7F takes this path, 0x80 does not.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const utf8::Char c = utf8::next(text.substr(i));
    switch (c.status) {
      case utf8::Char::Status::Ok:
        i += c.length;
        break;
      case utf8::Char::Status::Invalid:
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", c.length, i);
      case utf8::Char::Status::Incomplete:
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
  }
  return std::nullopt;
}

}  // namespace orvalen::core
