#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "display/alert_display.h"
#include "display/ring_buffer.h"
#include "display_test_support.h"
#include "support/time_zone.h"

namespace orvalen::display {
namespace {

using namespace testing;

core::AlertRow row_of(std::string symbol, QualityTier tier) {
  auto r = sample_row(std::move(symbol));
  r.tier = tier;
  r.tier_display = std::string(to_string(tier));
  return r;
}

struct TierCase {
  const char* min_tier;
  QualityTier expected;
};

class MinTier : public ::testing::TestWithParam<TierCase> {};

TEST_P(MinTier, IsReadOnceUpperCased) {
  EXPECT_EQ(parse_min_tier(GetParam().min_tier), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MinTier,
    ::testing::Values(TierCase{"A", QualityTier::A}, TierCase{"a", QualityTier::A},
                      TierCase{"B", QualityTier::B}, TierCase{"b", QualityTier::B},
                      TierCase{"C", QualityTier::C}, TierCase{"X", QualityTier::C},
                      TierCase{"AB", QualityTier::C}, TierCase{" A", QualityTier::C},
                      TierCase{"", QualityTier::C}));

TEST(AddAlert, MinimumTierBKeepsAAndBAndDropsCSilently) {
  auto c = config(3, DisplayMode::Compact);
  c.min_tier = "b";
  c.audio_alerts = true;
  TestDisplay d(c);
  d->add_alert(row_of("CCC", QualityTier::C));
  EXPECT_EQ(d->size(), 0u);
  EXPECT_EQ(d.out->writes(), 0u) << "a dropped row rings nothing and draws nothing";
  d->add_alert(row_of("BBB", QualityTier::B));
  d->add_alert(row_of("AAA", QualityTier::A));
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d->row(0).symbol, "AAA");
  EXPECT_EQ(d->row(1).symbol, "BBB");
}

TEST(AddAlert, MinimumTierAKeepsOnlyA) {
  auto c = config(3, DisplayMode::Compact);
  c.min_tier = "a";
  TestDisplay d(c);
  d->add_alert(row_of("BBB", QualityTier::B));
  d->add_alert(row_of("AAA", QualityTier::A));
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ(d->row(0).symbol, "AAA");
}

TEST(AddAlert, BellRingsBeforeTheFrameForTierAOnly) {
  auto c = config(3, DisplayMode::Compact);
  c.audio_alerts = true;
  TestDisplay d(c);
  d->add_alert(row_of("AAA", QualityTier::A));
  std::string out = d.out->take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.substr(0, 1), "\a");
  EXPECT_EQ(out.find('\a', 1), std::string::npos);
  EXPECT_EQ(out.substr(1, 4), ESC + "[7A");
  EXPECT_EQ(d.out->flushes(), 2u) << "the bell is flushed on its own, then the frame";

  d->add_alert(row_of("BBB", QualityTier::B));
  EXPECT_EQ(d.out->take().find('\a'), std::string::npos);
}

TEST(AddAlert, NoBellWhenAudioIsOff) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->add_alert(row_of("AAA", QualityTier::A));
  EXPECT_EQ(d.out->text().find('\a'), std::string::npos);
}

TEST(AddAlert, MaxAlertsZeroKeepsNothingButRingsAndRedraws) {
  auto c = config(3, DisplayMode::Compact, 0);
  c.audio_alerts = true;
  TestDisplay d(c);
  d->add_alert(row_of("AAA", QualityTier::A));
  d->add_alert(row_of("AAB", QualityTier::A));
  EXPECT_EQ(d->size(), 0u);
  std::string out = d.out->text();
  EXPECT_EQ(out[0], '\a');
  auto frames = lines_of(out);
  // Two bells, two frames of 7 lines each, every footer counting no alerts.
  std::size_t footers = 0;
  for (const auto& line : frames) {
    if (line.find(" - 0 alerts (compact) - ") != std::string::npos) ++footers;
    EXPECT_EQ(line.find("AAA"), std::string::npos);
  }
  EXPECT_EQ(footers, 2u);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), 2);
}

TEST(AddAlert, MaxAlertsTwoKeepsTheTwoNewest) {
  TestDisplay d(config(3, DisplayMode::Compact, 2));
  d->add_alert(row_of("ONE", QualityTier::B));
  d->add_alert(row_of("TWO", QualityTier::B));
  d->add_alert(row_of("THREE", QualityTier::B));
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ(d->row(0).symbol, "THREE");
  EXPECT_EQ(d->row(1).symbol, "TWO");
  auto frame = lines_of(d.out->take());
  EXPECT_NE(frame.back().find(" - 2 alerts (compact) - "), std::string::npos);
}

TEST(AddAlert, TheSameAlertTwiceIsListedTwice) {
  TestDisplay d(config(3, DisplayMode::Compact));
  d->add_alert(sample_row());
  d->add_alert(sample_row());
  EXPECT_EQ(d->size(), 2u);
}

TEST(AddAlert, StoredRowsStayPutWhenTheListWrapsAround) {
  TestDisplay d(config(3, DisplayMode::Compact, 3));
  for (int i = 0; i < 7; ++i) d->add_alert(row_of("S" + std::to_string(i), QualityTier::A));
  const core::AlertRow* newest = &d->row(0);
  const core::AlertRow* middle = &d->row(1);
  d->add_alert(row_of("S7", QualityTier::A));
  EXPECT_EQ(&d->row(1), newest);
  EXPECT_EQ(&d->row(2), middle);
  EXPECT_EQ(d->row(0).symbol, "S7");
  EXPECT_EQ(d->row(1).symbol, "S6");
  EXPECT_EQ(d->row(2).symbol, "S5");
}

TEST(ApplyNews, SecondNewsReplacesAllButAnAbsentSentiment) {
  TestDisplay d(config(3, DisplayMode::Standard));
  d->add_alert(sample_row("XYZ"));
  d->add_alert(sample_row("OTHER"));
  d->add_alert(sample_row("XYZ"));
  std::vector<std::string> first_keywords = {"fda", "approval"};
  d->apply_news("XYZ", "First", "2025-03-14T13:05:09+00:00", first_keywords, 0.8f);
  std::vector<std::string> second_keywords = {"merger"};
  d->apply_news("XYZ", "Second", std::nullopt, second_keywords, std::nullopt);

  for (std::size_t i : {0u, 2u}) {
    const auto& row = d->row(i);
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.headline(), "Second");
    EXPECT_EQ(row.news_time(), std::nullopt) << "an absent news time clears the field";
    EXPECT_EQ(row.keywords(), second_keywords);
    EXPECT_EQ(row.news_sentiment, 0.8f);
  }
  EXPECT_FALSE(d->row(1).has_breaking_news);
  EXPECT_EQ(d->row(1).headline(), std::nullopt);
}

TEST(ApplyNews, SetsTheNewsTimeAndRedrawsOnce) {
  TestDisplay d(config(3, DisplayMode::Standard));
  d->add_alert(sample_row("XYZ"));
  d.out->take();
  std::size_t writes = d.out->writes();
  std::vector<std::string> keywords = {"fda"};
  d->apply_news("XYZ", "Approved", "2025-03-14T13:05:09+00:00", keywords, -0.9f);
  EXPECT_EQ(d->row(0).news_time(), "2025-03-14T13:05:09+00:00");
  EXPECT_EQ(d.out->writes(), writes + 1);
  auto frame = lines_of(d.out->text());
  EXPECT_NE(frame[4].find(RED + ">> Approved"), std::string::npos);
}

TEST(ApplyNews, SymbolMatchIsExactAndNoMatchDrawsNothing) {
  TestDisplay d(config(3, DisplayMode::Standard));
  d->add_alert(sample_row("ABC"));
  std::size_t writes = d.out->writes();
  std::vector<std::string> keywords = {"fda"};
  d->apply_news("abc", "Lower case", std::nullopt, keywords, 0.9f);
  d->apply_news("AB", "Prefix", std::nullopt, keywords, 0.9f);
  EXPECT_FALSE(d->row(0).has_breaking_news);
  EXPECT_EQ(d.out->writes(), writes);
}

TEST(ApplyNews, LaterRowsOfTheSymbolKeepTheirOwnNews) {
  TestDisplay d(config(3, DisplayMode::Standard));
  d->add_alert(sample_row("XYZ"));
  std::vector<std::string> keywords = {"fda"};
  d->apply_news("XYZ", "Approved", std::nullopt, keywords, 0.9f);
  d->add_alert(sample_row("XYZ"));
  EXPECT_FALSE(d->row(0).has_breaking_news);
  EXPECT_TRUE(d->row(1).has_breaking_news);
}

// News past what a row keeps: the row keeps a bounded copy and draws exactly what the
// whole news, held as the row's own, draws.
struct BigNewsCase {
  const char* description;
  std::string headline;
  std::vector<std::string> keywords;
  std::size_t kept_headline_bytes;
  std::size_t kept_keywords;
};

class BigNews : public ::testing::TestWithParam<BigNewsCase> {};

TEST_P(BigNews, IsKeptBoundedAndDrawnAsAWhole) {
  const BigNewsCase& c = GetParam();
  TestDisplay applied(config(1, DisplayMode::Standard));
  applied->add_alert(sample_row("XYZ"));
  applied->apply_news("XYZ", c.headline, std::nullopt, c.keywords, 0.9f);

  TestDisplay own(config(1, DisplayMode::Standard));
  auto row = sample_row("XYZ");
  row.has_breaking_news = true;
  row.news_headline = c.headline;
  row.breaking_news_keywords = c.keywords;
  row.news_sentiment = 0.9f;
  own->add_alert(std::move(row));

  const core::AlertRow& kept = applied->row(0);
  ASSERT_TRUE(kept.headline());
  EXPECT_EQ(kept.headline()->size(), c.kept_headline_bytes);
  EXPECT_TRUE(c.headline.starts_with(*kept.headline()));
  ASSERT_EQ(kept.keywords().size(), c.kept_keywords);
  for (std::size_t i = 0; i < c.kept_keywords; ++i) {
    EXPECT_LE(kept.keywords()[i].size(), kMaxKeywordBytes);
    EXPECT_TRUE(c.keywords[i].starts_with(kept.keywords()[i]));
  }
  applied.out->take();
  own.out->take();
  applied->render();
  own->render();
  EXPECT_EQ(applied.out->text(), own.out->text());
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, BigNews,
    ::testing::Values(
        BigNewsCase{"Ordinary", "FDA approves device", {"fda", "approval"}, 19, 2},
        BigNewsCase{
            "HeadlineAtTheBound", std::string(kMaxHeadlineBytes, 'h'), {}, kMaxHeadlineBytes, 0},
        BigNewsCase{"HeadlineOneBytePast",
                    std::string(kMaxHeadlineBytes + 1, 'h'),
                    {},
                    kMaxHeadlineBytes,
                    0},
        // 4096 bytes would split the 1366th three-byte character: it goes whole.
        BigNewsCase{"HeadlineCutBetweenCharacters", times("\xE2\x82\xAC", 2000), {}, 4095, 0},
        BigNewsCase{"ManyKeywords", "h", std::vector<std::string>(10000, "kw"), 1, kMaxKeywords},
        BigNewsCase{"ManyEmptyKeywords", "h", std::vector<std::string>(40, ""), 1, kMaxKeywords},
        BigNewsCase{"LongKeyword", "h", {std::string(600000, 'k'), "fda"}, 1, 2},
        BigNewsCase{"LongKeywordCutBetweenCharacters", "h", {times("\xC3\xA9", 100)}, 1, 1}),
    [](const auto& info) { return std::string(info.param.description); });

TEST(Create, ReportsMaxAlertsThatCannotBeReserved) {
  auto c = config(3, DisplayMode::Standard, std::numeric_limits<std::size_t>::max());
  auto created = AlertDisplay::create(c, std::make_unique<StringOutput>(), fixed_now);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().find("max_alerts"), std::string::npos) << created.error();
}

TEST(Create, ReportsABoxTooTallToDraw) {
  for (std::size_t lines : {std::numeric_limits<std::size_t>::max(), std::size_t{1} << 40}) {
    auto c = config(lines, DisplayMode::Standard);
    auto created = AlertDisplay::create(c, std::make_unique<StringOutput>(), fixed_now);
    ASSERT_FALSE(created) << lines;
    EXPECT_NE(created.error().find("display_lines"), std::string::npos) << created.error();
  }
}

TEST(Create, TakesTheSettings) {
  DisplayConfig c;
  c.max_alerts = 50;
  c.min_tier = "b";
  c.display_lines = 5;
  c.display_mode = DisplayMode::Standard;
  auto created = AlertDisplay::create(c, std::make_unique<StringOutput>(), fixed_now);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->max_alerts(), 50u);
  EXPECT_EQ(created->min_tier(), QualityTier::B);
  EXPECT_EQ(created->box_height(), 14u);
  EXPECT_TRUE(created->audio_alerts());
}

TEST(SystemClock, GivesTheZoneOffset) {
  testing_support::ScopedTimeZone zone("UTC-3");
  EXPECT_EQ(system_local_now().utc_offset_seconds, 3 * 3600);
}

// Counts live instances, to see that the ring destroys what it drops.
struct Tracked {
  static inline int live = 0;
  int value;
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(Tracked&& o) noexcept : value(o.value) { ++live; }
  ~Tracked() { --live; }
};

TEST(RingBuffer, KeepsNewestFirstAndDestroysWhatItDrops) {
  {
    RingBuffer<Tracked> ring(3);
    for (int i = 0; i < 10; ++i) {
      Tracked t(i);
      ring.push_front(std::move(t));
    }
    EXPECT_EQ(Tracked::live, 3);
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0].value, 9);
    EXPECT_EQ(ring[1].value, 8);
    EXPECT_EQ(ring[2].value, 7);
    ring.pop_back();
    EXPECT_EQ(ring.size(), 2u);
    EXPECT_EQ(Tracked::live, 2);
    RingBuffer<Tracked> moved(std::move(ring));
    EXPECT_EQ(moved[1].value, 8);
  }
  EXPECT_EQ(Tracked::live, 0);
  {
    RingBuffer<Tracked> none(0);
    Tracked t(1);
    none.push_front(std::move(t));
    EXPECT_EQ(none.size(), 0u);
  }
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace orvalen::display
