/*
 * Reads the enums from JSON by handing their name tables to read_name and casting the index it
 * reports. Each read_value overload supplies only the table and the wording for type errors.
 */
#include "types/enums_json.h"

namespace orvalen::json {

namespace {

template <class E, std::size_t N>
bool read_enum(Context& ctx, Value& value, E& out, const std::array<std::string_view, N>& names,
               std::string_view expected) {
  std::size_t index = 0;
  // On failure out keeps its old value, and the error is already in ctx for the caller to pass on.
  if (!read_name(ctx, value, names, expected, index)) return false;
  out = static_cast<E>(index);
  return true;
}

}  // namespace

bool read_value(Context& ctx, Value& value, AlertType& out) {
  return read_enum(ctx, value, out, kAlertTypeNames, "enum AlertType");
}
bool read_value(Context& ctx, Value& value, QualityTier& out) {
  return read_enum(ctx, value, out, kQualityTierNames, "enum QualityTier");
}
bool read_value(Context& ctx, Value& value, TradeRecommendation& out) {
  return read_enum(ctx, value, out, kTradeRecommendationNames, "enum TradeRecommendation");
}
bool read_value(Context& ctx, Value& value, TradingSession& out) {
  return read_enum(ctx, value, out, kTradingSessionNames, "enum TradingSession");
}

}  // namespace orvalen::json
