/*
 * Holds an alert in three nested layers, core facts inside enrichment inside evaluation, and the
 * reader that fills them from JSON. The nesting exists only in C++: the keys of all three layers
 * stand in one object.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/alert_details.h"
#include "types/date_time.h"
#include "types/enums.h"
#include "types/result.h"

namespace orvalen {

struct AlertCore {
  std::string symbol;
  UtcTime timestamp;
  AlertType alert_type = AlertType::HodBreak;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  TradingSession session = TradingSession::Unknown;
  // Starts as the variant's first alternative, HodBreak, in step with the default alert_type.
  AlertDetails details;
  std::optional<std::string> data_source;
};

// The std::optional members can only be declared as optional rows, so an absent key and a null
// both leave them empty.
struct EnrichedAlert {
  QualityTier quality_tier = QualityTier::C;
  std::optional<std::string> company_name;
  std::optional<std::string> industry;
  std::optional<std::string> sector;
  std::optional<std::int64_t> avg_volume;
  std::optional<double> gap_percent;
  std::optional<double> previous_close;
  std::optional<double> session_open;
  std::optional<double> short_percent;
  std::optional<double> market_cap;
  std::optional<std::string> country;
  std::optional<std::int64_t> float_shares;
  std::optional<double> true_hod;
  std::optional<std::string> watchlist_source;
  std::optional<UtcTime> reverse_split_date;
  std::optional<bool> is_etf;
  std::optional<double> shortable_indicator;
  std::optional<std::int64_t> shortable_shares;
  std::optional<double> dollar_volume;
  std::optional<bool> has_breaking_news;
  std::optional<std::vector<std::string>> breaking_news_keywords;
  std::optional<float> news_sentiment;
  std::optional<UtcTime> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<bool> is_contract_news;
  std::optional<std::string> subscription_type;
  AlertCore alert;
};

// Until filled, an alert recommends Pass with zero confidence and no points.
struct EvaluatedAlert {
  TradeRecommendation recommendation = TradeRecommendation::Pass;
  double confidence_score = 0;
  std::int32_t total_points = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::uint64_t evaluation_latency_us = 0;
  EnrichedAlert enriched;
};

// Reads broker message bodies with one reused parser; one reader per task.
class EvaluatedAlertReader {
 public:
  // Defined in the source file, where Impl is complete; unique_ptr needs that to destroy it.
  EvaluatedAlertReader();
  ~EvaluatedAlertReader();
  // With copying deleted and no move declared, a reader can be neither copied nor moved.
  EvaluatedAlertReader(const EvaluatedAlertReader&) = delete;
  EvaluatedAlertReader& operator=(const EvaluatedAlertReader&) = delete;

  // The error text names the offending key or value.
  Result<EvaluatedAlert, std::string> read(std::string_view json);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalen
