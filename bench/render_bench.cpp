/*
 * Times three parts of the display by themselves: redrawing a box already filled with rows, adding
 * an alert to a full list, and decoding key input from bytes. The two display benchmarks share
 * make_display, which turns sound off and gives the display a NullOutput, and both fill the list
 * before their timed loops begin. The key benchmark needs no display.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "display/alert_display.h"
#include "display/display_config.h"
#include "display/key_decoder.h"
#include "messages/alert_row.h"

namespace {

using namespace orvalen;
using bench::NullOutput;
using bench::realistic_row;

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
    if (next == batch.size()) {
      state.PauseTiming();
      // Adding moves each row out of the batch, so after 256 adds the rows must be built again
      // before reuse; the clock is paused so that building them is not counted.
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
  const std::string input = "abc\x1b[1;5A\x03\x1b[99;6uq\xc3\xa9";
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so the 64 slots reserved above serve each pass.
    events.clear();
    decoder.feed(input, events);
    benchmark::DoNotOptimize(events.data());
  }
}
BENCHMARK(BM_DecodeKeys);

}  // namespace

BENCHMARK_MAIN();
