/*
 * Checks that the enums and their JSON names agree in both order and spelling. The name tables are
 * indexed by enum value, so the loops prove that the parsers match the tables, and the fixed
 * examples tie selected names to enumerators.
 */
#include "types/enums.h"

#include <gtest/gtest.h>

namespace orvalen {
namespace {

// Casting the index relies on enumerators being numbered from 0 in table order. A new enumerator
// therefore needs its name at the same position.
TEST(Enums, EveryNameReadsBackToItsValue) {
  for (std::size_t i = 0; i < kAlertTypeNames.size(); ++i) {
    EXPECT_EQ(parse_alert_type(kAlertTypeNames[i]), static_cast<AlertType>(i));
    EXPECT_EQ(to_string(static_cast<AlertType>(i)), kAlertTypeNames[i]);
  }
  for (std::size_t i = 0; i < kQualityTierNames.size(); ++i) {
    EXPECT_EQ(parse_quality_tier(kQualityTierNames[i]), static_cast<QualityTier>(i));
  }
  for (std::size_t i = 0; i < kTradeRecommendationNames.size(); ++i) {
    EXPECT_EQ(parse_trade_recommendation(kTradeRecommendationNames[i]),
              static_cast<TradeRecommendation>(i));
  }
  for (std::size_t i = 0; i < kTradingSessionNames.size(); ++i) {
    EXPECT_EQ(parse_trading_session(kTradingSessionNames[i]), static_cast<TradingSession>(i));
  }
}

// The loops alone would pass if a table and its enum were ordered differently, so literal names
// are checked too.
TEST(Enums, DeclarationOrderIsTheJsonOrder) {
  EXPECT_EQ(parse_alert_type("open_momentum"), AlertType::OpenMomentum);
  EXPECT_EQ(parse_quality_tier("B"), QualityTier::B);
  EXPECT_EQ(parse_trade_recommendation("CAUTION"), TradeRecommendation::Caution);
  EXPECT_EQ(parse_trading_session("afterhours"), TradingSession::Afterhours);
  // Tiers compare by declaration order, so the better tier is the smaller value.
  EXPECT_LT(QualityTier::A, QualityTier::C);
}

// Matching ignores neither case nor blanks, and an unknown string gives no value instead of a
// fallback.
TEST(Enums, OnlyExactStringsAreAccepted) {
  EXPECT_EQ(parse_alert_type("HOD_BREAK"), std::nullopt);
  EXPECT_EQ(parse_alert_type("hod_break "), std::nullopt);
  EXPECT_EQ(parse_alert_type(""), std::nullopt);
  EXPECT_EQ(parse_quality_tier("a"), std::nullopt);
  EXPECT_EQ(parse_trade_recommendation("take"), std::nullopt);
  EXPECT_EQ(parse_trading_session("pre_market"), std::nullopt);
  EXPECT_EQ(parse_trading_session("PREMARKET"), std::nullopt);
}

}  // namespace
}  // namespace orvalen
