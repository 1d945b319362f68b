/*
 * Tests reading a journal back: first the parsing of spans such as 30m, then the reading of
 * records received between two instants from daily files. The fixture builds lines with the append
 * functions, writes them into a scratch directory whose path becomes a dated pattern, and gathers
 * what read_history delivers and warns about. Test times are offsets from one UTC midnight with
 * the zone held at UTC, so the sign of a small offset tells which day's file it falls in.
 */
#include "journal/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "journal/journal_line.h"
#include "support/scratch_dir.h"
#include "support/time_zone.h"

namespace orvalen::journal {
namespace {

namespace fs = std::filesystem;

struct SpanCase {
  const char* name;
  const char* text;
  std::optional<std::int64_t> seconds;
};
// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of its raw bytes.
void PrintTo(const SpanCase& c, std::ostream* out) { *out << c.name; }

class Span : public testing::TestWithParam<SpanCase> {};

TEST_P(Span, Parses) {
  const auto& c = GetParam();
  auto parsed = parse_span(c.text);
  // Asks whether a value is present, not whether it is nonzero: Zero holds 0 and must still parse,
  // while nullopt marks text that must be refused.
  if (!c.seconds) {
    EXPECT_FALSE(parsed) << c.text;
  } else {
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->count(), *c.seconds);
  }
}

// The huge span is held at 100 * 366 * 86400 = 3162240000 seconds instead of overflowing or being
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Span,
    testing::Values(
        SpanCase{"Seconds", "45s", 45}, SpanCase{"Minutes", "30m", 1800},
        SpanCase{"Hours", "2h", 7200}, SpanCase{"Days", "1d", 86400}, SpanCase{"Zero", "0m", 0},
        SpanCase{"HugeIsHeldAtACentury", "99999999999999d", 100LL * 366 * 86400},
        SpanCase{"NoUnit", "30", std::nullopt}, SpanCase{"NoDigits", "m", std::nullopt},
        SpanCase{"Empty", "", std::nullopt}, SpanCase{"UpperCaseUnit", "30M", std::nullopt},
        SpanCase{"Negative", "-5m", std::nullopt}, SpanCase{"Fraction", "1.5h", std::nullopt},
        SpanCase{"TwoUnits", "1h30m", std::nullopt}, SpanCase{"Blank", " 5m", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The row's own time is 13:05:09, 47109 seconds after the midnight that at() counts from, so it
// differs from the received times used below.
core::AlertRow row(const std::string& symbol) {
  core::AlertRow r;
  r.symbol = symbol;
  r.timestamp = LocalTime{UtcTime{1741957509, 0}, 0};
  return r;
}

// 2025-03-14T00:00:00Z plus |seconds|.
UtcTime at(std::int64_t seconds) { return UtcTime{1741910400 + seconds, 0}; }

struct HistoryTest : testing::Test {
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // read starts; a second call for the same name appends.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(scratch / name, std::ios::app) << text;
  }
  std::string alert_line(const std::string& symbol, UtcTime received) {
    std::string line;
    append_alert_line(line, received, row(symbol));
    return line;
  }
  struct Read {
    std::vector<std::string> symbols;
    std::vector<std::string> warnings;
  };
  Read read(UtcTime since, UtcTime now) {
    Read r;
    r.warnings = read_history(pattern, since, now, [&r](HistoryRecord&& record) {
      if (auto* alert = std::get_if<core::AlertRow>(&record.item)) {
        r.symbols.push_back(alert->symbol);
      } else {
        // The prefix lets one list show both the order and the kind of the records.
        r.symbols.push_back("news:" + std::get<core::NewsContext>(record.item).symbol);
      }
    });
    return r;
  }

  testing_support::ScopedTimeZone zone{"UTC0"};
  testing_support::ScratchDir scratch = testing_support::ScratchDir::for_test("history");
  // Built from scratch, so it must stay declared after it.
  std::string pattern = (scratch / "j-%Y-%m-%d.jsonl").string();
};

TEST_F(HistoryTest, TheRangeSpansDailyFilesOldestFirstByReceivedTime) {
  // The range starts at 23:00 on the 13th: OLD at 22:00 is dropped although its file is read, and
  // EVE at 23:59 is kept.
  write("j-2025-03-13.jsonl", alert_line("OLD", at(-7200)) + alert_line("EVE", at(-60)));
  core::NewsContext news;
  news.symbol = "MID";
  std::string news_line;
  append_news_line(news_line, at(30), news);
  write("j-2025-03-14.jsonl", alert_line("MID", at(20)) + news_line + alert_line("NOW", at(90)));
  write("j-2025-03-12.jsonl", alert_line("GONE", at(-86400)));

  auto r = read(at(-3600), at(100));
  EXPECT_EQ(r.symbols, (std::vector<std::string>{"EVE", "MID", "news:MID", "NOW"}));
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(history_files(pattern, at(-3600), at(100)),
            (std::vector<std::string>{(scratch / "j-2025-03-13.jsonl").string(),
                                      (scratch / "j-2025-03-14.jsonl").string()}));
}

TEST_F(HistoryTest, EachRowKeepsItsOwnAlertTime) {
  write("j-2025-03-14.jsonl", alert_line("AAA", at(10)));
  std::vector<HistoryRecord> records;
  (void)read_history(pattern, at(0), at(20),
                     [&](HistoryRecord&& record) { records.push_back(std::move(record)); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].received, at(10));
  EXPECT_EQ(std::get<core::AlertRow>(records[0].item).timestamp.instant, (UtcTime{1741957509, 0}));
}

TEST_F(HistoryTest, ATornLastLineIsSkippedWithOneWarning) {
  const std::string torn = alert_line("TORN", at(11));
  write("j-2025-03-14.jsonl", alert_line("AAA", at(10)) + torn.substr(0, torn.size() / 2));
  auto r = read(at(0), at(20));
  EXPECT_EQ(r.symbols, (std::vector<std::string>{"AAA"}));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{(scratch / "j-2025-03-14.jsonl").string() +
                                                  ":2: torn last line skipped"}));
}

TEST_F(HistoryTest, ABadLineElsewhereIsNamedAndSkipped) {
  // The file has five lines: AAA, text that is not JSON, an object without a received time, a
  // blank line and BBB. The blank one gives no warning, hence two in all.
  write("j-2025-03-14.jsonl", alert_line("AAA", at(10)) + "not json\n" +
                                  R"({"type":"Alert","data":{}})" + "\n\n" +
                                  alert_line("BBB", at(12)));
  auto r = read(at(0), at(20));
  EXPECT_EQ(r.symbols, (std::vector<std::string>{"AAA", "BBB"}));
  const std::string file = (scratch / "j-2025-03-14.jsonl").string();
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].rfind(file + ":2: ", 0), 0u) << r.warnings[0];
  EXPECT_EQ(r.warnings[1], file + ":3: missing field `received` (skipped)");
}

TEST_F(HistoryTest, AFileThatIsALinkIsNotReadAndSaysSo) {
  write("elsewhere.jsonl", alert_line("AAA", at(10)));
  fs::create_symlink(scratch / "elsewhere.jsonl", scratch / "j-2025-03-14.jsonl");
  auto r = read(at(0), at(20));
  EXPECT_TRUE(r.symbols.empty());
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"journal " + (scratch / "j-2025-03-14.jsonl").string() +
                                      " not read (a symbolic link)"}));
}

}  // namespace
}  // namespace orvalen::journal
