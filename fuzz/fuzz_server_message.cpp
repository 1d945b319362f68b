// Envelopes of the WebSocket and QUIC alert services.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/server_message.h"

// Decodes the input with one decoder kept across calls and aborts if a failure's text lacks " at
// line "; decoded messages are not examined.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvalen::core::ServerMessageDecoder decoder;
  auto message = decoder.decode({reinterpret_cast<const char*>(data), size});
  if (!message && message.error().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
