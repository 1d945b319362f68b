// One unidirectional stream of the QUIC alert service: a 4-byte big-endian length and
// that many bytes of message. The consumer reads the frame inline; what its payload
// goes through (the UTF-8 check, then the envelope decoder) is fuzzed here.

#include <simdjson.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "messages/server_message.h"
#include "quic_consumer/utf8_check.h"

namespace {

constexpr std::uint32_t kMaxPayload = 1'000'000;

// Whether |index| is where |text| stops being UTF-8: the text before it is valid and no
// character starts there. simdjson's validator is the oracle, apart from the decoder
// under test.
bool first_invalid_at(std::string_view text, std::size_t index) {
  if (index >= text.size() || !simdjson::validate_utf8(text.substr(0, index))) return false;
  for (std::size_t n = 1; n <= 4 && index + n <= text.size(); ++n) {
    if (simdjson::validate_utf8(text.substr(0, index + n))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;  // the stream ended inside the length
  const std::uint32_t length = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                               (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  // Lengths past the input stand for a stream that finished early; the rest is not read.
  if (length > kMaxPayload || length > size - 4) return 0;
  const std::string payload(reinterpret_cast<const char*>(data + 4), length);

  const auto bad = orvalen::core::utf8_error(payload);
  require(bad.has_value() != simdjson::validate_utf8(payload), "UTF-8 check disagrees on validity");
  if (bad) {
    const std::size_t from = bad->rfind(" from index ");
    require(from != std::string::npos, "UTF-8 error without an index");
    const std::string_view digits = std::string_view(*bad).substr(from + 12);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    require(ec == std::errc() && end == digits.data() + digits.size(), "UTF-8 error index");
    require(first_invalid_at(payload, index), "UTF-8 error names another index");
    return 0;
  }
  static orvalen::core::ServerMessageDecoder decoder;
  auto message = decoder.decode(payload);
  if (!message) require(message.error().find(" at line ") != std::string::npos, "error not placed");
  return 0;
}
