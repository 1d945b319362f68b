// Broker message bodies: read, and when valid derive the display row from them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messages/alert_row.h"
#include "types/evaluated_alert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvalen::EvaluatedAlertReader reader;
  auto alert = reader.read({reinterpret_cast<const char*>(data), size});
  if (alert) {
    auto row = orvalen::core::AlertRow::from_evaluated(*alert);
    if (row.symbol != alert->enriched.alert.symbol) std::abort();
  } else if (alert.error().empty()) {
    std::abort();
  }
  return 0;
}
