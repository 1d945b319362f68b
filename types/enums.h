/*
 * Ties each enum to its JSON spellings through one array per enum, indexed by the enumerator's
 * value. to_string indexes the array and the parse functions search it, so both directions agree
 * as long as enumerators and names keep the same order.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalen {

// Values run from 0 without gaps because they serve as array indices. A new enumerator needs its
// name at the same position, and a matching row in kDetailsVariants.
enum class AlertType : std::uint8_t {
  HodBreak,
  LodBreak,
  VolumeAcceleration,
  TopReversal,
  BottomReversal,
  Squeeze,
  MicroSqueeze,
  OpenMomentum,
};

enum class QualityTier : std::uint8_t { A, B, C };

enum class TradeRecommendation : std::uint8_t { Take, Caution, Pass };

// Unknown has a spelling of its own; any other unlisted string fails to parse.
enum class TradingSession : std::uint8_t { Premarket, Regular, Afterhours, Unknown };

// The exact JSON strings, in declaration order.
inline constexpr std::array<std::string_view, 8> kAlertTypeNames = {
    "hod_break", "lod_break", "volume_acceleration", "top_reversal",
    "bottom_reversal", "squeeze", "micro_squeeze", "open_momentum"};
inline constexpr std::array<std::string_view, 3> kQualityTierNames = {"A", "B", "C"};
inline constexpr std::array<std::string_view, 3> kTradeRecommendationNames = {"TAKE", "CAUTION",
                                                                              "PASS"};
inline constexpr std::array<std::string_view, 4> kTradingSessionNames = {
    "premarket", "regular", "afterhours", "unknown"};

// The index is unchecked, so v must be a declared enumerator.
constexpr std::string_view to_string(AlertType v) { return kAlertTypeNames[std::size_t(v)]; }
constexpr std::string_view to_string(QualityTier v) { return kQualityTierNames[std::size_t(v)]; }
constexpr std::string_view to_string(TradeRecommendation v) {
  return kTradeRecommendationNames[std::size_t(v)];
}
constexpr std::string_view to_string(TradingSession v) {
  return kTradingSessionNames[std::size_t(v)];
}

// Exact, case-sensitive lookups of the JSON strings.
std::optional<AlertType> parse_alert_type(std::string_view s);
std::optional<QualityTier> parse_quality_tier(std::string_view s);
std::optional<TradeRecommendation> parse_trade_recommendation(std::string_view s);
std::optional<TradingSession> parse_trading_session(std::string_view s);

}  // namespace orvalen
