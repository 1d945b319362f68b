/*
 * Checks which alert rows an AlertFilter lets through for given settings. Each table case starts
 * from default settings and one fixed row, changes either or both through small functions, and
 * compares the answer of passes. Keys that are not set refuse nothing, and a row has to satisfy
 * every key that is set. A last test covers lets_all_through, which tells a filter without keys
 * from one that has any of those tried there.
 */
#include "filter/alert_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace orvalen::filter {
namespace {

// A tier-B HOD break of ABC at $5.00, up 4%, without news.
core::AlertRow row_of(const std::function<void(core::AlertRow&)>& change) {
  // Members not set here keep their defaults. The news_only cases rely on that, since the row must
  // carry neither breaking news nor a headline until a case adds one.
  core::AlertRow row;
  row.symbol = "ABC";
  row.alert_type = AlertType::HodBreak;
  row.price = 5.0;
  row.move_percent = 4.0;
  row.tier = QualityTier::B;
  // Runs last so that a case can override any value above. The check is needed because calling an
  // empty std::function throws.
  if (change) change(row);
  return row;
}

// A nullptr for settings or row makes an empty std::function, which stands for no change to the
// defaults or to the fixed row.
struct FilterCase {
  const char* description;
  std::function<void(FilterSettings&)> settings;
  std::function<void(core::AlertRow&)> row;
  bool passes;
};

class AlertFilterCases : public testing::TestWithParam<FilterCase> {};

TEST_P(AlertFilterCases, PassOrRefuseTheRow) {
  FilterSettings settings;
  // Settings have to be complete before the filter is built from them on the next line.
  if (GetParam().settings) GetParam().settings(settings);
  AlertFilter filter(settings);
  EXPECT_EQ(filter.passes(row_of(GetParam().row)), GetParam().passes);
}

// Every ordered comparison with NaN is false. A bound therefore refuses it only if the check asks
// whether the value is within the bound, not whether it is outside.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bounds are inclusive: the row's move of 4.0 passes a minimum of 4.0 and fails 4.5, and its price
// of 5.0 passes as minimum and as maximum. Moves are compared by size, so -3.5 passes a minimum of
// 3.0. Symbols match whole and without regard to case. A minimum move of 0.0 still refuses NaN, so
// a bound of zero differs from no bound. For tiers, A is better than B and B better than C.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlertFilterCases,
    testing::Values(
        // An empty filter lets everything through, NaN and all.
        FilterCase{"EmptyFilterPassesAnything", nullptr,
                   [](auto& r) {
                     // Values that a watchlist, a move bound or a price bound would refuse, which
                     // shows that unset keys are not checked at all.
                     r.symbol = "";
                     r.price = kNaN;
                     r.move_percent = kNaN;
                     r.tier = QualityTier::C;
                   },
                   true},
        // symbols
        FilterCase{"WatchlistPassesItsSymbol",
                   [](auto& s) {
                     // The match comes second, so a check of only the first entry would fail here.
                     s.symbols = {"XYZ", "ABC"};
                   },
                   nullptr, true},
        FilterCase{"WatchlistRefusesOthers", [](auto& s) { s.symbols = {"XYZ"}; }, nullptr, false},
        FilterCase{"WatchlistInLowerCaseMatchesUpper", [](auto& s) { s.symbols = {"abc"}; },
                   nullptr, true},
        FilterCase{"RowInLowerCaseMatchesWatchlist", [](auto& s) { s.symbols = {"ABC"}; },
                   [](auto& r) { r.symbol = "aBc"; }, true},
        FilterCase{"WatchlistIsNoPrefixMatch", [](auto& s) { s.symbols = {"AB"}; }, nullptr, false},
        FilterCase{"WatchlistRefusesALongerSymbol", [](auto& s) { s.symbols = {"ABC"}; },
                   [](auto& r) { r.symbol = "ABCD"; }, false},
        FilterCase{"WatchlistRefusesAnEmptySymbol", [](auto& s) { s.symbols = {"ABC"}; },
                   [](auto& r) { r.symbol = ""; }, false},
        // exclude_symbols
        FilterCase{"ExcludedSymbolIsRefused", [](auto& s) { s.exclude_symbols = {"abc"}; }, nullptr,
                   false},
        FilterCase{"OtherSymbolIsNotExcluded", [](auto& s) { s.exclude_symbols = {"XYZ"}; },
                   nullptr, true},
        FilterCase{"ExcludeWinsOverTheWatchlist",
                   [](auto& s) {
                     // ABC is on both lists, so the answer depends on which of them wins.
                     s.symbols = {"ABC"};
                     s.exclude_symbols = {"ABC"};
                   },
                   nullptr, false},
        // types
        FilterCase{"ListedTypePasses",
                   [](auto& s) {
                     s.types = {AlertType::Squeeze, AlertType::HodBreak};
                   },
                   nullptr, true},
        FilterCase{"OtherTypeIsRefused", [](auto& s) { s.types = {AlertType::LodBreak}; }, nullptr,
                   false},
        // min_move_percent, of the absolute value
        FilterCase{"MoveAtTheBoundPasses", [](auto& s) { s.min_move_percent = 4.0; }, nullptr,
                   true},
        FilterCase{"MoveBelowTheBoundIsRefused", [](auto& s) { s.min_move_percent = 4.5; }, nullptr,
                   false},
        FilterCase{"DownMoveCountsByItsSize", [](auto& s) { s.min_move_percent = 3.0; },
                   [](auto& r) { r.move_percent = -3.5; }, true},
        FilterCase{"NaNMoveIsRefusedByAMoveBound", [](auto& s) { s.min_move_percent = 0.0; },
                   [](auto& r) { r.move_percent = kNaN; }, false},
        FilterCase{"NaNMovePassesWithoutAMoveBound", [](auto& s) { s.symbols = {"ABC"}; },
                   [](auto& r) { r.move_percent = kNaN; }, true},
        // min_price, max_price
        FilterCase{"PriceAtTheMinimumPasses", [](auto& s) { s.min_price = 5.0; }, nullptr, true},
        FilterCase{"PriceBelowTheMinimumIsRefused", [](auto& s) { s.min_price = 5.01; }, nullptr,
                   false},
        FilterCase{"PriceAtTheMaximumPasses", [](auto& s) { s.max_price = 5.0; }, nullptr, true},
        FilterCase{"PriceAboveTheMaximumIsRefused", [](auto& s) { s.max_price = 4.99; }, nullptr,
                   false},
        FilterCase{"NaNPriceIsRefusedByAPriceBound", [](auto& s) { s.max_price = 100.0; },
                   [](auto& r) { r.price = kNaN; }, false},
        // news_only
        FilterCase{"NewsOnlyRefusesARowWithoutNews", [](auto& s) { s.news_only = true; }, nullptr,
                   false},
        FilterCase{"NewsOnlyPassesBreakingNews", [](auto& s) { s.news_only = true; },
                   [](auto& r) { r.has_breaking_news = true; }, true},
        FilterCase{"NewsOnlyPassesAHeadline", [](auto& s) { s.news_only = true; },
                   [](auto& r) { r.news_headline = "Deal"; }, true},
        // min_tier (an action's)
        FilterCase{"TierAtTheMinimumPasses", [](auto& s) { s.min_tier = QualityTier::B; }, nullptr,
                   true},
        FilterCase{"BetterTierPasses", [](auto& s) { s.min_tier = QualityTier::B; },
                   [](auto& r) { r.tier = QualityTier::A; }, true},
        FilterCase{"LowerTierIsRefused", [](auto& s) { s.min_tier = QualityTier::A; }, nullptr,
                   false},
        // every key at once: each must pass
        FilterCase{"AllKeysPassing",
                   [](auto& s) {
                     // Lower case on purpose, so that folding is tested together with the other
                     // keys. The row's 5.0 lies between 1 and 10, its move of 4.0 is over 1, its
                     // tier B is above C, and the case adds the news.
                     s.symbols = {"abc"};
                     s.exclude_symbols = {"XYZ"};
                     s.types = {AlertType::HodBreak};
                     s.min_move_percent = 1;
                     s.min_price = 1;
                     s.max_price = 10;
                     s.news_only = true;
                     s.min_tier = QualityTier::C;
                   },
                   [](auto& r) { r.has_breaking_news = true; }, true},
        FilterCase{"AllKeysButOnePassing",
                   [](auto& s) {
                     s.symbols = {"abc"};
                     s.types = {AlertType::HodBreak};
                     s.min_price = 1;
                     // The only key that fails: 5.0 is above 4, while symbol, type and minimum
                     // price all pass. One refusal is enough.
                     s.max_price = 4;
                   },
                   nullptr, false}),
    [](const auto& info) { return std::string(info.param.description); });

// A default-built filter and one built from untouched settings must agree.
TEST(AlertFilter, LetsAllThroughOnlyWithoutKeys) {
  EXPECT_TRUE(AlertFilter().lets_all_through());
  EXPECT_TRUE(AlertFilter(FilterSettings{}).lets_all_through());
  FilterSettings news;
  news.news_only = true;
  EXPECT_FALSE(AlertFilter(news).lets_all_through());
  FilterSettings move;
  // Zero is a bound that has been set, so the filter no longer lets everything through: a NaN move
  // would be refused.
  move.min_move_percent = 0.0;
  EXPECT_FALSE(AlertFilter(move).lets_all_through());
}

}  // namespace
}  // namespace orvalen::filter
