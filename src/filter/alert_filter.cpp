/*
 * Decides row by row whether an alert is wanted, by symbol, type, move, price, news and tier. The
 * constructor brings both symbol lists into an upper-cased, sorted form once, so that passes() can
 * look up a row's symbol by binary search without copying it. A filter with no key set is noticed
 * there too, and skips the checks.
 */
#include "filter/alert_filter.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace orvalen::filter {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::vector<std::string> normalized(std::vector<std::string> symbols) {
  for (std::string& symbol : symbols)
    std::transform(symbol.begin(), symbol.end(), symbol.begin(), upper);
  // Sorting needs the upper-casing done first, and unique() needs the sorting, as it removes only
  // neighbours: {"msft", "AAPL", "MSFT"} ends as {"AAPL", "MSFT"}.
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

// Compares as if both were upper-cased, without copying the row's symbol.
bool upper_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return upper(x) < upper(y); });
}

bool listed(const std::vector<std::string>& sorted, std::string_view symbol) {
  auto at =
      std::lower_bound(sorted.begin(), sorted.end(), symbol,
                       [](const std::string& a, std::string_view b) { return upper_less(a, b); });
  // The search stops at the first entry not less than |symbol|, which may be a larger one: in
  // {"AAPL", "MSFT"} both "msft" and "IBM" stop at "MSFT", and this comparison refuses "IBM".
  return at != sorted.end() && !upper_less(symbol, *at);
}

}  // namespace

AlertFilter::AlertFilter(const FilterSettings& settings) : settings_(settings) {
  settings_.symbols = normalized(std::move(settings_.symbols));
  settings_.exclude_symbols = normalized(std::move(settings_.exclude_symbols));
  // A bound of 0 counts as set, since an optional holding 0 differs from an empty one.
  all_ = settings_ == FilterSettings{};
}

bool AlertFilter::passes(const core::AlertRow& row) const {
  if (all_) return true;
  const FilterSettings& s = settings_;
  if (!s.symbols.empty() && !listed(s.symbols, row.symbol)) return false;
  // A symbol on both lists is refused.
  if (!s.exclude_symbols.empty() && listed(s.exclude_symbols, row.symbol)) return false;
  if (!s.types.empty() &&
      std::find(s.types.begin(), s.types.end(), row.alert_type) == s.types.end()) {
    return false;
  }
  // A NaN move or price never passes a bound set on it.
  if (s.min_move_percent && !(std::fabs(row.move_percent) >= *s.min_move_percent)) return false;
  if (s.min_price && !(row.price >= *s.min_price)) return false;
  if (s.max_price && !(row.price <= *s.max_price)) return false;
  if (s.news_only && !row.has_breaking_news && !row.headline()) return false;
  // A is the highest tier and the first in order.
  if (s.min_tier && row.tier > *s.min_tier) return false;
  return true;
}

}  // namespace orvalen::filter
