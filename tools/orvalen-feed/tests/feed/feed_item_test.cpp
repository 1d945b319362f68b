#include "feed/feed_item.h"

#include <gtest/gtest.h>

namespace orvalen::feed {
namespace {

UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Sent "now", an alert keeps its inner timeline: the first break stays three minutes
// before it, so the display's break velocity is unchanged; a bar still starts on a
// minute; a reverse split is a date of its own and does not move.
TEST(FeedItemTest, RestampMovesTheAlertsTimelineAsAWhole) {
  EvaluatedAlert alert;
  alert.enriched.alert.timestamp = at("2025-03-14T13:05:09.250Z");
  alert.enriched.alert.details =
      HodBreak{4.1, 2.5, 6, at("2025-03-14T13:05:00Z"), at("2025-03-14T13:02:09.250Z"), 2.0};
  alert.enriched.latest_news_ts = at("2025-03-14T12:50:00Z");
  alert.enriched.reverse_split_date = at("2025-01-02T00:00:00Z");
  FeedItem item = alert;

  restamp(item, at("2026-01-05T09:31:40.500Z"));
  const auto& moved = std::get<EvaluatedAlert>(item);
  const auto& details = std::get<HodBreak>(moved.enriched.alert.details);
  EXPECT_EQ(moved.enriched.alert.timestamp, at("2026-01-05T09:31:40.500Z"));
  EXPECT_EQ(details.first_break_ts, at("2026-01-05T09:28:40.500Z"));
  EXPECT_EQ(details.bar_timestamp, at("2026-01-05T09:31:00Z"));
  EXPECT_EQ(moved.enriched.latest_news_ts, at("2026-01-05T09:16:31.250Z"));
  EXPECT_EQ(moved.enriched.reverse_split_date, at("2025-01-02T00:00:00Z"));
}

TEST(FeedItemTest, RestampAndRetagOfServerMessages) {
  core::NewsContext news;
  news.symbol = "NVXA";
  news.timestamp = at("2025-03-14T13:05:00Z");
  news.articles.push_back({"wire", "1", "h", at("2025-03-14T13:00:00Z"), {}});
  FeedItem item = core::ServerMessage(news);
  restamp(item, at("2025-03-15T10:00:00Z"));
  retag(item, "Z00001");
  const auto& moved = std::get<core::NewsContext>(std::get<core::ServerMessage>(item));
  EXPECT_EQ(moved.timestamp, at("2025-03-15T10:00:00Z"));
  EXPECT_EQ(moved.articles[0].article_time, at("2025-03-15T09:55:00Z"));
  EXPECT_EQ(moved.symbol, "NVXA");  // news is never retagged

  core::AlertRow row;
  row.symbol = "BRLT";
  row.timestamp = to_local(at("2025-03-14T13:05:09Z"));
  FeedItem alert = core::ServerMessage(core::AlertRowWrapper{row});
  restamp(alert, at("2025-03-15T10:00:00Z"));
  retag(alert, "Z00002");
  EXPECT_EQ(symbol_of(alert), "Z00002");
  EXPECT_EQ(record_time(alert), at("2025-03-15T10:00:00Z"));

  FeedItem ping = core::ServerMessage(core::PingMessage{});
  EXPECT_FALSE(record_time(ping));
  EXPECT_FALSE(is_alert(ping));
}

}  // namespace
}  // namespace orvalen::feed
