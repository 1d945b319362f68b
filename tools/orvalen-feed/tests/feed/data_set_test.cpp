#include "feed/data_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "feed/generator.h"
#include "feed/item_source.h"
#include "feed_process.h"
#include "messages/message_json.h"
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

// A line with "received" first, as the terminal's journal writes it.
std::string with_received(const std::string& received_json, const char* line) {
  return "{\"received\":" + received_json + "," + std::string(line).substr(1);
}

UtcTime at(const char* text) { return *parse_rfc3339(text); }

struct ReceivedCase {
  const char* description;
  std::string line;
  std::optional<UtcTime> received;  // when the line reads
  std::string reason;               // when it does not: what "<file>:2: " begins
};

class ReceivedTimes : public DataSetTest, public testing::WithParamInterface<ReceivedCase> {};

// The received time is read on either form of line; a bad one stops the load like any bad
// line, and the record beside it is still what the line says.
TEST_P(ReceivedTimes, AreReadOrNamedWithTheirLine) {
  const ReceivedCase& c = GetParam();
  const std::string path = write(std::string(kAlertBody) + "\n" + c.line + "\n");
  auto records = load_records(path);
  if (!c.reason.empty()) {
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().rfind(path + ":2: " + c.reason, 0), 0u) << records.error();
    return;
  }
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->records.size(), 2u);
  EXPECT_EQ(records->records[0].received, std::nullopt);
  EXPECT_EQ(records->records[1].received, c.received);
  auto items = load_data_set(path);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(data_set_line((*items)[1]), data_set_line(records->records[1].item));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReceivedTimes,
    testing::Values(
        // Read
        ReceivedCase{"OnAnAlertRowToTheMicrosecond",
                     with_received(R"("2027-01-03T14:30:00.123456Z")", kRowEnvelope),
                     UtcTime{at("2027-01-03T14:30:00Z").seconds, 123'456'000}, ""},
        ReceivedCase{"OnANewsContextWithAnOffset",
                     with_received(R"("2027-01-03T15:30:00.5+01:00")", kNewsEnvelope),
                     UtcTime{at("2027-01-03T14:30:00Z").seconds, 500'000'000}, ""},
        ReceivedCase{"OnAnEvaluatedAlertBody",
                     with_received(R"("2027-01-03T14:30:00Z")", kAlertBody),
                     at("2027-01-03T14:30:00Z"), ""},
        ReceivedCase{"AfterTheData",
                     std::string(kRowEnvelope)
                         .insert(std::string(kRowEnvelope).size() - 1,
                                 R"(,"received":"2027-01-03T14:30:01Z")"),
                     at("2027-01-03T14:30:01Z"), ""},
        ReceivedCase{"MissingIsNone", kRowEnvelope, std::nullopt, ""},
        ReceivedCase{"NullIsNone", with_received("null", kRowEnvelope), std::nullopt, ""},
        // Refused
        ReceivedCase{"NotATime", with_received(R"("yesterday")", kRowEnvelope), std::nullopt,
                     "invalid received time \"yesterday\": expected an RFC 3339 time such as "
                     "2027-01-03T14:30:00.123456Z"},
        ReceivedCase{"WithoutAnOffset",
                     with_received(R"("2027-01-03T14:30:00.123456")", kNewsEnvelope), std::nullopt,
                     "invalid received time \"2027-01-03T14:30:00.123456\": expected an RFC 3339 "
                     "time such as 2027-01-03T14:30:00.123456Z"},
        ReceivedCase{"Empty", with_received(R"("")", kAlertBody), std::nullopt,
                     "invalid received time \"\": expected an RFC 3339 time such as "
                     "2027-01-03T14:30:00.123456Z"},
        ReceivedCase{"ANumber", with_received("1798986600", kRowEnvelope), std::nullopt,
                     "invalid received time: expected an RFC 3339 string such as "
                     "2027-01-03T14:30:00.123456Z, got a number"},
        ReceivedCase{"Twice",
                     with_received(R"("2027-01-03T14:30:00Z","received":"2027-01-03T14:30:01Z")",
                                   kRowEnvelope),
                     std::nullopt, "duplicate field `received`"},
        ReceivedCase{"BesideABadRecord",
                     with_received(R"("2027-01-03T14:30:00Z")",
                                   without(kRowEnvelope, R"(,"reasoning":[])").c_str()),
                     std::nullopt, "not a server message: missing field `reasoning`"}),
    [](const auto& info) { return std::string(info.param.description); });

// What --write-data writes from a journal is the journal's own line format, and reads back.
TEST_F(DataSetTest, ReceivedTimesWriteAsTheJournalDoesAndLoadBack) {
  const DataRecord record{*[] {
                            LineReader reader;
                            FeedItem item;
                            EXPECT_TRUE(reader.read(kRowEnvelope, item));
                            return std::optional<FeedItem>(std::move(item));
                          }(),
                          UtcTime{at("2027-01-03T14:30:00Z").seconds, 123'456'789}};
  const std::string line = data_set_line(record);
  EXPECT_EQ(line.rfind(R"({"received":"2027-01-03T14:30:00.123456Z","type":"Alert","data":{)", 0),
            0u)
      << line;
  EXPECT_EQ(received_text(at("2027-01-03T14:30:00Z")), "2027-01-03T14:30:00.000000Z");
  auto records = load_records(write(line + "\n" + data_set_line(DataRecord{record.item, {}})));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->records.size(), 2u);
  EXPECT_EQ(records->records[0].received,
            (UtcTime{at("2027-01-03T14:30:00Z").seconds, 123'456'000}));
  EXPECT_EQ(data_set_line(records->records[0].item), data_set_line(record.item));
  EXPECT_EQ(records->records[1].received, std::nullopt);
}

struct LastLineCase {
  const char* description;
  std::string text;
  std::size_t records = 0;               // when the file loads
  std::optional<std::size_t> torn_line;  // when it loads
  std::string error;                     // when it does not: what "<file>:" begins
};

class LastLines : public DataSetTest, public testing::WithParamInterface<LastLineCase> {};

// A journal cut short by a crash still replays; anything else bad is refused as ever.
TEST_P(LastLines, AreLeftOutOnlyWhenAJournalWasCutShort) {
  const std::string path = write(GetParam().text);
  auto set = load_records(path);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().rfind(path + ":" + GetParam().error, 0), 0u) << set.error();
    return;
  }
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->records.size(), GetParam().records);
  EXPECT_EQ(set->torn_line, GetParam().torn_line);
}

const std::string kJournal = with_received(R"("2027-01-03T14:30:00Z")", kRowEnvelope) + "\n\n" +
                             with_received(R"("2027-01-03T14:30:01Z")", kNewsEnvelope) + "\n";
const std::string kCut = R"({"received":"2027-01-03T14:30:02Z","type":"Alert","data":{"timest)";

INSTANTIATE_TEST_SUITE_P(
    Files, LastLines,
    testing::Values(
        LastLineCase{"JournalCutMidLine", kJournal + kCut, 2, 4, ""},
        LastLineCase{"JournalCutBeforeTheNewline",
                     kJournal + with_received(R"("2027-01-03T14:30:02Z")", kRowEnvelope), 3,
                     std::nullopt, ""},
        LastLineCase{"JournalBadLineWithItsNewline", kJournal + kCut + "\n", 0, std::nullopt,
                     "4: not an evaluated alert: "},
        LastLineCase{"JournalCutLineBeforeTheEnd", kJournal + kCut + "\n" + kJournal, 0,
                     std::nullopt, "4: not an evaluated alert: "},
        LastLineCase{"DataSetWithoutReceivedTimesCutShort",
                     std::string(kAlertBody) + "\n" + std::string(kAlertBody).substr(0, 40), 0,
                     std::nullopt, "2: not an evaluated alert: "},
        LastLineCase{"NothingButACutLine", kCut, 0, std::nullopt, "1: not an evaluated alert: "}),
    [](const auto& info) { return std::string(info.param.description); });

struct PaceCase {
  const char* description;
  // Each line: its record time and its received time, seconds after an origin.
  std::vector<std::pair<int, std::optional<int>>> lines;
  std::vector<std::optional<int>> expected;  // the pace times, seconds after the origin
  bool alerts_only = false;                  // the news line (the second) is left out
};

class PaceTimes : public testing::TestWithParam<PaceCase> {};

// One clock per data set: received times when any line has one, else the records' own.
TEST_P(PaceTimes, FollowOneClockPerDataSet) {
  const UtcTime origin = at("2027-01-03T14:30:00Z");
  auto plus = [&](int s) { return UtcTime{origin.seconds + s, 0}; };
  std::vector<DataRecord> records;
  for (std::size_t i = 0; i < GetParam().lines.size(); ++i) {
    const auto& [record_s, received_s] = GetParam().lines[i];
    LineReader reader;
    DataRecord& record = records.emplace_back();
    ASSERT_TRUE(reader.read(i == 1 ? kNewsEnvelope : kRowEnvelope, record.item));
    restamp(record.item, plus(record_s));
    if (received_s) record.received = plus(*received_s);
  }
  const bool alerts_only = GetParam().alerts_only;
  auto source = ItemSource::from_data(
      std::move(records), false,
      [alerts_only](const FeedItem& item) { return !alerts_only || is_alert(item); });
  std::vector<std::optional<int>> got;
  while (auto next = source.next()) {
    if (next->pace_time) {
      got.emplace_back(static_cast<int>(next->pace_time->seconds - origin.seconds));
    } else {
      got.emplace_back(std::nullopt);
    }
  }
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaceTimes,
    testing::Values(
        PaceCase{"NoReceivedTimesKeepTheRecordTimes", {{0, {}}, {5, {}}, {9, {}}}, {0, 5, 9}},
        PaceCase{"AJournalFollowsItsReceivedTimes", {{0, 1}, {0, 3}, {0, 2}}, {1, 3, 2}},
        PaceCase{"AMixedFileNeverMixesTheClocks", {{0, 1}, {50, {}}, {60, 4}}, {1, {}, 4}},
        PaceCase{"ALeftOutLineStillSetsTheClock", {{0, {}}, {50, 7}, {60, {}}}, {{}, {}}, true}),
    [](const auto& info) { return std::string(info.param.description); });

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
