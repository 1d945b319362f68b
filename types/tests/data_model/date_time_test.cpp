#include "types/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/time_zone.h"

namespace orvalen {
namespace {

// expected is nullopt when the text must be refused; parsing reports no reason.
struct ParseCase {
  const char* name;
  const char* text;
  std::optional<UtcTime> expected;
};

// 2025-03-14T17:05:09Z
constexpr std::int64_t kPiDay = 1741971909;

class ParseRfc3339 : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRfc3339, Reads) {
  EXPECT_EQ(parse_rfc3339(GetParam().text), GetParam().expected) << GetParam().text;
}

// An offset is subtracted to reach UTC: 22:35:09+05:30 becomes 17:05:09. Nanoseconds count forward
// even before the epoch, so half a second before it is {-1, 500000000}. Digits past the ninth are
// cut, not rounded: .1234567899 gives 123456789. Second 60 is accepted and lands on the first
// second of the next minute, here 2017-01-01T00:00:00Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRfc3339,
    testing::Values(
        ParseCase{"Zulu", "2025-03-14T17:05:09Z", UtcTime{kPiDay, 0}},
        ParseCase{"LowerCaseSeparators", "2025-03-14t17:05:09z", UtcTime{kPiDay, 0}},
        ParseCase{"BlankSeparator", "2025-03-14 17:05:09Z", UtcTime{kPiDay, 0}},
        ParseCase{"NegativeOffsetWithFraction", "2025-03-14T13:05:09.25-04:00",
                  UtcTime{kPiDay, 250000000}},
        ParseCase{"PositiveOffset", "2025-03-14T22:35:09+05:30", UtcTime{kPiDay, 0}},
        ParseCase{"NegativeZeroOffset", "2025-03-14T17:05:09-00:00", UtcTime{kPiDay, 0}},
        ParseCase{"OffsetCrossesDay", "2024-03-01T14:30:00-05:00", UtcTime{1709321400, 0}},
        ParseCase{"NineDigitFraction", "2025-03-14T17:05:09.123456789Z",
                  UtcTime{kPiDay, 123456789}},
        ParseCase{"DigitsBelowNanosDropped", "2025-03-14T17:05:09.1234567899Z",
                  UtcTime{kPiDay, 123456789}},
        ParseCase{"Epoch", "1970-01-01T00:00:00Z", UtcTime{0, 0}},
        ParseCase{"BeforeEpoch", "1969-12-31T23:59:59.5Z", UtcTime{-1, 500000000}},
        ParseCase{"LeapDay", "2024-02-29T00:00:00Z", UtcTime{1709164800, 0}},
        ParseCase{"LeapSecondFoldsIntoNextMinute", "2016-12-31T23:59:60Z", UtcTime{1483228800, 0}},
        ParseCase{"NoOffset", "2025-03-14T17:05:09", std::nullopt},
        ParseCase{"DateOnly", "2025-03-14", std::nullopt},
        ParseCase{"TwoBlanks", "2025-03-14  17:05:09Z", std::nullopt},
        ParseCase{"OtherSeparator", "2025-03-14_17:05:09Z", std::nullopt},
        ParseCase{"Month13", "2025-13-14T17:05:09Z", std::nullopt},
        ParseCase{"Feb29NonLeap", "2025-02-29T17:05:09Z", std::nullopt},
        ParseCase{"April31", "2025-04-31T17:05:09Z", std::nullopt},
        ParseCase{"Hour24", "2025-03-14T24:00:00Z", std::nullopt},
        ParseCase{"Minute60", "2025-03-14T17:60:09Z", std::nullopt},
        ParseCase{"EmptyFraction", "2025-03-14T17:05:09.Z", std::nullopt},
        ParseCase{"OffsetWithoutColon", "2025-03-14T17:05:09+0500", std::nullopt},
        ParseCase{"OffsetHour24", "2025-03-14T17:05:09+24:00", std::nullopt},
        ParseCase{"TrailingText", "2025-03-14T17:05:09Z ", std::nullopt},
        ParseCase{"ShortYear", "225-03-14T17:05:09Z", std::nullopt},
        ParseCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct FormatCase {
  const char* name;
  UtcTime instant;
  const char* expected;
};

class FormatRfc3339Utc : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatRfc3339Utc, Writes) {
  EXPECT_EQ(format_rfc3339_utc(GetParam().instant), GetParam().expected);
}

// The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
// 1000000 ns gives .001, while 1 ns needs all nine. UTC is written as +00:00, not Z.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatRfc3339Utc,
    testing::Values(
        FormatCase{"WholeSecond", {1741957509, 0}, "2025-03-14T13:05:09+00:00"},
        FormatCase{"HalfSecond", {1741957509, 500000000}, "2025-03-14T13:05:09.500+00:00"},
        FormatCase{"Micros", {1741957509, 123456000}, "2025-03-14T13:05:09.123456+00:00"},
        FormatCase{"Nanos", {1741957509, 1}, "2025-03-14T13:05:09.000000001+00:00"},
        FormatCase{"Millis", {1741957509, 1000000}, "2025-03-14T13:05:09.001+00:00"},
        FormatCase{"BeforeEpoch", {-1, 0}, "1969-12-31T23:59:59+00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DateTime, FormatThenParseRoundTrips) {
  // The samples are the epoch, the leap day 2000-02-29 with a tiny fraction, and the last
  // nanosecond of 2099.
  for (UtcTime t : {UtcTime{0, 0}, UtcTime{951782400, 7}, UtcTime{4102444799, 999999999}}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(t)), t);
  }
}

TEST(DateTime, CivilAppliesOffset) {
  const UtcTime t{kPiDay, 0};  // 2025-03-14 17:05:09 UTC
  const CivilTime utc = civil(t);
  EXPECT_EQ(utc.year, 2025);
  EXPECT_EQ(utc.month, 3);
  EXPECT_EQ(utc.day, 14);
  EXPECT_EQ(utc.hour, 17);
  EXPECT_EQ(utc.minute, 5);
  EXPECT_EQ(utc.second, 9);

  // 17:05 plus nine hours is 26:05, so the hour wraps to 2 and the day moves on to 15.
  const CivilTime tokyo = civil(t, 9 * 3600);
  EXPECT_EQ(tokyo.day, 15);
  EXPECT_EQ(tokyo.hour, 2);

  // One second before the epoch is 23:59:59 on 1969-12-31, and the offset takes off another hour.
  // Negative totals must round down for the fields to stay in range.
  const CivilTime before_epoch = civil(UtcTime{-1, 0}, -3600);
  EXPECT_EQ(before_epoch.year, 1969);
  EXPECT_EQ(before_epoch.hour, 22);
  EXPECT_EQ(before_epoch.second, 59);
}

class LocalZone : public testing::Test {
 protected:
  void use(const char* tz) { zone_.use(tz); }

 private:
  testing_support::ScopedTimeZone zone_;
};

TEST_F(LocalZone, ToLocalTakesTheZoneOffsetAtThatInstant) {
  use("EST5EDT,M3.2.0,M11.1.0");  // New York, without needing tzdata
  // Summer time began on 2025-03-09.
  EXPECT_EQ(to_local(UtcTime{kPiDay, 5}).utc_offset_seconds, -4 * 3600);
  // Only the offset depends on the zone; the instant is carried through with its nanoseconds.
  EXPECT_EQ(to_local(UtcTime{kPiDay, 5}).instant, (UtcTime{kPiDay, 5}));
  EXPECT_EQ(to_local(UtcTime{1736870400, 0}).utc_offset_seconds, -5 * 3600);  // January

  // POSIX zone strings count hours west of Greenwich, so -5:30 means 5.5 hours east, or 19800
  // seconds.
  use("IST-5:30");
  EXPECT_EQ(to_local(UtcTime{kPiDay, 0}).utc_offset_seconds, 19800);
}

TEST_F(LocalZone, FormatHmsWritesWallClock) {
  use("EST5EDT,M3.2.0,M11.1.0");  // New York, without needing tzdata
  // Eight characters for HH:MM:SS plus the terminator. The filler makes any position left
  // unwritten show up in the comparison.
  char out[9] = "xxxxxxxx";
  format_hms(to_local(UtcTime{kPiDay, 0}), out);
  EXPECT_STREQ(out, "13:05:09");

  // The same instant in another zone must give another wall clock time, which shows that the
  // offset is applied.
  use("UTC0");
  format_hms(to_local(UtcTime{kPiDay, 0}), out);
  EXPECT_STREQ(out, "17:05:09");
}

}  // namespace
}  // namespace orvalen
