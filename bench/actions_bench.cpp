// What actions that match nothing cost per alert: the run loop's path for one row
// (the filter, offer() and the display taking the row) with no action, beside the same
// path with eight actions whose watchlists the rows never hit; and offer() alone.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "actions/action_runner.h"
#include "bench_rows.h"
#include "display/alert_display.h"
#include "display/display_config.h"
#include "filter/alert_filter.h"
#include "messages/alert_row.h"

namespace {

using namespace orvalen;
using bench::NullOutput;

core::AlertRow row_of(int i) {
  static const char* const kSymbols[] = {"AAPL", "TSLA", "NVDA", "AMD", "SOFI", "PLTR", "GME"};
  core::AlertRow r;
  r.timestamp = {{1741959015 + i, 0}, -14400};
  r.symbol = kSymbols[i % 7];
  r.alert_type = static_cast<AlertType>(i % 8);
  r.alert_type_display = "HOD Break";
  r.price = 12.3456 + i;
  r.move_percent = (i % 2 ? -1 : 1) * 3.217;
  r.volume = 1'234'567 + i;
  r.volume_display = "1.2M";
  r.tier = static_cast<QualityTier>(i % 3);
  r.tier_display = std::string(to_string(r.tier));
  r.company_name = "Some Reasonably Long Company Name Incorporated";
  return r;
}

// Eight actions with two-symbol watchlists no row holds, each with a command, as a
// user with a few alarms would write them.
std::vector<actions::ActionSettings> unmatched_actions(std::int64_t n) {
  std::vector<actions::ActionSettings> all;
  for (std::int64_t i = 0; i < n; ++i) {
    actions::ActionSettings a;
    a.filter.symbols = {"NOPE" + std::to_string(i), "NONE" + std::to_string(i)};
    a.command = {"true", "{symbol}"};
    all.push_back(std::move(a));
  }
  return all;
}

void BM_Offer(benchmark::State& state) {
  boost::asio::io_context ioc;
  actions::ActionRunner runner(ioc.get_executor(), unmatched_actions(state.range(0)));
  std::vector<core::AlertRow> rows;
  for (int i = 0; i < 64; ++i) rows.push_back(row_of(i));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(runner.offer(rows[next]));
    next = (next + 1) % rows.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Offer)->Arg(0)->Arg(8);

// The loop's work for one alert once it is decoded: the filter, offer(), and the
// display taking the row (a full list: the oldest row goes).
void BM_AlertPath(benchmark::State& state) {
  boost::asio::io_context ioc;
  actions::ActionRunner runner(ioc.get_executor(), unmatched_actions(state.range(0)));
  const filter::AlertFilter filter;
  display::DisplayConfig c;
  c.display_lines = 3;
  c.max_alerts = 1000;
  c.audio_alerts = false;
  auto display =
      std::move(display::AlertDisplay::create(c, std::make_unique<NullOutput>())).value();
  for (int i = 0; i < 1000; ++i) display.add_alert(row_of(i));
  std::vector<core::AlertRow> batch;
  for (int i = 0; i < 256; ++i) batch.push_back(row_of(i));
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      for (int i = 0; i < 256; ++i) batch[i] = row_of(i);
      next = 0;
      state.ResumeTiming();
    }
    core::AlertRow& row = batch[next++];
    if (!filter.passes(row)) continue;
    benchmark::DoNotOptimize(runner.offer(row));
    display.add_alert(std::move(row));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AlertPath)->Arg(0)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
