#pragma once

#include <optional>
#include <string>
#include <vector>

#include "messages/alert_row.h"
#include "types/enums.h"

namespace orvalen::filter {

// The keys of a filter as the configuration gives them; a key left empty lets every
// row through.
struct FilterSettings {
  std::vector<std::string> symbols;  // a watchlist: only these
  std::vector<std::string> exclude_symbols;
  std::vector<AlertType> types;
  std::optional<double> min_move_percent;  // of the move's absolute value
  std::optional<double> min_price;
  std::optional<double> max_price;
  bool news_only = false;
  // Rows of a lower tier are refused; only an action's filter sets it (the box has
  // its own minimum tier).
  std::optional<QualityTier> min_tier;

  friend bool operator==(const FilterSettings&, const FilterSettings&) = default;
};

// Decides which rows are wanted. Symbols match whatever their case; a row passes
// when it passes every key.
class AlertFilter {
 public:
  AlertFilter() = default;  // lets everything through
  explicit AlertFilter(const FilterSettings& settings);

  bool passes(const core::AlertRow& row) const;
  // True when no key is set.
  bool lets_all_through() const { return all_; }

 private:
  FilterSettings settings_;  // symbol lists upper-cased and sorted
  bool all_ = true;
};

}  // namespace orvalen::filter
