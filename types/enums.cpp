/*
 * Turns JSON strings into enum values by scanning the name tables, where a name's position is the
 * enumerator's value.
 */
#include "types/enums.h"

namespace orvalen {
namespace {

template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    // The cast holds only while table and enum share one order: "squeeze" at index 5 becomes
    // AlertType::Squeeze.
    if (names[i] == s) return static_cast<E>(i);
  }
  // No default is chosen here; the caller decides.
  return std::nullopt;
}

}  // namespace

std::optional<AlertType> parse_alert_type(std::string_view s) {
  return lookup<AlertType>(kAlertTypeNames, s);
}

std::optional<QualityTier> parse_quality_tier(std::string_view s) {
  return lookup<QualityTier>(kQualityTierNames, s);
}

std::optional<TradeRecommendation> parse_trade_recommendation(std::string_view s) {
  return lookup<TradeRecommendation>(kTradeRecommendationNames, s);
}

std::optional<TradingSession> parse_trading_session(std::string_view s) {
  return lookup<TradingSession>(kTradingSessionNames, s);
}

}  // namespace orvalen
