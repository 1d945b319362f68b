/*
 * Converts between RFC 3339 text, seconds since the Unix epoch and calendar fields. Parsing checks
 * the text, turns the date into a day count and subtracts the offset; formatting goes back through
 * civil(). Nanoseconds count forward from the second even before 1970, so half a second before the
 * epoch is held as -1 s and 500'000'000 ns. Only to_local asks the system for a time zone.
 */
#include "types/date_time.h"

#include <ctime>

namespace orvalen {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds toward zero: floor_div(-1, 86400) is -1, not 0. Dates
// before 1970 depend on this.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end, so January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 0 for March 1, 306 for January 1.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days; 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Date {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil, with the same March-based years.
constexpr Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 0 is March, 11 is February.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

constexpr bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, as it indexes the table unchecked.
constexpr unsigned days_in_month(int y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly |n| digits at |p|; false when one is not a digit.
bool digits(std::string_view s, std::size_t p, std::size_t n, int& out) {
  if (p + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = p; i < p + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Needs v from 0 to 99.
void put2(char* out, int v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DD?hh:mm:ss is 19 characters; an offset follows at least.
  int year, month, day, hour, minute, second;
  // The size test must come before the first direct index, since operator[] checks no bounds.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  // The month is tested before the day because days_in_month relies on it.
  if (month < 1 || month > 12 || day < 1 || day > int(days_in_month(year, unsigned(month))) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }

  std::size_t p = 19;
  std::uint32_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    const std::size_t first = p;
    // The first digit is worth 100'000'000 ns, so ".25" gives 250'000'000. From the tenth digit on
    // the scale is 0.
    std::uint32_t scale = 100000000;
    for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
      // Digits below a nanosecond are read and dropped.
      nanos += static_cast<std::uint32_t>(s[p] - '0') * scale;
      scale /= 10;
    }
    if (p == first) return std::nullopt;
  }

  if (p >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !digits(s, p + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracted below: 15:05:09+02:00 has offset 7200 and becomes 13:05:09 UTC.
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;

  // A leap second (:60) is held as the first instant of the next minute.
  const std::int64_t seconds =
      days_from_civil(year, unsigned(month), unsigned(day)) * kSecondsPerDay + hour * 3600 +
      minute * 60 + second - offset;
  return UtcTime{seconds, nanos};
}

LocalTime to_local(UtcTime instant) {
  const auto t = static_cast<std::time_t>(instant.seconds);
  std::tm tm{};
  // On failure the instant is kept and shown as UTC.
  if (localtime_r(&t, &tm) == nullptr) return {instant, 0};
  return {instant, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

CivilTime civil(UtcTime instant, std::int32_t utc_offset_seconds) {
  // Adding the offset before the split lets the date change too: 23:30 UTC at +3600 is 00:30 the
  // next day.
  const std::int64_t local = instant.seconds + utc_offset_seconds;
  const std::int64_t days = floor_div(local, kSecondsPerDay);
  const auto tod = static_cast<int>(local - days * kSecondsPerDay);
  const Date d = civil_from_days(days);
  return {static_cast<int>(d.year), int(d.month), int(d.day), tod / 3600, tod / 60 % 60, tod % 60};
}

std::string format_rfc3339_utc(UtcTime instant) {
  const CivilTime c = civil(instant);
  // "YYYY-MM-DDTHH:MM:SS" + ".fffffffff" + "+00:00"
  char buf[48];
  char* p = buf;
  int year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  // put2 holds two digits, so longer years are written separately; shorter ones are padded, 812 to
  // "0812".
  if (year > 9999) {
    const std::string digits = std::to_string(year);
    for (char ch : digits) *p++ = ch;
  } else {
    put2(p, year / 100);
    put2(p + 2, year % 100);
    p += 4;
  }
  *p++ = '-';
  put2(p, c.month);
  p[2] = '-';
  put2(p + 3, c.day);
  p[5] = 'T';
  put2(p + 6, c.hour);
  p[8] = ':';
  put2(p + 9, c.minute);
  p[11] = ':';
  put2(p + 12, c.second);
  p += 14;

  std::uint32_t nanos = instant.nanos;
  if (nanos != 0) {
    int width = 9;
    // Picks the shortest exact width: 250'000'000 becomes ".250" and 1'500'000 becomes ".001500".
    if (nanos % 1000000 == 0) {
      nanos /= 1000000;
      width = 3;
    } else if (nanos % 1000 == 0) {
      nanos /= 1000;
      width = 6;
    }
    *p++ = '.';
    // Filled from the right so that leading zeros are kept.
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    p += width;
  }
  for (char ch : {'+', '0', '0', ':', '0', '0'}) *p++ = ch;
  return std::string(buf, p);
}

void format_hms(const LocalTime& time, char* out) {
  const CivilTime c = civil(time.instant, time.utc_offset_seconds);
  // Uses the stored offset, with no zone lookup, and writes no terminating null.
  put2(out, c.hour);
  out[2] = ':';
  put2(out + 3, c.minute);
  out[5] = ':';
  put2(out + 6, c.second);
}

}  // namespace orvalen
