#pragma once

#include <string>

#include "messages/alert_row.h"

namespace orvalen::actions::testing {

// A tier-A squeeze of |symbol| at $7.51, +5.18%, with |headline| as its news.
core::AlertRow squeeze_row(std::string symbol, std::string headline = "Onyxa lands a pilot");

}  // namespace orvalen::actions::testing
