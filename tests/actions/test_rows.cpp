/*
 * Builds a fixed squeeze alert for tests, varying just the symbol and headline; the display
 * strings are typed by hand, so change them together with their numbers.
 */
#include "test_rows.h"

namespace orvalen::actions::testing {

core::AlertRow squeeze_row(std::string symbol, std::string headline) {
  core::AlertRow row;
  row.timestamp = LocalTime{UtcTime{1'767'000'000, 0}, -5 * 3600};
  row.symbol = std::move(symbol);
  row.alert_type = AlertType::Squeeze;
  row.alert_type_code = U'S';
  row.alert_type_display = "Squeeze";
  row.price = 7.51;
  row.move_amount = 0.37;
  row.move_percent = 5.18;
  row.volume = 3'400'000;
  row.volume_display = "3.4M";
  row.volume_ratio = 7.8;
  row.tier = QualityTier::A;
  row.tier_display = "A";
  row.company_name = "Onyxa Cyber Defense";
  // Tested before the move below, which leaves the string's content unspecified; an empty headline
  // leaves news_headline untouched.
  row.has_breaking_news = !headline.empty();
  if (!headline.empty()) row.news_headline = std::move(headline);
  return row;
}

}  // namespace orvalen::actions::testing
