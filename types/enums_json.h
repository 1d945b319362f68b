#pragma once

// The enums read from their JSON strings (kAlertTypeNames and the rest); unknown strings
// are refused with the names they may take.

#include "types/enums.h"
#include "types/json_reader.h"

namespace orvalen::json {

bool read_value(Context& ctx, Value& value, AlertType& out);
bool read_value(Context& ctx, Value& value, QualityTier& out);
bool read_value(Context& ctx, Value& value, TradeRecommendation& out);
bool read_value(Context& ctx, Value& value, TradingSession& out);

}  // namespace orvalen::json
