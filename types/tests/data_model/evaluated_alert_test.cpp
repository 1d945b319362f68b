/*
 * Runs complete alert bodies through the reader and checks the resulting nested structure or the
 * error text. One flat JSON object fills three levels: the evaluation, the enriched alert inside
 * it and the core alert inside that. Tests start from a minimal valid body and change one or more
 * keys, so a result can be traced to that change. Accepted and rejected bodies are listed in
 * tables, and separate tests cover nesting depth, error positions and reuse of a reader after a
 * failure.
 */
#include "types/evaluated_alert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alert_body.h"

namespace orvalen {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::minimal_alert;

constexpr std::int64_t kAlertSeconds = 1741971909;  // 2025-03-14T17:05:09Z

// The reader is a member so that a test can call it several times, which the recovery test depends
// on.
class EvaluatedAlertRead : public testing::Test {
 protected:
  // A failed read is recorded together with its error and input, then a default alert is returned
  // so that the remaining checks can still run.
  EvaluatedAlert read_ok(const std::string& json) {
    auto result = reader_.read(json);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error()) << "\n" << json;
    return result ? std::move(*result) : EvaluatedAlert{};
  }
  // Returns an empty string if the body was accepted after all. The failure is already recorded by
  // then, and error() must not be called on a result that holds a value.
  std::string read_error(const std::string& json) {
    auto result = reader_.read(json);
    EXPECT_FALSE(result.has_value()) << json;
    return result ? std::string() : result.error();
  }

  EvaluatedAlertReader reader_;
};

// The minimal body leaves out every key that may be absent, which separates two kinds:
// total_points falls back to 0, whereas the others read as no value.
TEST_F(EvaluatedAlertRead, MinimalBodyTakesDefaultsAndNoValues) {
  const EvaluatedAlert a = read_ok(minimal_alert().str());
  EXPECT_EQ(a.recommendation, TradeRecommendation::Take);
  EXPECT_DOUBLE_EQ(a.confidence_score, 0.82);
  EXPECT_EQ(a.total_points, 0);
  EXPECT_EQ(a.historical_win_rate, std::nullopt);
  EXPECT_EQ(a.sample_size, std::nullopt);
  EXPECT_EQ(a.reasoning, std::vector<std::string>{"volume surge"});
  EXPECT_EQ(a.evaluation_latency_us, 1250u);

  const EnrichedAlert& e = a.enriched;
  EXPECT_EQ(e.quality_tier, QualityTier::A);
  EXPECT_EQ(e.has_breaking_news, std::nullopt);
  EXPECT_EQ(e.is_etf, std::nullopt);
  EXPECT_EQ(e.float_shares, std::nullopt);
  EXPECT_EQ(e.company_name, std::nullopt);
  EXPECT_EQ(e.breaking_news_keywords, std::nullopt);
  EXPECT_EQ(e.latest_news_ts, std::nullopt);

  const AlertCore& core = e.alert;
  EXPECT_EQ(core.symbol, "ABCD");
  // The fraction of a second is kept as nanoseconds, so a quarter second is 250000000.
  EXPECT_EQ(core.timestamp, (UtcTime{kAlertSeconds, 250000000}));
  EXPECT_EQ(core.alert_type, AlertType::HodBreak);
  EXPECT_DOUBLE_EQ(core.price, 4.23);
  EXPECT_EQ(core.volume, 1523400);
  EXPECT_DOUBLE_EQ(core.volume_ratio, 4.8);
  EXPECT_EQ(core.session, TradingSession::Regular);
  EXPECT_EQ(core.data_source, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<HodBreak>(core.details));
}

// Most keys get a value of their own, so a key stored in the wrong field would usually show.
// Several values sit at the limits of their type to prove that nothing passes through a narrower
// type or a double on the way.
TEST_F(EvaluatedAlertRead, EveryKeyReachesItsField) {
  auto body = minimal_alert();
  body.set("total_points", "7")
      .set("historical_win_rate", "0.61")
      .set("sample_size", "-148")
      .set("company_name", R"("Abcd \"Bio\" Inc")")
      .set("industry", R"("Biotechnology")")
      .set("sector", R"("Healthcare")")
      .set("avg_volume", "-9223372036854775808")
      .set("gap_percent", "12.5")
      .set("previous_close", "3.9")
      .set("session_open", "4.0")
      .set("short_percent", "12.5")
      .set("market_cap", "64000000")
      .set("country", R"("US")")
      .set("float_shares", "15200000")
      .set("true_hod", "4.3")
      .set("watchlist_source", R"("gappers")")
      .set("reverse_split_date", R"("2024-11-01T00:00:00Z")")
      .set("is_etf", "false")
      .set("shortable_indicator", "1")
      .set("shortable_shares", "9223372036854775807")
      .set("dollar_volume", "6443982.0")
      .set("has_breaking_news", "true")
      .set("breaking_news_keywords", R"(["fda","approval"])")
      .set("news_sentiment", "0.1")
      .set("latest_news_ts", R"("2025-03-14 13:05:09.5Z")")
      .set("news_headline", R"("Abcd receives approval")")
      .set("is_contract_news", "true")
      .set("subscription_type", R"("premium")")
      .set("data_source", R"("polygon")")
      .set("evaluation_latency_us", "18446744073709551615");
  const EvaluatedAlert a = read_ok(body.str());
  EXPECT_EQ(a.total_points, 7);
  EXPECT_EQ(a.historical_win_rate, 0.61);
  // Counts such as this one are signed and are not checked for sense, so a negative number is kept
  // as it is.
  EXPECT_EQ(a.sample_size, -148);
  // The largest unsigned 64-bit value. It would not fit a signed integer, and a double would round
  // it.
  EXPECT_EQ(a.evaluation_latency_us, 18446744073709551615u);
  const EnrichedAlert& e = a.enriched;
  // The escaped quotes in the JSON text must arrive as plain quote characters.
  EXPECT_EQ(e.company_name, "Abcd \"Bio\" Inc");
  EXPECT_EQ(e.industry, "Biotechnology");
  EXPECT_EQ(e.sector, "Healthcare");
  // The smallest signed 64-bit value, whose magnitude alone does not fit the type, so it cannot be
  // parsed as a positive number and then negated.
  EXPECT_EQ(e.avg_volume, INT64_MIN);
  EXPECT_EQ(e.gap_percent, 12.5);
  EXPECT_EQ(e.previous_close, 3.9);
  EXPECT_EQ(e.session_open, 4.0);
  EXPECT_EQ(e.short_percent, 12.5);
  EXPECT_EQ(e.market_cap, 64000000.0);
  EXPECT_EQ(e.country, "US");
  EXPECT_EQ(e.float_shares, 15200000);
  EXPECT_EQ(e.true_hod, 4.3);
  EXPECT_EQ(e.watchlist_source, "gappers");
  // Midnight UTC on 2024-11-01.
  EXPECT_EQ(e.reverse_split_date, (UtcTime{1730419200, 0}));
  EXPECT_EQ(e.is_etf, false);
  EXPECT_EQ(e.shortable_indicator, 1.0);
  EXPECT_EQ(e.shortable_shares, INT64_MAX);
  EXPECT_EQ(e.dollar_volume, 6443982.0);
  EXPECT_EQ(e.has_breaking_news, true);
  EXPECT_EQ(e.breaking_news_keywords, (std::vector<std::string>{"fda", "approval"}));
  EXPECT_EQ(e.news_sentiment, 0.1f);  // narrowed to float precision
  // The text uses a blank instead of T and half a second: 13:05:09.5Z is 1741957509 seconds and
  // 500000000 nanoseconds.
  EXPECT_EQ(e.latest_news_ts, (UtcTime{1741957509, 500000000}));
  EXPECT_EQ(e.news_headline, "Abcd receives approval");
  EXPECT_EQ(e.is_contract_news, true);
  EXPECT_EQ(e.subscription_type, "premium");
  EXPECT_EQ(e.alert.data_source, "polygon");
}

// check is a plain function pointer, so the lambdas in the table must not capture anything.
struct AcceptCase {
  const char* name;
  std::string body;
  bool (*check)(const EvaluatedAlert&);
};

class EvaluatedAlertAccepts : public EvaluatedAlertRead,
                              public testing::WithParamInterface<AcceptCase> {};

TEST_P(EvaluatedAlertAccepts, Reads) {
  // If the read fails, check runs on a default alert, but the failure has already been recorded.
  const EvaluatedAlert a = read_ok(GetParam().body);
  EXPECT_TRUE(GetParam().check(a)) << GetParam().body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluatedAlertAccepts,
    testing::Values(
        AcceptCase{"IntegerForFloat", minimal_alert().set("confidence_score", "1").str(),
                   [](const EvaluatedAlert& a) { return a.confidence_score == 1.0; }},
        AcceptCase{"NullOptionalIsNoValue", minimal_alert().set("float_shares", "null").str(),
                   [](const EvaluatedAlert& a) { return !a.enriched.float_shares; }},
        AcceptCase{"SessionUnknown", minimal_alert().set("session", R"("unknown")").str(),
                   [](const EvaluatedAlert& a) {
                     return a.enriched.alert.session == TradingSession::Unknown;
                   }},
        AcceptCase{"BlankSeparatedTimestamp",
                   minimal_alert().set("timestamp", R"("2025-03-14 17:05:09Z")").str(),
                   [](const EvaluatedAlert& a) {
                     // Without a fraction in the text the nanoseconds are 0, unlike in the minimal
                     // body.
                     return a.enriched.alert.timestamp == UtcTime{kAlertSeconds, 0};
                   }},
        AcceptCase{"UnknownKeysSkippedWhateverTheirValue",
                   minimal_alert()
                       .set("foo", R"({"a":[1,2.5e3,{"b":null}],"c":"\u00e9"})")
                       .set("bar", "1e400")
                       .str(),
                   [](const EvaluatedAlert& a) { return a.enriched.alert.symbol == "ABCD"; }},
        AcceptCase{"EscapedKeyMatches",
                   minimal_alert().erase("symbol").str().insert(1, R"("sym\u0062ol":"XY",)"),
                   [](const EvaluatedAlert& a) { return a.enriched.alert.symbol == "XY"; }},
        AcceptCase{"SurroundingWhitespace", " \t\r\n" + minimal_alert().str() + "\n ",
                   [](const EvaluatedAlert& a) { return a.enriched.alert.symbol == "ABCD"; }},
        AcceptCase{"DetailsTypeIndependentOfAlertType",
                   minimal_alert().set("alert_type", R"("squeeze")").str(),
                   [](const EvaluatedAlert& a) {
                     // alert_type and the tag inside details are read separately and not compared,
                     // so a squeeze alert may carry hod_break details. Code that uses both must
                     // not assume that they agree.
                     return a.enriched.alert.alert_type == AlertType::Squeeze &&
                            std::holds_alternative<HodBreak>(a.enriched.alert.details);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// body is invalid in a way that error describes. The table holds only the message, since positions
// have a test of their own.
struct RejectCase {
  const char* name;
  std::string body;
  const char* error;  // without the location
};

class EvaluatedAlertRejects : public EvaluatedAlertRead,
                              public testing::WithParamInterface<RejectCase> {};

TEST_P(EvaluatedAlertRejects, NamesTheProblem) {
  // The text " at line " closes the expected message, so a longer list of variants or a different
  // type name would not slip through as a mere prefix.
  EXPECT_THAT(read_error(GetParam().body), StartsWith(std::string(GetParam().error) + " at line "));
}

// When keys of several levels are missing, the outermost level is named first: confidence_score
// before symbol. A key set to null still counts as seen, so a second country is a duplicate.
// Limits are tested one step outside: 2147483648 for i32 and 18446744073709551616 for u64. 1e3 is
// refused for an integer because of its notation. Skipped values must still be valid JSON, so tru
// and 01 fail under an unknown key. Anything but whitespace after the object is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluatedAlertRejects,
    testing::Values(
        RejectCase{"MissingEnrichedKey", minimal_alert().erase("quality_tier").str(),
                   "missing field `quality_tier`"},
        RejectCase{"MissingCoreKey", minimal_alert().erase("details").str(),
                   "missing field `details`"},
        RejectCase{"MissingEvaluationKey", minimal_alert().erase("reasoning").str(),
                   "missing field `reasoning`"},
        RejectCase{"OuterMissingReportedFirst",
                   minimal_alert().erase("symbol").erase("confidence_score").str(),
                   "missing field `confidence_score`"},
        RejectCase{"DuplicateKey", minimal_alert().append("symbol", R"("WXYZ")").str(),
                   "duplicate field `symbol`"},
        RejectCase{"DuplicateOptionalKey",
                   minimal_alert().set("country", "null").append("country", R"("US")").str(),
                   "duplicate field `country`"},
        RejectCase{"UpperCaseSession", minimal_alert().set("session", R"("PREMARKET")").str(),
                   "unknown variant `PREMARKET`, expected one of `premarket`, `regular`, "
                   "`afterhours`, `unknown`"},
        RejectCase{"LowerCaseTier", minimal_alert().set("quality_tier", R"("a")").str(),
                   "unknown variant `a`, expected one of `A`, `B`, `C`"},
        RejectCase{"NegativeUnsigned", minimal_alert().set("evaluation_latency_us", "-1").str(),
                   "invalid value: integer `-1`, expected u64"},
        RejectCase{"UnsignedBeyond64Bits",
                   minimal_alert().set("evaluation_latency_us", "18446744073709551616").str(),
                   "invalid value: integer `18446744073709551616`, expected u64"},
        RejectCase{"FractionInInteger", minimal_alert().set("total_points", "2.5").str(),
                   "invalid type: floating point `2.5`, expected i32"},
        RejectCase{"ExponentInInteger", minimal_alert().set("volume", "1e3").str(),
                   "invalid type: floating point `1e3`, expected i64"},
        RejectCase{"I32OutOfRange", minimal_alert().set("sample_size", "2147483648").str(),
                   "invalid value: integer `2147483648`, expected i32"},
        RejectCase{"NullRequired", minimal_alert().set("reasoning", "null").str(),
                   "invalid type: null, expected a sequence"},
        RejectCase{"NullDefaulted", minimal_alert().set("total_points", "null").str(),
                   "invalid type: null, expected i32"},
        RejectCase{"StringForNumber", minimal_alert().set("price", R"("4.23")").str(),
                   "invalid type: string \"4.23\", expected f64"},
        RejectCase{"NumberInTextList", minimal_alert().set("reasoning", R"(["a", 5])").str(),
                   "invalid type: integer `5`, expected a string"},
        RejectCase{"BooleanAsNumber", minimal_alert().set("is_etf", "1").str(),
                   "invalid type: integer `1`, expected a boolean"},
        RejectCase{"TimestampWithoutOffset",
                   minimal_alert().set("timestamp", R"("2025-03-14T13:05:09")").str(),
                   "invalid value: string \"2025-03-14T13:05:09\", expected an RFC 3339 "
                   "date-time with a UTC offset"},
        RejectCase{"FloatOutOfRange", minimal_alert().set("price", "1e400").str(),
                   "number out of range"},
        RejectCase{"TopLevelArray", "[]", "invalid type: sequence, expected struct EvaluatedAlert"},
        RejectCase{"TopLevelString", R"("ABCD")",
                   "invalid type: string \"ABCD\", expected struct EvaluatedAlert"},
        RejectCase{"Truncated", minimal_alert().str().substr(0, 24), "EOF while parsing an object"},
        RejectCase{"TruncatedInList", R"({"reasoning": ["a", "b")", "EOF while parsing a list"},
        RejectCase{"TruncatedAfterColon", R"({"reasoning":)", "EOF while parsing a value"},
        RejectCase{"Empty", "", "EOF while parsing a value"},
        RejectCase{"TrailingBrace", minimal_alert().str() + "}", "trailing characters"},
        RejectCase{"SecondValue", minimal_alert().str() + " {}", "trailing characters"},
        RejectCase{"TrailingComma", R"({"symbol":"A",})", "trailing comma"},
        RejectCase{"MalformedUnknownValue", minimal_alert().set("foo", "tru").str(),
                   "expected ident"},
        RejectCase{"MalformedUnknownNumber", minimal_alert().set("foo", "01").str(),
                   "invalid number"},
        RejectCase{"TooDeep",
                   minimal_alert().set("foo", std::string(129, '[') + std::string(129, ']')).str(),
                   "recursion limit exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

// 127 arrays inside the object make 128 levels, which must pass. The TooDeep case above has 129
// arrays and so 130 levels. Only the expectation inside read_ok matters here, so its result is
// dropped.
TEST_F(EvaluatedAlertRead, NestingUpToTheLimitIsAccepted) {
  // The object itself is the first level.
  read_ok(minimal_alert().set("foo", std::string(127, '[') + std::string(127, ']')).str());
}

TEST_F(EvaluatedAlertRead, ErrorsCarryLineAndColumn) {
  // Missing key: reported at the closing brace.
  const std::string body = minimal_alert().erase("quality_tier").str();
  // The body is a single line and columns count from 1, so the closing brace stands at the column
  // equal to the length of the text.
  EXPECT_EQ(read_error(body),
            "missing field `quality_tier` at line 1 column " + std::to_string(body.size()));
  // Wrong type: reported at the end of the offending value, on its own line.
  EXPECT_EQ(read_error("{\n  \"symbol\": \"A\",\n  \"price\": \"x\"\n}"),
            "invalid type: string \"x\", expected f64 at line 3 column 14");
  // An array is refused at its opening bracket, without reading its contents, hence column 1.
  EXPECT_EQ(read_error("[1]"),
            "invalid type: sequence, expected struct EvaluatedAlert at line 1 column 1");
  // The blank is skipped and the error points at the x, which is the last character.
  const std::string trailing = minimal_alert().str() + " x";
  EXPECT_EQ(read_error(trailing),
            "trailing characters at line 1 column " + std::to_string(trailing.size()));
}

// A failed read must leave nothing behind in the reader that could affect the next one. The first
// body stops inside a list, where a partly filled result or an open nesting level could survive.
TEST_F(EvaluatedAlertRead, ReaderRecoversAfterAnError) {
  EXPECT_THAT(read_error(R"({"reasoning": ["a", "b")"), HasSubstr("EOF"));
  EXPECT_EQ(read_ok(minimal_alert().str()).enriched.alert.symbol, "ABCD");
  // A larger body after a small one reuses the same reader.
  auto big = minimal_alert();
  // set() takes JSON text, so the quotes are added by hand. They are not part of the value, which
  // is why the size checked below is exactly 100000.
  big.set("news_headline", '"' + std::string(100000, 'x') + '"');
  EXPECT_EQ(read_ok(big.str()).enriched.news_headline->size(), 100000u);
}

}  // namespace
}  // namespace orvalen
