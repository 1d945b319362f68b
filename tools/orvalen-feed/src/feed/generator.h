#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "feed/feed_item.h"

namespace orvalen::feed {

// Makes a plausible stream of alerts over a fixed cast of small-cap companies: every
// alert kind in turn, tiers weighted towards C, prices that drift, and now and then a
// news context for a symbol with breaking news. The same seed gives the same stream.
class AlertGenerator {
 public:
  AlertGenerator(std::uint64_t seed, UtcTime start);

  FeedItem next();

 private:
  struct Stock {
    std::size_t profile;
    double price;
    double previous_close;
    double session_open;
    double high;
    double low;
    std::uint32_t hod_breaks = 0;
    std::uint32_t lod_breaks = 0;
    std::int64_t day_volume = 0;
    std::optional<UtcTime> first_hod_break = std::nullopt;
    std::optional<UtcTime> first_lod_break = std::nullopt;
    std::optional<UtcTime> news_time = std::nullopt;
    std::optional<UtcTime> reverse_split = std::nullopt;
    bool news_sent = false;
  };

  EvaluatedAlert make_alert(Stock& stock, AlertType kind);
  core::NewsContext make_news(const Stock& stock);
  double uniform(double lo, double hi);
  std::int64_t integer(std::int64_t lo, std::int64_t hi);
  bool chance(double p);
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(from.size()) - 1))];
  }

  std::mt19937_64 random_;
  UtcTime clock_;
  std::vector<Stock> stocks_;
  std::vector<AlertType> kinds_;
  std::size_t kind_index_ = 0;
  std::optional<FeedItem> pending_;
};

}  // namespace orvalen::feed
