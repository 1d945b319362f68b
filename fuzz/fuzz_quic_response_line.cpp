// The QUIC alert service's answer to authentication: one line on the control stream,
// at most 4096 bytes, which must be UTF-8 and say "ok". The consumer reads the line
// inline; its check is fuzzed here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quic_consumer/utf8_check.h"

namespace {

constexpr std::size_t kMaxResponseLine = 4096;

bool valid_utf8(std::string_view text) {
  // Each code point by hand, independent of the checker under test.
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t width = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
    if (width == 0 || i + width > text.size()) return false;
    std::uint32_t cp = width == 1 ? b : b & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[width] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += width;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  const auto newline = stream.find('\n');
  if (newline == std::string_view::npos || newline > kMaxResponseLine) return 0;
  const std::string_view line = stream.substr(0, newline);

  const auto bad = orvalen::core::utf8_error(line);
  require(bad.has_value() != valid_utf8(line), "UTF-8 check disagrees on validity");
  if (bad) {
    require(bad->starts_with("invalid utf-8 sequence of ") ||
                bad->starts_with("incomplete utf-8 byte sequence from index "),
            "unexpected UTF-8 error text");
  }
  return 0;
}
