/*
 * Feeds alert details, as JSON text, through the full alert reader and checks which variant comes
 * out or which error is reported. A test builds or edits a JSON object, the fixture wraps it in an
 * otherwise minimal alert body, and the reader parses the whole body. Successful reads are
 * inspected through std::variant access. Failures are compared by message only, because the
 * position in the message depends on the wrapping body. Two parameterised suites cover variant
 * selection and rejection, while the plain tests look at optional fields, defaults and key order.
 */
#include "types/alert_details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alert_body.h"
#include "types/evaluated_alert.h"

namespace orvalen {
namespace {

using testing::StartsWith;
using testing_support::hod_break_details;
using testing_support::JsonObject;
using testing_support::minimal_alert;

// The values are raw JSON text, so a string has to carry its own quotes, as in "\"wedge\"" for
// shape, while numbers go in bare. The tag is a parameter because squeeze and micro_squeeze accept
// the same keys. The three extras of micro_squeeze (high_r_squared, low_r_squared, avg_volume) are
// left out, which lets tests exercise their defaults.
JsonObject squeeze_details(const char* type) {
  return {{"type", std::string("\"") + type + "\""},
          {"apex_bars", "4"},
          {"apex_price", "5.5"},
          {"high_slope", "-0.01"},
          {"low_slope", "0.02"},
          {"spread_pct", "1.25"},
          {"vwap", "5.1"},
          {"apex_vs_vwap_pct", "7.8"},
          {"candles_analyzed", "30"},
          {"shape", R"("wedge")"},
          {"message", R"("tight")"}};
}

// There is no rsi key here, so a test that needs one adds it with set() and the untouched object
// covers the absent case.
JsonObject top_reversal_details() {
  return {{"type", R"("top_reversal")"},
          {"tier", R"("strong")"},
          {"gain_from_recent_low_pct", "35.0"},
          {"hod", "9.9"},
          {"hod_breaks", "4"},
          {"signals", R"(["rsi_divergence","volume_climax"])"},
          {"message", R"("topping")"}};
}

// Gives each test its own reader and two ways in: read() for input that may fail, read_ok() for
// input that must parse.
class DetailsRead : public testing::Test {
 protected:
  // The details cannot be read alone, so they are embedded in a complete alert. An error from any
  // part of that alert comes back unchanged, and on success the details are moved out of the local
  // result.
  Result<AlertDetails, std::string> read(const std::string& details) {
    auto result = reader_.read(minimal_alert(details).str());
    if (!result) return fail(std::move(result).error());
    return std::move(result->enriched.alert.details);
  }
  // EXPECT_TRUE records a failure but does not stop the test, so a value must still be returned.
  // That fallback is a default variant, which holds its first alternative, HodBreak at index 0. A
  // later check for HodBreak can therefore pass after a failed read, but the test is already
  // marked as failed. The error and the input are printed to make the cause visible.
  AlertDetails read_ok(const std::string& details) {
    auto result = read(details);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error()) << "\n" << details;
    return result ? std::move(*result) : AlertDetails{};
  }

  EvaluatedAlertReader reader_;
};

TEST_F(DetailsRead, HodBreakWithoutOptionalFields) {
  const AlertDetails d = read_ok(hod_break_details().str());
  // std::get throws on the wrong alternative, so the type is asserted first and the test ends with
  // a clear message instead of an exception.
  ASSERT_TRUE(std::holds_alternative<HodBreak>(d));
  const auto& h = std::get<HodBreak>(d);
  EXPECT_EQ(h.previous_hod, 4.1);
  EXPECT_EQ(h.percent_above_hod, 2.5);
  EXPECT_EQ(h.break_count, 3u);
  // An absent optional key has to read as no value, not as zero or the epoch, which would look
  // like real data.
  EXPECT_EQ(h.bar_timestamp, std::nullopt);
  EXPECT_EQ(h.first_break_ts, std::nullopt);
  EXPECT_EQ(h.acceleration_ratio, std::nullopt);
}

TEST_F(DetailsRead, TagMayStandAnywhere) {
  auto details = hod_break_details();
  // HodBreak has six elements, the ones checked in the previous test, so volume_ratio is an extra
  // key here and must not disturb the read.
  details.set("bar_timestamp", R"("2025-03-14T13:05:00-04:00")").set("volume_ratio", "3");
  const AlertDetails first = read_ok(details.str());
  // With the tag last, the reader meets the field values before it can know which variant they
  // belong to. The result must match the one read with the tag in its usual place.
  const AlertDetails last = read_ok(details.move_to_end("type").str());
  ASSERT_TRUE(std::holds_alternative<HodBreak>(last));
  EXPECT_EQ(std::get<HodBreak>(last).previous_hod, std::get<HodBreak>(first).previous_hod);
  EXPECT_EQ(std::get<HodBreak>(last).break_count, 3u);
  // 13:05:00 at offset -04:00 is 17:05:00 UTC, which is 1741971900 seconds after the epoch.
  EXPECT_EQ(std::get<HodBreak>(last).bar_timestamp, (UtcTime{1741971900, 0}));
}

// These three fields are plain numbers rather than optionals: a missing key gives 0.0, while an
// explicit null is an error, as the NullDefaulted case further down shows.
TEST_F(DetailsRead, MicroSqueezeExtrasDefaultToZero) {
  const AlertDetails d = read_ok(squeeze_details("micro_squeeze").str());
  ASSERT_TRUE(std::holds_alternative<MicroSqueeze>(d));
  const auto& m = std::get<MicroSqueeze>(d);
  EXPECT_EQ(m.apex_bars, 4u);
  EXPECT_EQ(m.shape, "wedge");
  EXPECT_EQ(m.high_r_squared, 0.0);
  EXPECT_EQ(m.low_r_squared, 0.0);
  EXPECT_EQ(m.avg_volume, 0.0);

  // Supplying the keys must override the defaults, so zero is not simply what the reader always
  // stores.
  const AlertDetails full = read_ok(squeeze_details("micro_squeeze")
                                        .set("high_r_squared", "0.9")
                                        .set("low_r_squared", "0.8")
                                        .set("avg_volume", "12000")
                                        .str());
  EXPECT_EQ(std::get<MicroSqueeze>(full).avg_volume, 12000.0);
}

TEST_F(DetailsRead, ReversalRsiAndSignals) {
  const auto without = std::get<TopReversal>(read_ok(top_reversal_details().str()));
  EXPECT_EQ(without.rsi, std::nullopt);
  EXPECT_EQ(without.signals, (std::vector<std::string>{"rsi_divergence", "volume_climax"}));
  // For an optional field, null and a missing key mean the same thing.
  EXPECT_EQ(std::get<TopReversal>(read_ok(top_reversal_details().set("rsi", "null").str())).rsi,
            std::nullopt);
  EXPECT_EQ(std::get<TopReversal>(read_ok(top_reversal_details().set("rsi", "71.5").str())).rsi,
            71.5);
  // An empty list is a valid value. It differs from a missing signals key, which is rejected.
  EXPECT_TRUE(std::get<TopReversal>(read_ok(top_reversal_details().set("signals", "[]").str()))
                  .signals.empty());
}

// index is the position of the expected alternative in the AlertDetails variant, so the cases also
// pin the order in which the alternatives are declared.
struct VariantCase {
  const char* name;
  std::string details;
  std::size_t index;
};

class DetailsVariant : public DetailsRead, public testing::WithParamInterface<VariantCase> {};

TEST_P(DetailsVariant, TagChoosesTheVariant) {
  EXPECT_EQ(read_ok(GetParam().details).index(), GetParam().index);
}

// Indices 0 to 7 cover the eight tags in object form. The last two cases use the array form, where
// the tag comes first and the fields follow by position. HodBreakArray gives all six fields, with
// null for the optionals. MicroSqueezeArrayWithoutDefaults gives 11 of 14 after the tag, so the
// three trailing defaulted fields may be left off.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetailsVariant,
    testing::Values(
        VariantCase{"HodBreak", hod_break_details().str(), 0},
        VariantCase{"LodBreak",
                    R"({"type":"lod_break","previous_lod":1.5,"percent_below_lod":2,"break_count":1,
                        "first_break_ts":"2025-03-14T13:00:00Z"})",
                    1},
        VariantCase{
            "VolumeAcceleration",
            R"({"type":"volume_acceleration","acceleration_ratio":3.2,"early_volume_avg":1000,
                        "recent_volume_avg":3200,"recent_volume_total":16000,"window_seconds":300})",
            2},
        VariantCase{"TopReversal", top_reversal_details().str(), 3},
        VariantCase{"BottomReversal",
                    R"({"type":"bottom_reversal","tier":"weak","decline_from_recent_high_pct":20,
                        "lod":1.1,"lod_breaks":2,"signals":[],"rsi":25,"message":"basing"})",
                    4},
        VariantCase{"Squeeze", squeeze_details("squeeze").str(), 5},
        VariantCase{"MicroSqueeze", squeeze_details("micro_squeeze").str(), 6},
        VariantCase{"OpenMomentum",
                    R"({"type":"open_momentum","orb_high":5,"orb_low":4.5,"orb_range":0.5,
                        "breakout_pct":2.2,"hod_breaks":3,"minutes_since_open":12,
                        "volume_ratio":6.1,"message":"orb"})",
                    7},
        VariantCase{"HodBreakArray", R"(["hod_break", 4.1, 2.5, 3, null, null, null])", 0},
        VariantCase{"MicroSqueezeArrayWithoutDefaults",
                    R"(["micro_squeeze",4,5.5,-0.01,0.02,1.25,5.1,7.8,30,"wedge","tight",null])",
                    6}),
    [](const auto& info) { return std::string(info.param.name); });

// error is the message up to, but not including, its location.
struct DetailsRejectCase {
  const char* name;
  std::string details;
  const char* error;
};

class DetailsRejects : public DetailsRead, public testing::WithParamInterface<DetailsRejectCase> {};

TEST_P(DetailsRejects, NamesTheProblem) {
  auto result = read(GetParam().details);
  // This must be an ASSERT, because error() may only be used when the result holds no value.
  ASSERT_FALSE(result.has_value()) << GetParam().details;
  // Including " at line " in the prefix pins the end of the message as well as its start, so extra
  // wording before the location would fail the test.
  EXPECT_THAT(result.error(), StartsWith(std::string(GetParam().error) + " at line "));
}

// Numbers are judged by how they are written: 3.0 is refused for a count although it is whole, and
// 4294967296 is one more than a u32 can hold. Array lengths leave out the tag, so ["hod_break",
// 4.1, 2.5] has length 2 of 6. Too many elements fail as well as too few. Duplicates and bad
// values are still reported when they occur before the tag, or on both sides of it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetailsRejects,
    testing::Values(
        DetailsRejectCase{"CountAsFloat", hod_break_details().set("break_count", "3.0").str(),
                          "invalid type: floating point `3.0`, expected u32"},
        DetailsRejectCase{"NegativeCount", hod_break_details().set("break_count", "-1").str(),
                          "invalid value: integer `-1`, expected u32"},
        DetailsRejectCase{"CountBeyondU32",
                          hod_break_details().set("break_count", "4294967296").str(),
                          "invalid value: integer `4294967296`, expected u32"},
        DetailsRejectCase{"SqueezeWithoutShape", squeeze_details("squeeze").erase("shape").str(),
                          "missing field `shape`"},
        DetailsRejectCase{"NullDefaulted",
                          squeeze_details("micro_squeeze").set("avg_volume", "null").str(),
                          "invalid type: null, expected f64"},
        DetailsRejectCase{"ReversalWithoutSignals", top_reversal_details().erase("signals").str(),
                          "missing field `signals`"},
        DetailsRejectCase{"FractionalVolume",
                          R"({"type":"volume_acceleration","acceleration_ratio":3.2,
                              "early_volume_avg":1500.5,"recent_volume_avg":3200,
                              "recent_volume_total":16000,"window_seconds":300})",
                          "invalid type: floating point `1500.5`, expected i64"},
        DetailsRejectCase{"UpperCaseTag", hod_break_details().set("type", R"("HOD_BREAK")").str(),
                          "unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
                          "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
                          "`micro_squeeze`, `open_momentum`"},
        DetailsRejectCase{"NoTag", hod_break_details().erase("type").str(), "missing field `type`"},
        DetailsRejectCase{"TagNotAString", hod_break_details().set("type", "1").str(),
                          "invalid type: integer `1`, expected variant identifier"},
        DetailsRejectCase{"DuplicateTag",
                          hod_break_details().append("type", R"("lod_break")").str(),
                          "duplicate field `type`"},
        DetailsRejectCase{"DuplicateField", hod_break_details().append("break_count", "4").str(),
                          "duplicate field `break_count`"},
        DetailsRejectCase{"DuplicateAcrossTag",
                          hod_break_details().move_to_end("type").append("previous_hod", "1").str(),
                          "duplicate field `previous_hod`"},
        DetailsRejectCase{
            "BadValueBeforeTag",
            hod_break_details().set("previous_hod", R"("x")").move_to_end("type").str(),
            "invalid type: string \"x\", expected f64"},
        DetailsRejectCase{
            "NotAnObject", "5",
            "invalid type: integer `5`, expected internally tagged enum AlertDetails"},
        DetailsRejectCase{"ShortArray", R"(["hod_break", 4.1, 2.5])",
                          "invalid length 2, expected struct variant AlertDetails::HodBreak with 6 "
                          "elements"},
        DetailsRejectCase{"ShortMicroSqueezeArray",
                          R"(["micro_squeeze",4,5.5,-0.01,0.02,1.25,5.1,7.8,30,"wedge"])",
                          "invalid length 9, expected struct variant "
                          "AlertDetails::MicroSqueeze with 14 elements"},
        DetailsRejectCase{"LongArray", R"(["lod_break",1,2,3,null,null,9])",
                          "invalid length 6, expected struct variant AlertDetails::LodBreak with 5 "
                          "elements"},
        DetailsRejectCase{"EmptyArray", "[]", "missing field `type`"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen
