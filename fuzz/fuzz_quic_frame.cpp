// One unidirectional stream of the QUIC alert service: a 4-byte big-endian length and
// that many bytes of message. The consumer reads the frame inline; what its payload
// goes through (the UTF-8 check, then the envelope decoder) is fuzzed here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "display/utf8.h"
#include "fuzz_check.h"
#include "messages/server_message.h"
#include "quic_consumer/utf8_check.h"

namespace {

constexpr std::uint32_t kMaxPayload = 1'000'000;

// Where the first character that is not valid UTF-8 starts, by the display's decoder.
std::size_t first_invalid(std::string_view text) {
  namespace utf8 = orvalen::display::utf8;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = utf8::next(text.substr(i));
    if (c.status != utf8::Char::Status::Ok) return i;
    i += c.length;
  }
  return text.size();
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
  const std::size_t invalid_at = first_invalid(payload);
  require(bad.has_value() == (invalid_at < payload.size()), "UTF-8 check disagrees on validity");
  if (bad) {
    const std::string index = " from index " + std::to_string(invalid_at);
    require(bad->ends_with(index), "UTF-8 error names another index");
    return 0;
  }
  static orvalen::core::ServerMessageDecoder decoder;
  auto message = decoder.decode(payload);
  if (!message) require(message.error().find(" at line ") != std::string::npos, "error not placed");
  return 0;
}
