/*
 * Checks the decoding of server messages from JSON text and the exact bytes of the client's
 * replies. Helpers build valid rows and news objects whose members can be set, erased or repeated,
 * and envelope functions wrap them as message text. The Decode fixture passes that text to one
 * ServerMessageDecoder and returns either the decoded message or the error. Accepted input is
 * compared field by field; rejected input goes through one parameterized test with tables for
 * rows, envelopes, syntax and news. Error wording and location are part of what is checked, so
 * rewording a message breaks these tests.
 */
#include "messages/server_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/json_object.h"
#include "support/time_zone.h"

namespace orvalen::core {
namespace {

using testing::StartsWith;

using Object = orvalen::testing_support::JsonObject;

// A row as a service sends it, all 41 keys.
Object full_row() {
  // Values are raw JSON, so strings carry their own quotes and numbers keep their spelling.
  // float_display is an escaped literal because its text contains )" and would end a raw string
  // early. The object is built anew on each call, so a test can change its copy without affecting
  // others.
  return {{"timestamp", R"("2025-03-14T13:05:09.250-04:00")"},
          {"bar_timestamp", R"("2025-03-14 17:05:00Z")"},
          {"symbol", R"("ABCD")"},
          {"alert_type", R"("hod_break")"},
          {"alert_type_code", R"("H")"},
          {"alert_type_display", R"("HOD Break")"},
          {"price", "4.23"},
          {"move_amount", "0.13"},
          {"move_percent", "3.17"},
          {"volume", "1523400"},
          {"volume_display", R"("1.5M")"},
          {"volume_ratio", "4.8"},
          {"tier", R"("A")"},
          {"tier_display", R"("A")"},
          {"details", R"("Lvl: $4.10")"},
          {"country", R"("US")"},
          {"float_display", "\"15.2M(12%)\""},
          {"float_shares", "15200000"},
          {"short_percent", "12.5"},
          {"reverse_split_date", R"("2024-11-01T00:00:00Z")"},
          {"market_cap_display", R"("$64M")"},
          {"company_name", R"("Abcd Therapeutics")"},
          {"sector", R"("Healthcare")"},
          {"industry", R"("Biotechnology")"},
          {"data_source", R"("polygon")"},
          {"recommendation", R"("TAKE")"},
          {"confidence_score", "0.82"},
          {"historical_win_rate", "0.61"},
          {"sample_size", "148"},
          {"reasoning", R"(["Strong volume","Clean break"])"},
          {"reversal_signals", R"(["double_top"])"},
          {"breaking_news_keywords", R"(["fda","approval"])"},
          {"has_breaking_news", "true"},
          {"news_sentiment", "0.75"},
          {"latest_news_ts", R"("2025-03-14T12:58:31+00:00")"},
          {"news_headline", R"("Abcd receives FDA approval")"},
          {"subscription_type", R"("premium")"},
          {"break_count", "3"},
          {"acceleration_ratio", "2.4"},
          {"break_velocity", "1.5"},
          {"move_from_close", "12.3"}};
}

// The row with only its required keys.
Object required_row() {
  // Drops 24 of the 41 keys and leaves 17. The dropped keys are of two sorts: most become an empty
  // optional, while reversal_signals, breaking_news_keywords and has_breaking_news fall back to an
  // empty list or false. The second sort may be absent but not null, as the NullDefault and
  // NullBoolean cases show.
  return full_row()
      .erase("bar_timestamp")
      .erase("country")
      .erase("float_display")
      .erase("float_shares")
      .erase("short_percent")
      .erase("reverse_split_date")
      .erase("market_cap_display")
      .erase("company_name")
      .erase("sector")
      .erase("industry")
      .erase("data_source")
      .erase("historical_win_rate")
      .erase("sample_size")
      .erase("reversal_signals")
      .erase("breaking_news_keywords")
      .erase("has_breaking_news")
      .erase("news_sentiment")
      .erase("latest_news_ts")
      .erase("news_headline")
      .erase("subscription_type")
      .erase("break_count")
      .erase("acceleration_ratio")
      .erase("break_velocity")
      .erase("move_from_close");
}

// Joins the texts without parsing |row|, so a malformed or incomplete row reaches the decoder
// unchanged.
std::string alert_envelope(const std::string& row) {
  return R"({"type":"Alert","data":)" + row + "}";
}

// One valid news article. Its time of 14:25 at -05:00 is 19:25 UTC, five minutes before the news
// context that holds it.
Object article() {
  return {{"provider", R"("benzinga")"},
          {"article_id", R"("a-123")"},
          {"headline", R"("Abcd receives FDA approval")"},
          {"article_time", R"("2024-03-01T14:25:00-05:00")"},
          {"matched_keywords", R"(["fda"])"}};
}

// |articles| is the JSON text of the whole list, brackets included, so a test can pass an empty
// list or a list with one altered article.
Object news(const std::string& articles = "[" + article().str() + "]") {
  return {{"symbol", R"("ABCD")"},       {"timestamp", R"("2024-03-01T14:30:00-05:00")"},
          {"has_breaking_news", "true"}, {"articles", articles},
          {"lookback_minutes", "60"},    {"keywords", R"(["fda","approval"])"},
          {"news_sentiment", "0.5"}};
}

// Same joining as alert_envelope, with the tag for news.
std::string news_envelope(const std::string& news_object) {
  return R"({"type":"NewsContext","data":)" + news_object + "}";
}

// Fixture for the decoding tests. ok, row_ok and news_ok expect success and narrow the result step
// by step; error expects failure. They return values, so they cannot use ASSERT macros, which need
// a void function; instead they record the failure and return a harmless default so that the test
// can go on.
class Decode : public testing::Test {
 protected:
  // On failure the log shows the decoder's error and the input text. The Ping returned then makes
  // a later check for another message type fail as well.
  ServerMessage ok(const std::string& text) {
    auto result = decoder_.decode(text);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error()) << "\n" << text;
    return result ? std::move(*result) : ServerMessage{PingMessage{}};
  }
  // Wraps |row| in an Alert envelope and unpacks the result. The type is tested before std::get,
  // which would throw on a different alternative.
  AlertRow row_ok(const std::string& row) {
    ServerMessage m = ok(alert_envelope(row));
    EXPECT_TRUE(std::holds_alternative<AlertRowWrapper>(m));
    return std::holds_alternative<AlertRowWrapper>(m) ? std::get<AlertRowWrapper>(m).row
                                                      : AlertRow{};
  }
  // The counterpart of row_ok for news; a default NewsContext is returned when the message has
  // another type.
  NewsContext news_ok(const std::string& news_object) {
    ServerMessage m = ok(news_envelope(news_object));
    EXPECT_TRUE(std::holds_alternative<NewsContext>(m));
    return std::holds_alternative<NewsContext>(m) ? std::get<NewsContext>(m) : NewsContext{};
  }
  // Returns the decoder's error text with its location. If decoding succeeds against expectation
  // the result is empty, which also fails the caller's comparison with a non-empty text.
  std::string error(const std::string& text) {
    auto result = decoder_.decode(text);
    EXPECT_FALSE(result.has_value()) << text;
    return result ? std::string() : result.error();
  }

  // Shared by the calls within one test, so a test can check that an earlier input leaves nothing
  // behind. Each test gets its own decoder with its fixture.
  ServerMessageDecoder decoder_;

 private:
  // Row timestamps are converted to local time on reading, so the expected offset of -4 * 3600
  // depends on this zone and not on the machine's.
  orvalen::testing_support::ScopedTimeZone zone_{orvalen::testing_support::kNewYorkZone};
};

// Reads a row with all keys present and compares each decoded field with full_row. Display texts
// such as volume_display are taken as sent and not recomputed.
TEST_F(Decode, AlertRowWithEveryKey) {
  const AlertRow r = row_ok(full_row().str());
  // 13:05:09.250 at -04:00 is 17:05:09.25 UTC; the fraction is kept as 250000000 ns.
  EXPECT_EQ(r.timestamp.instant, (UtcTime{1741971909, 250000000}));
  EXPECT_EQ(r.timestamp.utc_offset_seconds, -4 * 3600);  // converted to local time when read
  ASSERT_TRUE(r.bar_timestamp);
  // The bar time was sent with a space instead of T and with Z as its offset, and is read as the
  // instant 17:05:00 UTC.
  EXPECT_EQ(r.bar_timestamp->instant, (UtcTime{1741971900, 0}));
  EXPECT_EQ(r.symbol, "ABCD");
  EXPECT_EQ(r.alert_type, AlertType::HodBreak);
  EXPECT_EQ(r.alert_type_code, U'H');
  EXPECT_EQ(r.alert_type_display, "HOD Break");
  EXPECT_EQ(r.price, 4.23);
  EXPECT_EQ(r.move_amount, 0.13);
  EXPECT_EQ(r.move_percent, 3.17);
  EXPECT_EQ(r.volume, 1523400);
  EXPECT_EQ(r.volume_display, "1.5M");
  EXPECT_EQ(r.volume_ratio, 4.8);
  EXPECT_EQ(r.tier, QualityTier::A);
  EXPECT_EQ(r.tier_display, "A");
  EXPECT_EQ(r.details, "Lvl: $4.10");
  EXPECT_EQ(r.country, "US");
  EXPECT_EQ(r.float_display, "15.2M(12%)");
  EXPECT_EQ(r.float_shares, 15200000);
  EXPECT_EQ(r.short_percent, 12.5);
  EXPECT_EQ(r.reverse_split_date, (UtcTime{1730419200, 0}));
  EXPECT_EQ(r.market_cap_display, "$64M");
  EXPECT_EQ(r.company_name, "Abcd Therapeutics");
  EXPECT_EQ(r.sector, "Healthcare");
  EXPECT_EQ(r.industry, "Biotechnology");
  EXPECT_EQ(r.data_source, "polygon");
  EXPECT_EQ(r.recommendation, TradeRecommendation::Take);
  EXPECT_EQ(r.confidence_score, 0.82);
  EXPECT_EQ(r.historical_win_rate, 0.61);
  EXPECT_EQ(r.sample_size, 148);
  EXPECT_EQ(r.reasoning, (std::vector<std::string>{"Strong volume", "Clean break"}));
  EXPECT_EQ(r.reversal_signals, std::vector<std::string>{"double_top"});
  EXPECT_EQ(r.breaking_news_keywords, (std::vector<std::string>{"fda", "approval"}));
  EXPECT_TRUE(r.has_breaking_news);
  EXPECT_EQ(r.news_sentiment, 0.75f);
  // Unlike the other times, this one stays the text that was sent.
  EXPECT_EQ(r.latest_news_ts, "2025-03-14T12:58:31+00:00");
  EXPECT_EQ(r.news_headline, "Abcd receives FDA approval");
  EXPECT_EQ(r.subscription_type, "premium");
  EXPECT_EQ(r.break_count, 3u);
  EXPECT_EQ(r.acceleration_ratio, 2.4);
  EXPECT_EQ(r.break_velocity, 1.5);
  EXPECT_EQ(r.move_from_close, 12.3);
}

// Shows what the row holds for keys that are not sent: no value for optional fields, and an empty
// list or false for the three fields with defaults.
TEST_F(Decode, AlertRowWithRequiredKeysOnly) {
  const AlertRow r = row_ok(required_row().str());
  EXPECT_EQ(r.bar_timestamp, std::nullopt);
  EXPECT_EQ(r.country, std::nullopt);
  EXPECT_EQ(r.short_percent, std::nullopt);  // not zero
  EXPECT_TRUE(r.reversal_signals.empty());
  EXPECT_TRUE(r.breaking_news_keywords.empty());
  EXPECT_FALSE(r.has_breaking_news);
  EXPECT_EQ(r.latest_news_ts, std::nullopt);
  EXPECT_EQ(r.break_count, std::nullopt);
}

// Input at the edge of what is allowed: an unknown key with a nested value is skipped, null counts
// as absent for an optional field, and an integer is accepted for a floating-point field.
TEST_F(Decode, RowEdgesThatAreAccepted) {
  EXPECT_EQ(row_ok(full_row().set("foo", R"({"x":[1]})").str()).symbol, "ABCD");
  EXPECT_EQ(row_ok(full_row().set("country", "null").str()).country, std::nullopt);
  // The code is counted in characters, not bytes: é takes two bytes in UTF-8 and is still one
  // character.
  EXPECT_EQ(row_ok(full_row().set("alert_type_code", R"("é")").str()).alert_type_code, U'é');
  EXPECT_EQ(row_ok(full_row().set("alert_type_code", R"("\ud83d\ude80")").str()).alert_type_code,
            U'\U0001F680');
  EXPECT_EQ(
      row_ok(full_row().set("timestamp", R"("2025-03-14 17:05:09Z")").str()).timestamp.instant,
      (UtcTime{1741971909, 0}));
  // 4294967295 is 2^32 - 1, the largest value a u32 holds; the BreakCountBeyondU32 case rejects
  // the next one.
  EXPECT_EQ(row_ok(full_row().set("break_count", "4294967295").str()).break_count, 4294967295u);
  EXPECT_EQ(row_ok(full_row().set("price", "4").str()).price, 4.0);
}

// One rejected input. |text| is the complete message, and |name| becomes part of the test name, so
// it must be unique within its table.
struct RejectCase {
  const char* name;
  std::string text;
  const char* error;  // without the location
};

// Inherits the decoder and helpers from Decode and is instantiated once for each of the four
// tables below. The prefixes Rows, Envelopes, Syntax and News keep the test names apart.
class DecodeRejects : public Decode, public testing::WithParamInterface<RejectCase> {};

// Adding " at line " to the prefix pins the end of the message too: a text that continues after
// the expected words does not match. The numbers behind it are left to
// ErrorLocationIsWhereDecodingStopped.
TEST_P(DecodeRejects, NamesTheProblem) {
  EXPECT_THAT(error(GetParam().text), StartsWith(std::string(GetParam().error) + " at line "));
}

// One fault in an otherwise complete row. DuplicateSymbol uses append because it needs the key
// twice, while set replaces the value. A number of the right sort but out of range is an "invalid
// value" (4294967296 for a u32), whereas a fraction for an integer field is an "invalid type".
// Variant names are case-sensitive, so "take" does not match "TAKE".
INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeRejects,
    testing::Values(
        RejectCase{"MissingReasoning", alert_envelope(full_row().erase("reasoning").str()),
                   "missing field `reasoning`"},
        RejectCase{"DuplicateSymbol", alert_envelope(full_row().append("symbol", R"("X")").str()),
                   "duplicate field `symbol`"},
        RejectCase{"TwoCharacterCode",
                   alert_envelope(full_row().set("alert_type_code", R"("HB")").str()),
                   "invalid value: string \"HB\", expected a character"},
        RejectCase{"EmptyCode", alert_envelope(full_row().set("alert_type_code", R"("")").str()),
                   "invalid value: string \"\", expected a character"},
        RejectCase{"TimestampWithoutOffset",
                   alert_envelope(full_row().set("timestamp", R"("2025-03-14T13:05:09")").str()),
                   "invalid value: string \"2025-03-14T13:05:09\", expected an RFC 3339 "
                   "date-time with a UTC offset"},
        RejectCase{"NullRequired", alert_envelope(full_row().set("symbol", "null").str()),
                   "invalid type: null, expected a string"},
        RejectCase{"NullDefault", alert_envelope(full_row().set("reversal_signals", "null").str()),
                   "invalid type: null, expected a sequence"},
        RejectCase{"NullBoolean", alert_envelope(full_row().set("has_breaking_news", "null").str()),
                   "invalid type: null, expected a boolean"},
        RejectCase{"BreakCountBeyondU32",
                   alert_envelope(full_row().set("break_count", "4294967296").str()),
                   "invalid value: integer `4294967296`, expected u32"},
        RejectCase{"FractionalVolume", alert_envelope(full_row().set("volume", "1.5").str()),
                   "invalid type: floating point `1.5`, expected i64"},
        RejectCase{"UnknownTier", alert_envelope(full_row().set("tier", R"("D")").str()),
                   "unknown variant `D`, expected one of `A`, `B`, `C`"},
        RejectCase{"UnknownRecommendation",
                   alert_envelope(full_row().set("recommendation", R"("take")").str()),
                   "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`"}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults of the outer object and of Status and Ping payloads. Members the decoder skips must still
// be well-formed: the bad literal in "seq", the 128 nested arrays and the invalid UTF-8 byte each
// fail although the value is not used. A repeated "data" is rejected even before the type is
// known. Ping takes no payload, so an empty object is refused where null is accepted.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, DecodeRejects,
    testing::Values(
        RejectCase{"NoType", R"({"data":{"connected":true}})", "missing field `type`"},
        RejectCase{"AlertWithoutData", R"({"type":"Alert"})", "missing field `data`"},
        RejectCase{"StatusWithoutData", R"({"type":"Status","seq":1})", "missing field `data`"},
        RejectCase{"PingWithObject", R"({"type":"Ping","data":{}})",
                   "invalid type: map, expected unit"},
        RejectCase{"Pong", R"({"type":"Pong"})",
                   "unknown variant `Pong`, expected one of `Alert`, `NewsContext`, `Status`, "
                   "`Ping`"},
        RejectCase{"LowerCaseType", R"({"type":"ping"})",
                   "unknown variant `ping`, expected one of `Alert`, `NewsContext`, `Status`, "
                   "`Ping`"},
        RejectCase{"DuplicateType", R"({"type":"Ping","type":"Ping"})", "duplicate field `type`"},
        RejectCase{"DuplicateDataBeforeType", R"({"data":null,"data":null,"type":"Ping"})",
                   "duplicate field `data`"},
        RejectCase{"TypeNotAString", R"({"type":3})",
                   "invalid type: integer `3`, expected variant identifier"},
        RejectCase{"StatusWithoutConnected", R"({"type":"Status","data":{"up":true}})",
                   "missing field `connected`"},
        RejectCase{"StatusConnectedTwice",
                   R"({"type":"Status","data":{"connected":true,"connected":false}})",
                   "duplicate field `connected`"},
        RejectCase{"StatusConnectedAsString", R"({"type":"Status","data":{"connected":"yes"}})",
                   "invalid type: string \"yes\", expected a boolean"},
        RejectCase{"TrailingText", R"({"type":"Ping"} x)", "trailing characters"},
        RejectCase{"TrailingBrace", R"({"type":"Ping"}})", "trailing characters"},
        RejectCase{"Truncated", R"({"type":"Status","data":{"connected":true)",
                   "EOF while parsing an object"},
        RejectCase{"Empty", "", "EOF while parsing a value"},
        RejectCase{"NotJson", "hello", "expected value"},
        RejectCase{"Scalar", "42",
                   "invalid type: integer `42`, expected adjacently tagged enum ServerMessage"},
        RejectCase{"MalformedSkippedMember", R"({"type":"Ping","seq":[1,tru]})", "expected ident"},
        RejectCase{"TooDeep",
                   R"({"type":"Ping","seq":)" + std::string(128, '[') + std::string(128, ']') + "}",
                   "recursion limit exceeded"},
        RejectCase{"EmptyArrayForm", "[]",
                   "invalid length 0, expected adjacently tagged enum ServerMessage with 2 "
                   "elements"},
        RejectCase{"ArrayFormWithoutData", R"(["Status"])",
                   "invalid length 1, expected adjacently tagged enum ServerMessage with 2 "
                   "elements"},
        RejectCase{"InvalidUtf8", "{\"type\":\"Ping\",\"x\":\"\xff\"}",
                   "invalid unicode code point"}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain JSON syntax errors, each with its own message. Most sit in the unknown member "x" or after
// a valid type, so they also show that a recognized Ping is not accepted until the rest of the
// object has been read.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeRejects,
    testing::Values(
        RejectCase{"MissingComma", R"({"type":"Ping" "data":null})", "expected `,` or `}`"},
        RejectCase{"MissingColon", R"({"type" "Ping"})", "expected `:`"},
        RejectCase{"TrailingCommaInObject", R"({"type":"Ping",})", "trailing comma"},
        RejectCase{"TrailingCommaInList", R"({"type":"Ping","x":[1,2,]})", "trailing comma"},
        RejectCase{"MissingCommaInList", R"({"type":"Ping","x":[1 2]})", "expected `,` or `]`"},
        RejectCase{"KeyNotAString", R"({"type":"Ping",1:2})", "key must be a string"},
        RejectCase{"MismatchedBrackets", "{\"type\":\"Ping\",\n\"x\":\n[}", "expected value"},
        RejectCase{"MissingValue", R"({"type":"Ping","x":})", "expected value"},
        RejectCase{"BadEscape", R"({"type":"Ping","x":"\q"})", "invalid escape"},
        RejectCase{"ControlCharacter", "{\"type\":\"Ping\",\"x\":\"a\x01\"}",
                   "control character (\\u0000-\\u001F) found while parsing a string"},
        RejectCase{"BadNumber", R"({"type":"Ping","x":-})", "invalid number"},
        RejectCase{"BadLiteral", R"({"type":"Ping","x":nul})", "expected ident"}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults in a news object. Two of the cases sit inside an article, and their message is the same
// as for a fault at the top level, without a path to the article. A negative lookback is an
// integer out of range and gives "invalid value", while 1.5 gives "invalid type".
INSTANTIATE_TEST_SUITE_P(
    News, DecodeRejects,
    testing::Values(
        RejectCase{"WithoutKeywords", news_envelope(news().erase("keywords").str()),
                   "missing field `keywords`"},
        RejectCase{"NegativeLookback", news_envelope(news().set("lookback_minutes", "-1").str()),
                   "invalid value: integer `-1`, expected u32"},
        RejectCase{"FractionalLookback", news_envelope(news().set("lookback_minutes", "1.5").str()),
                   "invalid type: floating point `1.5`, expected u32"},
        RejectCase{"LookbackBeyondU32",
                   news_envelope(news().set("lookback_minutes", "4294967296").str()),
                   "invalid value: integer `4294967296`, expected u32"},
        RejectCase{
            "NumericArticleId",
            news_envelope(news("[" + article().set("article_id", "12345").str() + "]").str()),
            "invalid type: integer `12345`, expected a string"},
        RejectCase{"ArticleWithoutHeadline",
                   news_envelope(news("[" + article().erase("headline").str() + "]").str()),
                   "missing field `headline`"},
        RejectCase{"ArticlesNotAList", news_envelope(news().set("articles", "{}").str()),
                   "invalid type: map, expected a sequence"},
        RejectCase{"BreakingNewsAsNumber",
                   news_envelope(news().set("has_breaking_news", "1").str()),
                   "invalid type: integer `1`, expected a boolean"}),
    [](const auto& info) { return std::string(info.param.name); });

// Member order must not matter. When "data" comes first, the decoder passes the payload before it
// knows which type to read it as, so this path differs from the usual one and is compared with it.
TEST_F(Decode, DataBeforeTypeDecodesTheSame) {
  const std::string row = full_row().str();
  const ServerMessage first = ok(R"({"type":"Alert","data":)" + row + "}");
  // Unknown members stand before and after the payload, so skipping them must not lose the place
  // of "data".
  const ServerMessage last =
      ok(R"({"seq":7,"data":)" + row + R"(,"extra":[1,{"a":null}],"type":"Alert"})");
  ASSERT_TRUE(std::holds_alternative<AlertRowWrapper>(last));
  const AlertRow& a = std::get<AlertRowWrapper>(first).row;
  const AlertRow& b = std::get<AlertRowWrapper>(last).row;
  EXPECT_EQ(a.symbol, b.symbol);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.reasoning, b.reasoning);
  EXPECT_EQ(a.move_from_close, b.move_from_close);

  // The same order with a Status payload, which is read differently from a row.
  const ServerMessage status = ok(R"({"data":{"connected":false},"type":"Status"})");
  ASSERT_TRUE(std::holds_alternative<StatusMessage>(status));
  EXPECT_FALSE(std::get<StatusMessage>(status).connected);
}

// A Ping may omit "data" or send null, in either order. The last input checks that white space
// before and after the object is ignored, while other trailing text is an error.
TEST_F(Decode, PingWithoutDataOrWithNull) {
  EXPECT_TRUE(std::holds_alternative<PingMessage>(ok(R"({"type":"Ping"})")));
  EXPECT_TRUE(std::holds_alternative<PingMessage>(ok(R"({"type":"Ping","data":null})")));
  EXPECT_TRUE(std::holds_alternative<PingMessage>(ok(R"({"data":null,"type":"Ping"})")));
  EXPECT_TRUE(std::holds_alternative<PingMessage>(ok(" \r\n\t{\"type\":\"Ping\"}\n")));
}

// Unknown members are skipped both in the envelope and inside the payload, including one that
// comes before "connected".
TEST_F(Decode, StatusSkipsOtherMembers) {
  const ServerMessage m = ok(R"({"type":"Status","seq":3,"data":{"server":"x","connected":true}})");
  ASSERT_TRUE(std::holds_alternative<StatusMessage>(m));
  EXPECT_TRUE(std::get<StatusMessage>(m).connected);
}

// Reads a complete news object whose article has the extra key source_url, which is skipped. The
// calls at the end vary one member at a time.
TEST_F(Decode, NewsContext) {
  const NewsContext n =
      news_ok(news("[" + article().set("source_url", R"("u")").str() + "]").str());
  EXPECT_EQ(n.symbol, "ABCD");
  EXPECT_EQ(n.timestamp, (UtcTime{1709321400, 0}));  // 2024-03-01 19:30:00 UTC
  EXPECT_TRUE(n.has_breaking_news);
  ASSERT_EQ(n.articles.size(), 1u);
  EXPECT_EQ(n.articles[0].provider, "benzinga");
  EXPECT_EQ(n.articles[0].article_id, "a-123");
  EXPECT_EQ(n.articles[0].headline, "Abcd receives FDA approval");
  // 14:25 at -05:00 is 19:25 UTC, 300 s before the context's own timestamp.
  EXPECT_EQ(n.articles[0].article_time, (UtcTime{1709321100, 0}));
  EXPECT_EQ(n.articles[0].matched_keywords, std::vector<std::string>{"fda"});
  EXPECT_EQ(n.lookback_minutes, 60u);
  EXPECT_EQ(n.keywords, (std::vector<std::string>{"fda", "approval"}));
  EXPECT_EQ(n.news_sentiment, 0.5f);

  // An absent and a null sentiment give the same result, and the integer 1 is read as 1.0.
  EXPECT_EQ(news_ok(news().erase("news_sentiment").str()).news_sentiment, std::nullopt);
  EXPECT_EQ(news_ok(news().set("news_sentiment", "null").str()).news_sentiment, std::nullopt);
  EXPECT_EQ(news_ok(news().set("news_sentiment", "1").str()).news_sentiment, 1.0f);
  // The largest u32 is accepted here; LookbackBeyondU32 covers the next value.
  EXPECT_EQ(news_ok(news().set("lookback_minutes", "4294967295").str()).lookback_minutes,
            4294967295u);
  // Both lists must be present but may be empty.
  EXPECT_TRUE(news_ok(news("[]").set("keywords", "[]").str()).articles.empty());
}

// Messages and their objects may also be arrays, with values in field order instead of keys. The
// envelope is then the type followed by the payload, and Ping may leave the payload out.
TEST_F(Decode, PositionalForms) {
  const ServerMessage status = ok(R"(["Status", [true]])");
  ASSERT_TRUE(std::holds_alternative<StatusMessage>(status));
  EXPECT_TRUE(std::get<StatusMessage>(status).connected);
  EXPECT_TRUE(std::holds_alternative<PingMessage>(ok(R"(["Ping"])")));
  EXPECT_TRUE(std::holds_alternative<PingMessage>(ok(R"(["Ping", null])")));

  // The context has seven entries and the article five, in the order in which news() and article()
  // list their keys. The order is the only link between value and field, so reordering the fields
  // would change what such a message means.
  const NewsContext n = std::get<NewsContext>(ok(
      R"(["NewsContext", ["ABCD", "2024-03-01T14:30:00-05:00", false,
          [["benzinga", "a-1", "h", "2024-03-01T14:25:00-05:00", []]], 30, [], null]])"));
  EXPECT_EQ(n.articles.at(0).article_id, "a-1");
  EXPECT_EQ(n.lookback_minutes, 30u);
  EXPECT_EQ(n.news_sentiment, std::nullopt);

  // An array that is too short is reported by its length, since there is no key to name as
  // missing.
  EXPECT_THAT(error(R"(["Status", []])"),
              StartsWith("invalid length 0, expected struct variant ServerMessage::Status with 1 "
                         "elements"));
}

// Lines and columns start at 1, and the column is that of the last character the decoder took in.
// In the first input the closing quote of "Pong" is character 14. A missing field is noticed at
// the closing brace, here column 16.
TEST_F(Decode, ErrorLocationIsWhereDecodingStopped) {
  EXPECT_EQ(error(R"({"type":"Pong"})"),
            "unknown variant `Pong`, expected one of `Alert`, `NewsContext`, `Status`, `Ping` at "
            "line 1 column 14");
  EXPECT_EQ(error(R"({"type":"Alert"})"), "missing field `data` at line 1 column 16");
  EXPECT_EQ(error("{\"type\":\"Status\",\n\"data\":{\"connected\":1}}"),
            "invalid type: integer `1`, expected a boolean at line 2 column 21");
  // Reported at the end of the second key, before its value is read.
  EXPECT_EQ(error(R"({"type":"Ping","type":"Ping"})"),
            "duplicate field `type` at line 1 column 21");
  EXPECT_EQ(error(R"({"type":"Ping"} x)"), "trailing characters at line 1 column 17");
  // At the end of the input the column equals the length of the text, here 41.
  EXPECT_EQ(error(R"({"type":"Status","data":{"connected":true)"),
            "EOF while parsing an object at line 1 column 41");
  // Nothing has been read, so the column is 0.
  EXPECT_EQ(error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error("{\"type\":\"Ping\",\n\"x\":\n[}"), "expected value at line 3 column 2");
  EXPECT_EQ(error(R"({"type" "Ping"})"), "expected `:` at line 1 column 9");
}

// The first input breaks off inside a row and the second is not UTF-8. A full row and a Ping must
// then decode with the same decoder, so no partial state may survive a failure.
TEST_F(Decode, DecoderGoesOnAfterAnError) {
  EXPECT_FALSE(decoder_.decode(R"({"type":"Alert","data":{"symbol":)").has_value());
  EXPECT_FALSE(decoder_.decode("\xff\xfe").has_value());
  EXPECT_TRUE(std::holds_alternative<AlertRowWrapper>(ok(alert_envelope(full_row().str()))));
  EXPECT_TRUE(std::holds_alternative<PingMessage>(ok(R"({"type":"Ping"})")));
}

// AlertRowReader takes the row object without the Alert envelope. Its results and error wording
// must agree with the decoder's, and columns count from the start of the row itself.
TEST_F(Decode, RowReaderReadsTheBareObjectAsTheEnvelopeDoes) {
  AlertRowReader reader;
  auto row = reader.read(full_row().str());
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(row->symbol, row_ok(full_row().str()).symbol);
  EXPECT_EQ(row->break_count, 3u);

  auto missing = reader.read(full_row().erase("symbol").str());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(), StartsWith("missing field `symbol` at line 1 column "));
  // An array is read as a row in positional form, so its first entry is taken as the timestamp.
  // The integer 1 at column 2 therefore fails as a date-time and not as a wrong container.
  EXPECT_EQ(reader.read("[1]").error(),
            "invalid type: integer `1`, expected an RFC 3339 date-time at line 1 column 2");
  // The same reader must still work after two failures.
  EXPECT_TRUE(reader.read(required_row().str()).has_value());
}

// The replies are fixed bytes. The QUIC text ends in a newline because a stream has no message
// boundaries of its own; a WebSocket message is already framed and has none. The sizes are 15
// bytes, and 17 plus the newline.
TEST(ClientMessages, PongBytes) {
  EXPECT_EQ(kWebSocketPong, R"({"type":"Pong"})");
  EXPECT_EQ(kWebSocketPong.size(), 15u);
  EXPECT_EQ(kQuicPong, "{\"action\":\"pong\"}\n");
  EXPECT_EQ(kQuicPong.size(), 18u);
}

// The key is placed inside a JSON string, so a quote or backslash in it must not end the string or
// change its meaning.
TEST(ClientMessages, AuthMessageEscapesTheKeyAsJsonStringContent) {
  EXPECT_EQ(quic_auth_message("k3y-ABC_123.~!"),
            "{\"action\":\"auth\",\"api_key\":\"k3y-ABC_123.~!\"}\n");
  EXPECT_EQ(quic_auth_message(""), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(quic_auth_message("a\"b\\c"), "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\"}\n");
  EXPECT_EQ(quic_auth_message(std::string_view("\n\t\x01\x1f\0", 5)),
            "{\"action\":\"auth\",\"api_key\":\"\\u000a\\u0009\\u0001\\u001f\\u0000\"}\n");
  // DEL, the slash and bytes of non-ASCII characters need no escape in JSON and pass through
  // unchanged.
  EXPECT_EQ(quic_auth_message("clé\x7f/"), "{\"action\":\"auth\",\"api_key\":\"clé\x7f/\"}\n");
  // The text before the key is 28 bytes long, so the key's content starts at offset 28.
  EXPECT_EQ(quic_auth_message("key").substr(0, 28), R"({"action":"auth","api_key":")");
}

}  // namespace
}  // namespace orvalen::core
