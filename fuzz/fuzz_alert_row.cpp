// Display rows as the alert services send them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messages/server_message.h"

// Hands the raw input to one row reader kept across calls and aborts if a failed read's error
// lacks " at line "; accepted rows are not examined.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvalen::core::AlertRowReader reader;
  auto row = reader.read({reinterpret_cast<const char*>(data), size});
  if (!row && row.error().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
