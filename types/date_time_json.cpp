/*
 * Reads JSON strings into instants; the LocalTime overload goes through the UtcTime one, and both
 * write their output only once the text has parsed.
 */
#include "types/date_time_json.h"

namespace orvalen::json {

bool read_value(Context& ctx, Value& value, UtcTime& out) {
  std::string_view s;
  if (!read_string(ctx, value, s, "an RFC 3339 date-time")) return false;
  const std::optional<UtcTime> t = parse_rfc3339(s);
  if (!t) return invalid_string(ctx, s, "an RFC 3339 date-time with a UTC offset");
  out = *t;
  return true;
}

bool read_value(Context& ctx, Value& value, LocalTime& out) {
  UtcTime t;
  if (!read_value(ctx, value, t)) return false;
  out = to_local(t);
  return true;
}

}  // namespace orvalen::json
