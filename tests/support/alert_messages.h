#pragma once

// The envelopes a WebSocket or QUIC service sends, for tests of the whole program: one
// ordinary HOD break of a given symbol and tier, and breaking news with one article.
#include <string>

namespace orvalen::testing_support {

inline std::string alert_message(const std::string& symbol, const std::string& tier = "B") {
  return R"({"type":"Alert","data":{"timestamp":"2025-03-14T13:05:09Z","symbol":")" + symbol +
         R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",
  "price":4.25,"move_amount":0.15,"move_percent":3.66,"volume":1520000,"volume_display":"1.5M",
  "volume_ratio":4.2,"tier":")" +
         tier + R"(","tier_display":")" + tier + R"(","details":"Lvl: $4.10",
  "recommendation":"TAKE","confidence_score":0.8,"reasoning":["fresh high"]}})";
}

inline std::string news_message(const std::string& symbol,
                                const std::string& headline = "Deal struck") {
  return R"({"type":"NewsContext","data":{"symbol":")" + symbol +
         R"(","timestamp":"2025-03-14T13:06:00Z","has_breaking_news":true,"articles":[
  {"provider":"wire","article_id":"n1","headline":")" +
         headline + R"(","article_time":"2025-03-14T13:05:30Z","matched_keywords":["deal"]}],
  "lookback_minutes":60,"keywords":["deal"]}})";
}

}  // namespace orvalen::testing_support
