#include "feed/data_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "messages/message_json.h"
#include "feed/generator.h"
#include "feed/item_source.h"
#include "feed_process.h"
#include "support/scratch_dir.h"

namespace orvalen::feed {
namespace {

namespace fs = std::filesystem;
using testing_support::kSampleData;

constexpr const char* kAlertBody =
    R"({"recommendation":"TAKE","confidence_score":0.8,"reasoning":["r"],)"
    R"("evaluation_latency_us":900,"quality_tier":"A","symbol":"NVXA",)"
    R"("timestamp":"2025-03-14T13:05:09Z","alert_type":"hod_break","price":4.25,)"
    R"("volume":1500000,"volume_ratio":3.5,"session":"regular",)"
    R"("details":{"type":"hod_break","previous_hod":4.1,"percent_above_hod":3.66,"break_count":2}})";
constexpr const char* kRowEnvelope =
    R"({"type":"Alert","data":{"timestamp":"2025-03-14T13:05:10Z","symbol":"BRLT",)"
    R"("alert_type":"lod_break","alert_type_code":"L","alert_type_display":"LOD Break",)"
    R"("price":5.1,"move_amount":-0.1,"move_percent":-1.9,"volume":120000,)"
    R"("volume_display":"120K","volume_ratio":2.1,"tier":"C","tier_display":"C",)"
    R"("details":"Lvl: $5.20","recommendation":"PASS","confidence_score":0.4,"reasoning":[]}})";
constexpr const char* kNewsEnvelope =
    R"({"data":{"symbol":"NVXA","timestamp":"2025-03-14T13:05:00Z","has_breaking_news":true,)"
    R"("articles":[],"lookback_minutes":60,"keywords":["fda"]},"type":"NewsContext"})";

class DataSetTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string write(const std::string& text) {
    const std::string path = (dir_ / "data.jsonl").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  orvalen::testing_support::ScratchDir scratch_ =
      orvalen::testing_support::ScratchDir::for_test("feed-data");
  fs::path dir_ = scratch_.path();
};

TEST_F(DataSetTest, ReadsBodiesAndEnvelopesSkippingBlankLines) {
  const std::string path =
      write(std::string(kAlertBody) + "\n\n" + kRowEnvelope + "\r\n  \n" + kNewsEnvelope);
  auto items = load_data_set(path);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<EvaluatedAlert>((*items)[0]));
  EXPECT_EQ(symbol_of((*items)[0]), "NVXA");
  EXPECT_TRUE(is_alert((*items)[1]));
  EXPECT_EQ(symbol_of((*items)[1]), "BRLT");
  EXPECT_FALSE(is_alert((*items)[2]));
  EXPECT_EQ(symbol_of((*items)[2]), "NVXA");
}

struct BadLine {
  const char* description;
  std::string line;
  std::string reason;  // what follows "<file>:2: "
};

class BadLines : public DataSetTest, public testing::WithParamInterface<BadLine> {};

// The first bad line stops the load; the error names the file, the line and why.
TEST_P(BadLines, NameFileLineAndReason) {
  const std::string path =
      write(std::string(kAlertBody) + "\n" + GetParam().line + "\n" + "also bad, never reached\n");
  auto items = load_data_set(path);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().rfind(path + ":2: " + GetParam().reason, 0), 0u) << items.error();
}

std::string without(std::string text, const std::string& part) {
  return text.erase(text.find(part), part.size());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BadLines,
    testing::Values(BadLine{"NotJson", "{\"symbol\":", "not an evaluated alert: "},
                    BadLine{"MissingTier", without(kAlertBody, R"("quality_tier":"A",)"),
                            "not an evaluated alert: missing field `quality_tier`"},
                    BadLine{"UpperCaseSession",
                            [] {
                              std::string s = kAlertBody;
                              return s.replace(s.find("regular"), 7, "REGULAR");
                            }(),
                            "not an evaluated alert: unknown variant `REGULAR`"},
                    BadLine{"UnknownEnvelope", R"({"type":"Pong"})",
                            "not a server message: unknown variant `Pong`"},
                    BadLine{"RowWithoutReasoning", without(kRowEnvelope, R"(,"reasoning":[])"),
                            "not a server message: missing field `reasoning`"}),
    [](const auto& info) { return std::string(info.param.description); });

TEST_F(DataSetTest, FilesWithoutRecordsAreRefused) {
  for (const std::string text : {"", "\n \n\t\n"}) {
    const std::string path = write(text);
    auto items = load_data_set(path);
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error(), path + ": no records (the file is empty)");
  }
  auto missing = load_data_set(dir_ / "absent.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir_ / "absent.jsonl").string() + ": No such file or directory");
}

// What --write-data writes is what --data reads.
TEST_F(DataSetTest, GeneratedLinesLoadBack) {
  AlertGenerator generator(7, *parse_rfc3339("2025-03-14T13:30:00Z"));
  std::string text;
  std::vector<std::string> lines;
  for (int i = 0; i < 60; ++i) {
    lines.push_back(data_set_line(generator.next()));
    text += lines.back() + "\n";
  }
  auto items = load_data_set(write(text));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(data_set_line((*items)[i]), lines[i]);
}

// The bundled sample shows everything the display can: every kind and tier, news
// contexts with articles, alerts with and without news, float and company data.
TEST_F(DataSetTest, SampleDataSetCoversEveryKindAndTier) {
  auto items = load_data_set(kSampleData);
  ASSERT_TRUE(items) << items.error();
  std::set<std::size_t> kinds, tiers;
  std::size_t news_with_articles = 0, alerts_with_news = 0, alerts_without_float = 0;
  for (const auto& item : *items) {
    if (const auto* alert = std::get_if<EvaluatedAlert>(&item)) {
      kinds.insert(alert->enriched.alert.details.index());
      tiers.insert(static_cast<std::size_t>(alert->enriched.quality_tier));
      alerts_with_news += alert->enriched.has_breaking_news.value_or(false) ? 1 : 0;
      alerts_without_float += alert->enriched.float_shares ? 0 : 1;
    } else if (const auto* news =
                   std::get_if<core::NewsContext>(&std::get<core::ServerMessage>(item))) {
      news_with_articles += news->articles.empty() ? 0 : 1;
    }
  }
  EXPECT_EQ(kinds.size(), 8u);
  EXPECT_EQ(tiers.size(), 3u);
  EXPECT_GT(news_with_articles, 0u);
  EXPECT_GT(alerts_with_news, 0u);
  EXPECT_GT(alerts_without_float, 0u);
  EXPECT_GE(items->size(), 200u);
}

TEST(ItemSourceTest, LoopsAndFilters) {
  LineReader reader;
  std::vector<FeedItem> items;
  for (const char* line : {kAlertBody, kNewsEnvelope, kRowEnvelope}) {
    ASSERT_TRUE(reader.read(line, items.emplace_back()));
  }
  auto source =
      ItemSource::from_data(items, true, [](const FeedItem& item) { return is_alert(item); });
  EXPECT_EQ(source.left_out(), 1u);
  std::vector<std::pair<std::string, bool>> seen;
  for (int i = 0; i < 5; ++i) {
    auto next = source.next();
    ASSERT_TRUE(next);
    seen.emplace_back(std::string(symbol_of(next->item)), next->first_of_pass);
  }
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<std::string, bool>>{
          {"NVXA", false}, {"BRLT", false}, {"NVXA", true}, {"BRLT", false}, {"NVXA", true}}));

  auto once = ItemSource::from_data(items, false, [](const FeedItem&) { return true; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(once.next());
  EXPECT_FALSE(once.next());
}

}  // namespace
}  // namespace orvalen::feed
