#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalen {

// An instant in UTC: seconds since the Unix epoch and nanoseconds within the second.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// An instant held as the machine's wall-clock time: the instant and the local
// zone's offset from UTC at that instant, fixed when the value is made.
struct LocalTime {
  UtcTime instant;
  std::int32_t utc_offset_seconds = 0;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// Parses an RFC 3339 date-time with an explicit offset (T, t or one blank between
// date and time; Z, z or +hh:mm/-hh:mm). Returns nullopt for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Converts an instant to the local time zone (honours TZ).
LocalTime to_local(UtcTime instant);

// "2025-03-14T13:05:09+00:00", with a fraction of 3, 6 or 9 digits only when non-zero.
std::string format_rfc3339_utc(UtcTime instant);

// Writes "HH:MM:SS" of the wall-clock time into |out| (8 bytes).
void format_hms(const LocalTime& time, char* out);

// Wall-clock fields of |time| (UTC when the offset is 0).
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime civil(UtcTime instant, std::int32_t utc_offset_seconds = 0);

}  // namespace orvalen
