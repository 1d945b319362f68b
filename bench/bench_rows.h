#pragma once

// What the in-process benches feed the display: an output that takes every frame and
// drops it, and rows with every field a busy feed fills in.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "display/output.h"
#include "messages/alert_row.h"

namespace orvalen::bench {

// Takes the frame and drops it, like a fast terminal.
class NullOutput final : public display::Output {
 public:
  bool write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return true;
  }
};

inline LocalTime at(std::int64_t seconds) { return {{seconds, 0}, -14400}; }

inline core::AlertRow realistic_row(int i) {
  static const char* const kSymbols[] = {"AAPL", "TSLA", "NVDA", "AMD", "SOFI", "PLTR", "GME"};
  core::AlertRow r;
  r.timestamp = at(1741959015 + i);
  r.bar_timestamp = at(1741959000 + i);
  r.symbol = kSymbols[i % 7];
  r.alert_type = static_cast<AlertType>(i % 8);
  r.alert_type_code = U"HLVTBSMO"[i % 8];
  r.alert_type_display = "HOD Break";
  r.price = 12.3456 + i;
  r.move_percent = (i % 2 ? -1 : 1) * 3.217;
  r.volume = 1'234'567 + i;
  r.volume_display = "1.2M";
  r.volume_ratio = 4.56 * (i % 5);
  r.tier = static_cast<QualityTier>(i % 3);
  r.tier_display = std::string(to_string(r.tier));
  r.details = "Lvl: $12.00";
  r.country = "US";
  r.float_display = "15.2M(12%)";
  if (i % 4 == 0) r.reverse_split_date = UtcTime{1730851199, 0};
  r.company_name = "Some Reasonably Long Company Name Incorporated";
  r.sector = "Technology";
  r.industry = "Semiconductors & Semiconductor Equipment";
  r.data_source = "polygon";
  if (i % 3 == 0) {
    r.has_breaking_news = true;
    r.breaking_news_keywords = {"acquisition", "merger"};
    r.news_headline =
        "Company announces definitive agreement to be acquired in an all-cash transaction valued "
        "at approximately $2.1 billion";
    r.news_sentiment = 0.82f;
  }
  return r;
}

}  // namespace orvalen::bench
