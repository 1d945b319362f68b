/*
 * Measures drawing alerts and decoding key presses without a real terminal. Made-up rows go into
 * an AlertDisplay whose output discards each frame, so the figures cover building the frame and
 * not terminal speed. One benchmark redraws a box that is already filled, another adds rows to a
 * full list, and the last feeds a fixed byte string to the key decoder. Rows depend only on their
 * index, so every run draws the same content.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "display/alert_display.h"
#include "display/display_config.h"
#include "display/key_decoder.h"
#include "messages/alert_row.h"

namespace {

using namespace orvalen;

// Takes the frame and drops it, like a fast terminal.
class NullOutput final : public display::Output {
 public:
  // Reports success each time, and marks the frame as used so that building it cannot be optimised
  // away.
  bool write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return true;
  }
};

// The second value is the offset from UTC in seconds: -14400 is four hours behind.
LocalTime at(std::int64_t seconds) { return {{seconds, 0}, -14400}; }

core::AlertRow realistic_row(int i) {
  static const char* const kSymbols[] = {"AAPL", "TSLA", "NVDA", "AMD", "SOFI", "PLTR", "GME"};
  core::AlertRow r;
  r.timestamp = at(1741959015 + i);
  r.bar_timestamp = at(1741959000 + i);
  r.symbol = kSymbols[i % 7];
  r.alert_type = static_cast<AlertType>(i % 8);
  // Indexes the eight letters in step with the type above: i = 9 gives type 1 and 'L'.
  r.alert_type_code = U"HLVTBSMO"[i % 8];
  r.alert_type_display = "HOD Break";
  r.price = 12.3456 + i;
  r.move_percent = (i % 2 ? -1 : 1) * 3.217;
  r.volume = 1'234'567 + i;
  r.volume_display = "1.2M";
  r.volume_ratio = 4.56 * (i % 5);
  r.tier = static_cast<QualityTier>(i % 3);
  r.tier_display = std::string(to_string(r.tier));
  r.details = "Lvl: $12.00";
  r.country = "US";
  r.float_display = "15.2M(12%)";
  if (i % 4 == 0) r.reverse_split_date = UtcTime{1730851199, 0};
  r.company_name = "Some Reasonably Long Company Name Incorporated";
  r.sector = "Technology";
  r.industry = "Semiconductors & Semiconductor Equipment";
  r.data_source = "polygon";
  if (i % 3 == 0) {
    r.has_breaking_news = true;
    r.breaking_news_keywords = {"acquisition", "merger"};
    r.news_headline =
        "Company announces definitive agreement to be acquired in an all-cash transaction valued "
        "at approximately $2.1 billion";
    r.news_sentiment = 0.82f;
  }
  return r;
}

display::AlertDisplay make_display(std::size_t lines, std::size_t max_alerts) {
  display::DisplayConfig c;
  c.display_lines = lines;
  c.max_alerts = max_alerts;
  c.display_mode = display::DisplayMode::Standard;
  c.audio_alerts = false;
  auto created = display::AlertDisplay::create(c, std::make_unique<NullOutput>());
  return std::move(created).value();
}

void BM_RenderStandardBox(benchmark::State& state) {
  auto lines = static_cast<std::size_t>(state.range(0));
  auto d = make_display(lines, 1000);
  for (std::size_t i = 0; i < lines; ++i) d.add_alert(realistic_row(static_cast<int>(i)));
  for (auto _ : state) d.render();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderStandardBox)->Arg(3)->Arg(20);

// A full list: each arrival drops the oldest row and redraws the box (L = 3).
void BM_AddAlertAtCapacity(benchmark::State& state) {
  auto d = make_display(3, 1000);
  for (int i = 0; i < 1000; ++i) d.add_alert(realistic_row(i));
  std::vector<core::AlertRow> batch;
  for (int i = 0; i < 256; ++i) batch.push_back(realistic_row(i));
  std::size_t next = 0;
  for (auto _ : state) {
    // Adding moves a row out of the batch, so after 256 adds the rows are spent and must be
    // rebuilt, with the clock paused.
    if (next == batch.size()) {
      state.PauseTiming();
      for (int i = 0; i < 256; ++i) batch[i] = realistic_row(i);
      next = 0;
      state.ResumeTiming();
    }
    d.add_alert(std::move(batch[next++]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddAlertAtCapacity);

void BM_DecodeKeys(benchmark::State& state) {
  display::KeyDecoder decoder;
  std::vector<display::KeyEvent> events;
  events.reserve(64);
  // Plain letters, Ctrl+Up, Ctrl+C, a CSI u key, and a two-byte UTF-8 letter. It ends on a whole
  // character, so nothing partial carries into the next pass.
  const std::string input = "abc\x1b[1;5A\x03\x1b[99;6uq\xc3\xa9";
  for (auto _ : state) {
    events.clear();
    decoder.feed(input, events);
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_DecodeKeys);

}  // namespace

BENCHMARK_MAIN();
