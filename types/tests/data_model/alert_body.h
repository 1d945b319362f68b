#pragma once

#include <string>

#include "support/json_object.h"

namespace orvalen::testing_support {

inline JsonObject hod_break_details() {
  return {{"type", R"("hod_break")"},
          {"previous_hod", "4.1"},
          {"percent_above_hod", "2.5"},
          {"break_count", "3"}};
}

// An evaluated alert with every required key and nothing else.
inline JsonObject minimal_alert(const std::string& details = hod_break_details().str()) {
  return {{"recommendation", R"("TAKE")"},
          {"confidence_score", "0.82"},
          {"reasoning", R"(["volume surge"])"},
          {"evaluation_latency_us", "1250"},
          {"quality_tier", R"("A")"},
          {"symbol", R"("ABCD")"},
          {"timestamp", R"("2025-03-14T13:05:09.25-04:00")"},
          {"alert_type", R"("hod_break")"},
          {"price", "4.23"},
          {"volume", "1523400"},
          {"volume_ratio", "4.8"},
          {"session", R"("regular")"},
          {"details", details}};
}

}  // namespace orvalen::testing_support
