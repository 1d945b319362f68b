#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/date_time.h"
#include "types/enums.h"
#include "types/evaluated_alert.h"
#include "types/result.h"

namespace orvalen::core {

// News that came after the alerts it names, attached to each of their rows as one
// shared copy: a message costs its own size, not that times the rows it names.
struct AttachedNews {
  std::string headline;
  std::optional<std::string> time;
  std::vector<std::string> keywords;
};

// The display row every alert becomes: raw numbers next to ready-made texts.
struct AlertRow {
  LocalTime timestamp;
  std::optional<LocalTime> bar_timestamp;
  std::string symbol;
  AlertType alert_type = AlertType::HodBreak;
  char32_t alert_type_code = U'H';
  std::string alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0;
  QualityTier tier = QualityTier::C;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<UtcTime> reverse_split_date;
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  TradeRecommendation recommendation = TradeRecommendation::Pass;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
  // Set by news that came later; it stands in for the three news fields above.
  std::shared_ptr<const AttachedNews> attached_news;

  // The news the row shows: the attached news when there is some, else its own.
  std::optional<std::string_view> headline() const;
  std::optional<std::string_view> news_time() const;
  const std::vector<std::string>& keywords() const;

  // Derives the row of an evaluated alert; cannot fail.
  static AlertRow from_evaluated(const EvaluatedAlert& alert);
};

// A server message's alert payload: its JSON object is the row's own object.
struct AlertRowWrapper {
  // Kept as a member so that the decoder can hand its address to the record reader and fill the
  // row in place.
  AlertRow row;
};

std::string volume_text(std::int64_t v);
std::string share_count_text(std::int64_t n);
std::string market_cap_text(double x);

}  // namespace orvalen::core
