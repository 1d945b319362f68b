#include "quic_consumer/utf8_check.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

namespace orvalen::core {

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80;  // bounds of the second byte rule out overlongs,
    std::uint8_t hi = 0xbf;  // surrogates and code points past U+10FFFF
    if (b >= 0xc2 && b <= 0xdf) {
      width = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      width = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      width = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xbf;
      if (c < min || c > max) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      }
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace orvalen::core
