// Configuration files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"

// Parses the input as configuration text and aborts if a rejection has an empty error; accepted
// configurations are not examined.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = orvalen::app::parse_config({reinterpret_cast<const char*>(data), size});
  if (!config && config.error().empty()) std::abort();
  return 0;
}
