/*
 * Checks how an evaluated alert becomes a display row, and how counts and dollar amounts are
 * shortened to texts. The conversion tests take a baseline alert from alert_with, change the
 * fields under test, pass it to AlertRow::from_evaluated and compare the row. They share a fixture
 * that sets a New York time zone, because the row's timestamps carry a local UTC offset. Expected
 * numbers rest on the baseline price of 5.0 and on kAlertTime, so changing either means reworking
 * the tables. The short-number tests need no zone and call the text functions directly.
 */
#include "messages/alert_row.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/time_zone.h"

namespace orvalen::core {
namespace {

// 2025-03-14T17:05:09.25Z
constexpr UtcTime kAlertTime{1741971909, 250000000};

// |nanos| replaces the alert's fraction of a second and is not added to it.
// seconds_after_alert(-60, 750000000) is 17:04:09.75, which lies 59.5 s before the alert at
// 17:05:09.25.
constexpr UtcTime seconds_after_alert(std::int64_t seconds,
                                      std::uint32_t nanos = kAlertTime.nanos) {
  return {kAlertTime.seconds + seconds, nanos};
}

// Baseline for the conversion tests. |details| and |type| are stored independently and not
// compared here, which lets a test pair details of one kind with the type of another. The previous
// close, float, short interest and market cap are not set, so a test that needs them assigns them
// afterwards.
EvaluatedAlert alert_with(AlertDetails details, AlertType type = AlertType::HodBreak) {
  EvaluatedAlert a;
  a.recommendation = TradeRecommendation::Caution;
  a.confidence_score = 0.7;
  a.total_points = 12;
  a.historical_win_rate = 0.55;
  a.sample_size = 40;
  a.reasoning = {"volume surge", "clean break"};
  a.evaluation_latency_us = 900;
  a.enriched.quality_tier = QualityTier::B;
  a.enriched.country = "US";
  a.enriched.company_name = "Abcd Therapeutics";
  a.enriched.sector = "Healthcare";
  a.enriched.industry = "Biotechnology";
  a.enriched.news_sentiment = 0.25f;
  a.enriched.news_headline = "Abcd wins contract";
  a.enriched.subscription_type = "premium";
  a.enriched.reverse_split_date = UtcTime{1730419200, 0};
  a.enriched.alert.symbol = "ABCD";
  a.enriched.alert.timestamp = kAlertTime;
  a.enriched.alert.alert_type = type;
  a.enriched.alert.price = 5.0;
  a.enriched.alert.volume = 1523400;
  a.enriched.alert.volume_ratio = 4.8;
  a.enriched.alert.data_source = "polygon";
  a.enriched.alert.details = std::move(details);
  return a;
}

// The level of 4.5 lies 0.5 below the baseline price of 5.0. |count| and |first_break| are the two
// inputs of the break velocity; without a first break the row has none.
HodBreak hod_break(std::uint32_t count, std::optional<UtcTime> first_break = std::nullopt) {
  HodBreak d;
  d.previous_hod = 4.5;
  d.percent_above_hod = 11.1;
  d.break_count = count;
  d.first_break_ts = first_break;
  return d;
}

// Base of the tests that call from_evaluated. GoogleTest builds a new fixture object for each
// test, so the zone is set up before the test body and released after it.
class FromEvaluated : public testing::Test {
 private:
  // The expected offsets of -4 * 3600 depend on this zone: New York is on daylight time on 14
  // March 2025.
  orvalen::testing_support::ScopedTimeZone zone_{orvalen::testing_support::kNewYorkZone};
};

// Uses a distinct value for nearly every field, so that a swapped or forgotten copy shows up. The
// derived values follow from price 5.0, level 4.5 and previous close 4.0.
TEST_F(FromEvaluated, CopiesAndConvertsTheCommonFields) {
  HodBreak d = hod_break(3);
  // Nine seconds before the alert with a zero fraction is 17:05:00 UTC, the start of a minute.
  d.bar_timestamp = seconds_after_alert(-9, 0);
  d.acceleration_ratio = 2.4;
  EvaluatedAlert a = alert_with(d);
  a.enriched.previous_close = 4.0;
  const AlertRow row = AlertRow::from_evaluated(a);

  EXPECT_EQ(row.timestamp.instant, kAlertTime);
  EXPECT_EQ(row.timestamp.utc_offset_seconds, -4 * 3600);
  ASSERT_TRUE(row.bar_timestamp);
  EXPECT_EQ(row.bar_timestamp->instant, seconds_after_alert(-9, 0));
  EXPECT_EQ(row.bar_timestamp->utc_offset_seconds, -4 * 3600);
  EXPECT_EQ(row.symbol, "ABCD");
  EXPECT_EQ(row.alert_type, AlertType::HodBreak);
  EXPECT_EQ(row.alert_type_code, U'H');
  EXPECT_EQ(row.alert_type_display, "HOD Break");
  EXPECT_EQ(row.price, 5.0);
  EXPECT_EQ(row.details, "Lvl: $4.50");
  EXPECT_DOUBLE_EQ(row.move_amount, 0.5);
  // The percentage is the one stored in the details, not one computed from the price: 0.5 / 4.5
  // would give 11.11..., which this exact comparison would reject.
  EXPECT_EQ(row.move_percent, 11.1);
  EXPECT_EQ(row.volume, 1523400);
  EXPECT_EQ(row.volume_display, "1.5M");
  EXPECT_EQ(row.volume_ratio, 4.8);
  EXPECT_EQ(row.tier, QualityTier::B);
  EXPECT_EQ(row.tier_display, "B");
  EXPECT_EQ(row.country, "US");
  // The baseline has neither a float nor a market cap, and the row then holds no text at all
  // instead of an empty or zero one.
  EXPECT_EQ(row.float_display, std::nullopt);
  EXPECT_EQ(row.market_cap_display, std::nullopt);
  EXPECT_EQ(row.reverse_split_date, (UtcTime{1730419200, 0}));
  EXPECT_EQ(row.company_name, "Abcd Therapeutics");
  EXPECT_EQ(row.sector, "Healthcare");
  EXPECT_EQ(row.industry, "Biotechnology");
  EXPECT_EQ(row.data_source, "polygon");
  EXPECT_EQ(row.recommendation, TradeRecommendation::Caution);
  EXPECT_EQ(row.confidence_score, 0.7);
  EXPECT_EQ(row.historical_win_rate, 0.55);
  EXPECT_EQ(row.sample_size, 40);
  EXPECT_EQ(row.reasoning, (std::vector<std::string>{"volume surge", "clean break"}));
  EXPECT_TRUE(row.reversal_signals.empty());
  EXPECT_TRUE(row.breaking_news_keywords.empty());
  EXPECT_FALSE(row.has_breaking_news);
  EXPECT_EQ(row.news_sentiment, 0.25f);
  EXPECT_EQ(row.latest_news_ts, std::nullopt);
  EXPECT_EQ(row.news_headline, "Abcd wins contract");
  EXPECT_EQ(row.subscription_type, "premium");
  EXPECT_EQ(row.break_count, 3u);
  EXPECT_EQ(row.acceleration_ratio, 2.4);
  // (5.0 - 4.0) / 4.0 * 100 = 25. The fallback of 0 makes an absent value fail here without
  // dereferencing an empty optional.
  EXPECT_DOUBLE_EQ(row.move_from_close.value_or(0), 25.0);
}

// Covers the optional inputs that the baseline leaves out, then removes the float inputs one at a
// time to show how the combined text depends on them.
TEST_F(FromEvaluated, NewsFieldsAndFloatTexts) {
  EvaluatedAlert a = alert_with(hod_break(1));
  a.enriched.has_breaking_news = true;
  a.enriched.breaking_news_keywords = std::vector<std::string>{"fda"};
  a.enriched.latest_news_ts = UtcTime{1741957509, 500000000};
  a.enriched.float_shares = 15200000;
  a.enriched.short_percent = 12.5;
  a.enriched.market_cap = 1230000000;
  AlertRow row = AlertRow::from_evaluated(a);
  EXPECT_TRUE(row.has_breaking_news);
  EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"fda"});
  // This time becomes text in UTC with three fraction digits, even though the local zone is New
  // York; the alert and bar times carry the local offset instead.
  EXPECT_EQ(row.latest_news_ts, "2025-03-14T13:05:09.500+00:00");
  // 12.5 is shown as 12 because a tie rounds to the even digit; rounding half up would give 13%.
  // The numeric short_percent below keeps the full value.
  EXPECT_EQ(row.float_display, "15.2M(12%)");
  EXPECT_EQ(row.float_shares, 15200000);
  EXPECT_EQ(row.short_percent, 12.5);
  EXPECT_EQ(row.market_cap_display, "$1.2B");

  // Without a short percentage the parentheses disappear too.
  a.enriched.short_percent.reset();
  EXPECT_EQ(AlertRow::from_evaluated(a).float_display, "15.2M");

  // The float count is what the text is built on: a short percentage alone produces nothing.
  a.enriched.float_shares.reset();
  a.enriched.short_percent = 12.5;
  EXPECT_EQ(AlertRow::from_evaluated(a).float_display, std::nullopt);
}

// One row of the velocity table. |name| becomes the last part of the test name, so it must be
// unique within the table and consist of letters, digits and underscores. An empty |expected|
// means the row must have no velocity.
struct VelocityCase {
  const char* name;
  std::uint32_t break_count;
  std::optional<UtcTime> first_break;
  std::optional<double> expected;
};

// Takes the parameter through WithParamInterface because FromEvaluated already derives from
// testing::Test; TestWithParam would add a second Test base.
class BreakVelocity : public FromEvaluated, public testing::WithParamInterface<VelocityCase> {};

TEST_P(BreakVelocity, IsBreaksPerMinuteSinceTheFirstBreak) {
  const AlertRow row = AlertRow::from_evaluated(
      alert_with(hod_break(GetParam().break_count, GetParam().first_break)));
  // ASSERT_TRUE ends the test before the dereference when the velocity is missing.
  if (GetParam().expected) {
    ASSERT_TRUE(row.break_velocity);
    EXPECT_DOUBLE_EQ(*row.break_velocity, *GetParam().expected);
  } else {
    EXPECT_EQ(row.break_velocity, std::nullopt);
  }
}

// The rate is the break count divided by the minutes since the first break: 6 breaks in 180 s give
// 6 / 3 = 2.0. It is absent for a single break, for a missing or later first break, and when less
// than one whole second has passed, which also avoids a division by zero. UnderOneSecond starts at
// 17:05:08.75, half a second before the alert.
INSTANTIATE_TEST_SUITE_P(
    Cases, BreakVelocity,
    testing::Values(VelocityCase{"SingleBreak", 1, seconds_after_alert(-180), std::nullopt},
                    VelocityCase{"NoFirstBreakTime", 6, std::nullopt, std::nullopt},
                    VelocityCase{"SixBreaksInThreeMinutes", 6, seconds_after_alert(-180), 2.0},
                    VelocityCase{"FirstBreakAfterAlert", 6, seconds_after_alert(30), std::nullopt},
                    VelocityCase{"SameSecond", 2, seconds_after_alert(0), std::nullopt},
                    VelocityCase{"UnderOneSecond", 2, seconds_after_alert(-1, 750000000),
                                 std::nullopt},
                    // 59.5 s truncate to 59 whole seconds.
                    VelocityCase{"WholeSecondsTruncated", 2, seconds_after_alert(-60, 750000000),
                                 2 / (59 / 60.0)}),
    [](const auto& info) { return std::string(info.param.name); });

// A previous close of zero or below counts as unknown, so the row gets no percentage instead of an
// infinite or wrongly signed one.
TEST_F(FromEvaluated, MoveFromCloseOnlyForHodBreakWithPositiveClose) {
  EvaluatedAlert a = alert_with(hod_break(1));
  a.enriched.previous_close = 0.0;
  EXPECT_EQ(AlertRow::from_evaluated(a).move_from_close, std::nullopt);
  a.enriched.previous_close = -1.0;
  EXPECT_EQ(AlertRow::from_evaluated(a).move_from_close, std::nullopt);

  // This alert has a usable close and a break count of 4, so the empty fields below are due to its
  // kind and not to missing input.
  LodBreak lod;
  lod.previous_lod = 5.5;
  lod.break_count = 4;
  EvaluatedAlert b = alert_with(lod, AlertType::LodBreak);
  b.enriched.previous_close = 4.0;
  const AlertRow row = AlertRow::from_evaluated(b);
  EXPECT_EQ(row.move_from_close, std::nullopt);
  EXPECT_EQ(row.break_count, std::nullopt);
  EXPECT_EQ(row.acceleration_ratio, std::nullopt);
  EXPECT_EQ(row.break_velocity, std::nullopt);
}

// One alert kind with the row values expected at price 5.0. |text| is the row's details text, and
// |type| is given apart from |details| so that the two can differ.
struct KindCase {
  const char* name;
  AlertDetails details;
  AlertType type;
  const char* text;
  double move_amount;
  double move_percent;
  bool has_bar_time;
  std::vector<std::string> reversal_signals;
};

class PerKind : public FromEvaluated, public testing::WithParamInterface<KindCase> {};

// Moves are compared with a small tolerance because some are computed, such as 0.5 / 5.0 * 100 for
// OpenMomentum.
TEST_P(PerKind, SetsDetailsMovesAndBarTime) {
  const KindCase& k = GetParam();
  const AlertRow row = AlertRow::from_evaluated(alert_with(k.details, k.type));
  EXPECT_EQ(row.details, k.text);
  EXPECT_DOUBLE_EQ(row.move_amount, k.move_amount);
  EXPECT_DOUBLE_EQ(row.move_percent, k.move_percent);
  EXPECT_EQ(row.bar_timestamp.has_value(), k.has_bar_time);
  EXPECT_EQ(row.reversal_signals, k.reversal_signals);
}

// 17:04:09 UTC with no fraction; the table only checks that a bar time is present, not its value.
constexpr UtcTime kBar = seconds_after_alert(-60, 0);

INSTANTIATE_TEST_SUITE_P(
    Cases, PerKind,
    testing::Values(KindCase{"LodBreak",
                             LodBreak{5.5, 3.0, 2, kBar, std::nullopt},
                             AlertType::LodBreak,
                             "Lvl: $5.50",
                             -0.5,
                             -3.0,
                             true,
                             {}},
                    KindCase{"VolumeAcceleration",
                             VolumeAcceleration{3.25, 1000, 3200, 16000, 300, 1.5, kBar},
                             AlertType::VolumeAcceleration,
                             "3.2x accel",
                             0,
                             1.5,
                             true,
                             {}},
                    KindCase{
                        "VolumeAccelerationWithoutChange",
                        VolumeAcceleration{3.0, 1000, 3200, 16000, 300, std::nullopt, std::nullopt},
                        AlertType::VolumeAcceleration,
                        "3.0x accel",
                        0,
                        0,
                        false,
                        {}},
                    KindCase{"TopReversal",
                             TopReversal{"strong", 35.0, 5.25, 4, {"a", "b"}, 71.0, "m"},
                             AlertType::TopReversal,
                             "2 signals",
                             -0.25,
                             35.0,
                             false,
                             {"a", "b"}},
                    KindCase{"BottomReversal",
                             BottomReversal{"weak", 20.0, 4.5, 2, {"x"}, std::nullopt, "m"},
                             AlertType::BottomReversal,
                             "1 signals",
                             -0.5,
                             -20.0,
                             false,
                             {"x"}},
                    KindCase{"Squeeze",
                             Squeeze{4, 5.5, -0.01, 0.02, 1.25, 5.1, 7.8, 30, "wedge", "m", kBar},
                             AlertType::Squeeze,
                             "apex 4b, 1.2% spread",
                             0.5,
                             7.8,
                             true,
                             {}},
                    KindCase{"MicroSqueeze",
                             MicroSqueeze{12, 4.0, 0, 0, 0.35, 5.1, -2.0, 30, "flag", "m",
                                          std::nullopt, 0.9, 0.8, 1000},
                             AlertType::MicroSqueeze,
                             "apex 12b, 0.3% spread",
                             -1.0,
                             -2.0,
                             false,
                             {}},
                    KindCase{"OpenMomentum",
                             OpenMomentum{5.2, 4.7, 0.5, 2.0, 3, 12, 6.1, "orb"},
                             AlertType::OpenMomentum,
                             "3 brks/12m",
                             0,
                             10.0,
                             false,
                             {}},
                    // The row's kind comes from alert_type; the details are not compared with it.
                    KindCase{"MismatchedKind",
                             LodBreak{5.5, 3.0, 2, std::nullopt, std::nullopt},
                             AlertType::HodBreak,
                             "Lvl: $5.50",
                             -0.5,
                             -3.0,
                             false,
                             {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pairs details and type that disagree, so a name derived from the details would fail.
TEST_F(FromEvaluated, KindNamesComeFromAlertType) {
  const AlertRow row = AlertRow::from_evaluated(alert_with(LodBreak{}, AlertType::HodBreak));
  EXPECT_EQ(row.alert_type_code, U'H');
  EXPECT_EQ(row.alert_type_display, "HOD Break");

  const std::pair<AlertType, std::pair<char32_t, const char*>> names[] = {
      {AlertType::LodBreak, {U'L', "LOD Break"}},
      {AlertType::VolumeAcceleration, {U'V', "Volume Accel"}},
      {AlertType::TopReversal, {U'T', "Top Reversal"}},
      {AlertType::BottomReversal, {U'B', "Bottom Reversal"}},
      {AlertType::Squeeze, {U'S', "Squeeze"}},
      {AlertType::MicroSqueeze, {U'M', "Micro Squeeze"}},
      {AlertType::OpenMomentum, {U'O', "Open Momentum"}}};
  for (const auto& [type, name] : names) {
    // The details stay a HodBreak throughout the loop while the type changes, which leaves the
    // type as the source of the code and the display name.
    const AlertRow r = AlertRow::from_evaluated(alert_with(hod_break(1), type));
    EXPECT_EQ(r.alert_type, type);
    EXPECT_EQ(r.alert_type_code, name.first);
    EXPECT_EQ(r.alert_type_display, name.second);
  }
}

// The percentage for this kind is divided by the price, so a price of 0 has to yield 0 and not
// infinity.
TEST_F(FromEvaluated, OpenMomentumAtZeroPriceHasNoMove) {
  EvaluatedAlert a =
      alert_with(OpenMomentum{5.2, 4.7, 0.5, 2.0, 3, 12, 6.1, "orb"}, AlertType::OpenMomentum);
  a.enriched.alert.price = 0;
  const AlertRow row = AlertRow::from_evaluated(a);
  EXPECT_EQ(row.move_percent, 0.0);
  EXPECT_EQ(row.move_amount, 0.0);
}

// One formatting example. |format| is a plain function pointer taking a double, which lets one
// table cover functions with different parameter types.
struct FormatCase {
  const char* name;
  std::string (*format)(double);
  double input;
  const char* expected;
};

// These adapters give the three text functions the common signature. The cast to int64 loses
// nothing here, since the table's volumes and share counts are whole numbers far below 2^53.
std::string volume(double v) { return volume_text(static_cast<std::int64_t>(v)); }
std::string shares(double v) { return share_count_text(static_cast<std::int64_t>(v)); }
std::string cap(double v) { return market_cap_text(v); }

class ShortNumbers : public testing::TestWithParam<FormatCase> {};

TEST_P(ShortNumbers, Format) {
  EXPECT_EQ(GetParam().format(GetParam().input), GetParam().expected);
}

// The unit is chosen before rounding, so 999999 stays in thousands and becomes "1000K", and
// 999999999 shares become "1000.0M". Ties go to the even digit: 1500 and 2500 both give "2K", and
// 1.25 million shares give "1.2M". Volumes stop at millions while shares and market caps go on to
// billions, and market caps in millions have no decimals. Negative amounts are written out
// unscaled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortNumbers,
    testing::Values(
        FormatCase{"Volume999", volume, 999, "999"}, FormatCase{"Volume1000", volume, 1000, "1K"},
        FormatCase{"Volume1500HalfToEven", volume, 1500, "2K"},
        FormatCase{"Volume2500HalfToEven", volume, 2500, "2K"},
        FormatCase{"Volume999999", volume, 999999, "1000K"},
        FormatCase{"Volume1000000", volume, 1000000, "1.0M"}, FormatCase{"Volume0", volume, 0, "0"},
        FormatCase{"VolumeNegative", volume, -5, "-5"},
        FormatCase{"VolumeNegativeLarge", volume, -5000000, "-5000000"},
        FormatCase{"VolumeHasNoBillions", volume, 2500000000, "2500.0M"},
        FormatCase{"Shares999", shares, 999, "999"},
        FormatCase{"Shares15200000", shares, 15200000, "15.2M"},
        FormatCase{"Shares999999999", shares, 999999999, "1000.0M"},
        FormatCase{"Shares1000000000", shares, 1000000000, "1.0B"},
        FormatCase{"Shares1250000", shares, 1250000, "1.2M"},
        FormatCase{"Cap999_4", cap, 999.4, "$999"}, FormatCase{"Cap0_5HalfToEven", cap, 0.5, "$0"},
        FormatCase{"Cap1000", cap, 1000, "$1K"},
        FormatCase{"Cap2500000HalfToEven", cap, 2500000, "$2M"},
        FormatCase{"Cap250000000", cap, 250000000, "$250M"},
        FormatCase{"Cap1230000000", cap, 1230000000, "$1.2B"},
        FormatCase{"CapNegative", cap, -5000, "$-5000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen::core
