// The error a QUIC peer closes the connection with: its type, code and reason
// phrase, as the client turns them into its one-line error.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quic/ngtcp2_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  ngtcp2_connection_close_error error{};
  error.type = static_cast<ngtcp2_connection_close_error_code_type>(data[0] % 4);
  for (std::size_t i = 1; i < 9; ++i) error.error_code = (error.error_code << 8) | data[i];
  error.reason = const_cast<std::uint8_t*>(data + 9);
  error.reasonlen = size - 9;

  const std::string text = orvalen::core::quic::describe_close_error(error);
  require(!text.empty(), "error without text");
  // The peer picks the reason: it must not break the line or reach a terminal as a control.
  for (char c : text) {
    require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control character in the error");
  }
  return 0;
}
