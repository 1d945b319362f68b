// What the feed writes must read back, field for field, through the terminal's own
// readers: rows and envelopes (WebSocket, QUIC) and evaluated alert bodies (broker).
#include "messages/message_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "feed/generator.h"
#include "messages/json_writer.h"
#include "support/time_zone.h"

namespace orvalen::feed {
namespace {

using core::alert_row_json;
using core::AlertRow;
using core::AlertRowWrapper;
using core::evaluated_alert_json;
using core::JsonWriter;
using core::NewsContext;
using core::server_message_json;
using core::ServerMessage;

// A zone with an offset, so local times are written with one.
class AlertJsonTest : public testing::Test {
 private:
  orvalen::testing_support::ScopedTimeZone zone_{orvalen::testing_support::kNewYorkZone};
};

UtcTime at(const char* text) { return *parse_rfc3339(text); }

void expect_same_row(const AlertRow& a, const AlertRow& b) {
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.bar_timestamp, b.bar_timestamp);
  EXPECT_EQ(a.symbol, b.symbol);
  EXPECT_EQ(a.alert_type, b.alert_type);
  EXPECT_EQ(a.alert_type_code, b.alert_type_code);
  EXPECT_EQ(a.alert_type_display, b.alert_type_display);
  EXPECT_EQ(a.price, b.price);
  EXPECT_EQ(a.move_amount, b.move_amount);
  EXPECT_EQ(a.move_percent, b.move_percent);
  EXPECT_EQ(a.volume, b.volume);
  EXPECT_EQ(a.volume_display, b.volume_display);
  EXPECT_EQ(a.volume_ratio, b.volume_ratio);
  EXPECT_EQ(a.tier, b.tier);
  EXPECT_EQ(a.tier_display, b.tier_display);
  EXPECT_EQ(a.details, b.details);
  EXPECT_EQ(a.country, b.country);
  EXPECT_EQ(a.float_display, b.float_display);
  EXPECT_EQ(a.float_shares, b.float_shares);
  EXPECT_EQ(a.short_percent, b.short_percent);
  EXPECT_EQ(a.reverse_split_date, b.reverse_split_date);
  EXPECT_EQ(a.market_cap_display, b.market_cap_display);
  EXPECT_EQ(a.company_name, b.company_name);
  EXPECT_EQ(a.sector, b.sector);
  EXPECT_EQ(a.industry, b.industry);
  EXPECT_EQ(a.data_source, b.data_source);
  EXPECT_EQ(a.recommendation, b.recommendation);
  EXPECT_EQ(a.confidence_score, b.confidence_score);
  EXPECT_EQ(a.historical_win_rate, b.historical_win_rate);
  EXPECT_EQ(a.sample_size, b.sample_size);
  EXPECT_EQ(a.reasoning, b.reasoning);
  EXPECT_EQ(a.reversal_signals, b.reversal_signals);
  EXPECT_EQ(a.breaking_news_keywords, b.breaking_news_keywords);
  EXPECT_EQ(a.has_breaking_news, b.has_breaking_news);
  EXPECT_EQ(a.news_sentiment, b.news_sentiment);
  EXPECT_EQ(a.latest_news_ts, b.latest_news_ts);
  EXPECT_EQ(a.news_headline, b.news_headline);
  EXPECT_EQ(a.subscription_type, b.subscription_type);
  EXPECT_EQ(a.break_count, b.break_count);
  EXPECT_EQ(a.acceleration_ratio, b.acceleration_ratio);
  EXPECT_EQ(a.break_velocity, b.break_velocity);
  EXPECT_EQ(a.move_from_close, b.move_from_close);
}

// Every field set, texts that need escaping, numbers with no short decimal form.
AlertRow full_row() {
  AlertRow r;
  r.timestamp = to_local(at("2025-07-14T13:05:09.123456789Z"));
  r.bar_timestamp = to_local(at("2025-07-14T13:05:00Z"));
  r.symbol = "NV\"XA";
  r.alert_type = AlertType::MicroSqueeze;
  r.alert_type_code = U'μ';
  r.alert_type_display = "Micro Squeeze";
  r.price = 0.1 + 0.2;
  r.move_amount = -0.0125;
  r.move_percent = 1e-7;
  r.volume = 9'223'372'036'854'775'807;
  r.volume_display = "9223372.0M";
  r.volume_ratio = 3.3333333333333335;
  r.tier = QualityTier::B;
  r.tier_display = "B";
  r.details = "apex 3b, 1.2% spread\\n";
  r.country = "Côte d'Ivoire";
  r.float_display = "15.2M(12%)";
  r.float_shares = 15'200'000;
  r.short_percent = 12.5;
  r.reverse_split_date = at("2024-11-02T00:00:00Z");
  r.market_cap_display = "$1.2B";
  r.company_name = "Tab\there & \"Quotes\"";
  r.sector = "Healthcare";
  r.industry = "Line\nbreak\x01";
  r.data_source = "tapeline";
  r.recommendation = TradeRecommendation::Caution;
  r.confidence_score = 0.82;
  r.historical_win_rate = 0.61;
  r.sample_size = -2'147'483'647 - 1;
  r.reasoning = {"Volume 3.5x", ""};
  r.reversal_signals = {"rsi_divergence"};
  r.breaking_news_keywords = {"fda", "approval"};
  r.has_breaking_news = true;
  r.news_sentiment = 0.1f;
  r.latest_news_ts = "2025-07-14T12:00:00+00:00";
  r.news_headline = "Headline";
  r.subscription_type = "premium";
  r.break_count = 4'294'967'295u;
  r.acceleration_ratio = 2.5;
  r.break_velocity = 1.0 / 3.0;
  r.move_from_close = -4.75;
  return r;
}

TEST_F(AlertJsonTest, RowsReadBackFieldForField) {
  AlertRow bare;
  bare.timestamp = to_local(at("2025-01-10T15:00:00Z"));
  bare.symbol = "ABC";
  bare.alert_type_display = "HOD Break";
  bare.volume_display = "0";
  bare.tier_display = "C";
  bare.details = "Lvl: $1.00";
  core::ServerMessageDecoder decoder;
  for (const AlertRow& row : {full_row(), bare}) {
    auto read = decoder.decode(R"({"type":"Alert","data":)" + alert_row_json(row) + "}");
    ASSERT_TRUE(read) << read.error();
    expect_same_row(row, std::get<AlertRowWrapper>(*read).row);
  }
}

TEST_F(AlertJsonTest, LocalTimesCarryTheZoneOffset) {
  const std::string text = alert_row_json(full_row());
  EXPECT_NE(text.find(R"("timestamp":"2025-07-14T09:05:09.123456789-04:00")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("bar_timestamp":"2025-07-14T09:05:00-04:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("reverse_split_date":"2024-11-02T00:00:00+00:00")"), std::string::npos);
}

TEST_F(AlertJsonTest, EnvelopesDecodeToTheSameMessage) {
  NewsContext news;
  news.symbol = "BRLT";
  news.timestamp = at("2025-03-14T13:05:00Z");
  news.has_breaking_news = true;
  news.articles.push_back(
      {"wire", "a-1", "Wins \"big\" contract", at("2025-03-14T13:00:00.5Z"), {"contract"}});
  news.lookback_minutes = 4'294'967'295u;
  news.keywords = {"contract", "award"};
  news.news_sentiment = 0.64f;

  core::ServerMessageDecoder decoder;
  auto alert = decoder.decode(server_message_json(AlertRowWrapper{full_row()}));
  ASSERT_TRUE(alert) << alert.error();
  expect_same_row(full_row(), std::get<AlertRowWrapper>(*alert).row);

  auto decoded = decoder.decode(server_message_json(news));
  ASSERT_TRUE(decoded) << decoded.error();
  const auto& back = std::get<NewsContext>(*decoded);
  EXPECT_EQ(back.symbol, news.symbol);
  EXPECT_EQ(back.timestamp, news.timestamp);
  EXPECT_EQ(back.has_breaking_news, true);
  ASSERT_EQ(back.articles.size(), 1u);
  EXPECT_EQ(back.articles[0].headline, news.articles[0].headline);
  EXPECT_EQ(back.articles[0].article_time, news.articles[0].article_time);
  EXPECT_EQ(back.articles[0].matched_keywords, news.articles[0].matched_keywords);
  EXPECT_EQ(back.lookback_minutes, news.lookback_minutes);
  EXPECT_EQ(back.keywords, news.keywords);
  EXPECT_EQ(back.news_sentiment, news.news_sentiment);

  news.news_sentiment.reset();
  auto without = decoder.decode(server_message_json(news));
  ASSERT_TRUE(without) << without.error();
  EXPECT_FALSE(std::get<NewsContext>(*without).news_sentiment);

  auto status = decoder.decode(server_message_json(core::StatusMessage{false}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(std::get<core::StatusMessage>(*status).connected);
  auto ping = decoder.decode(server_message_json(core::PingMessage{}));
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_TRUE(std::holds_alternative<core::PingMessage>(*ping));
}

// Generated alerts cover every kind with their optional fields both set and unset.
// A body must read back to the same record: the same text when written again, and the
// same display row.
TEST_F(AlertJsonTest, EvaluatedAlertsReadBackToTheSameRecord) {
  AlertGenerator generator(42, at("2025-03-14T13:30:00Z"));
  EvaluatedAlertReader reader;
  std::array<int, 8> kinds{};
  for (int i = 0; i < 200; ++i) {
    FeedItem item = generator.next();
    const auto* alert = std::get_if<EvaluatedAlert>(&item);
    if (alert == nullptr) continue;
    ++kinds[alert->enriched.alert.details.index()];
    const std::string body = evaluated_alert_json(*alert);
    auto read = reader.read(body);
    ASSERT_TRUE(read) << read.error() << "\n" << body;
    EXPECT_EQ(evaluated_alert_json(*read), body);
    expect_same_row(AlertRow::from_evaluated(*alert), AlertRow::from_evaluated(*read));
  }
  for (int count : kinds) EXPECT_GT(count, 0);
}

TEST_F(AlertJsonTest, AbsentOptionalsAreNullAndReadAsAbsent) {
  EvaluatedAlert alert;
  alert.reasoning = {"only the required keys"};
  alert.enriched.alert.symbol = "ABC";
  alert.enriched.alert.timestamp = at("2025-03-14T13:05:09Z");
  alert.enriched.alert.details = LodBreak{1.5, 2.0, 3, std::nullopt, std::nullopt};
  const std::string body = evaluated_alert_json(alert);
  EXPECT_NE(body.find(R"("float_shares":null)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("details":{"type":"lod_break","previous_lod":1.5)"), std::string::npos)
      << body;
  EvaluatedAlertReader reader;
  auto read = reader.read(body);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->enriched.float_shares);
  EXPECT_FALSE(read->enriched.has_breaking_news);
  EXPECT_FALSE(std::get<LodBreak>(read->enriched.alert.details).first_break_ts);
}

TEST(JsonWriterTest, WritesCompactJson) {
  JsonWriter w;
  w.begin_object();
  w.field("a", std::vector<std::string>{"x", "y\"\\\x1f"});
  w.key("b");
  w.begin_array();
  w.value(std::int64_t{-1});
  w.null();
  w.value(true);
  w.end_array();
  w.field("c", std::numeric_limits<double>::quiet_NaN());
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":["x","y\"\\\u001f"],"b":[-1,null,true],"c":null})");
}

}  // namespace
}  // namespace orvalen::feed
