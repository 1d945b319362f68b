#pragma once

// Instants read from RFC 3339 strings with an explicit offset.

#include "types/date_time.h"
#include "types/json_reader.h"

namespace orvalen::json {

bool read_value(Context& ctx, Value& value, UtcTime& out);
// Read as an instant and converted to the local zone once, here.
bool read_value(Context& ctx, Value& value, LocalTime& out);

}  // namespace orvalen::json
