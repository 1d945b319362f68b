// What the journal adds to each alert of a burst: the loop's own work for a row (the
// display takes it) beside the same with the row recorded, its line written to a file
// every 64 KiB and at the end of the batch, as the run loop does in a burst.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_rows.h"
#include "display/alert_display.h"
#include "display/display_config.h"
#include "journal/journal.h"
#include "journal/journal_line.h"
#include "messages/alert_row.h"

namespace {

using namespace orvalen;
using bench::NullOutput;

// The display's row with a recommendation and its reasons, as the services send them,
// and a shorter headline.
core::AlertRow realistic_row(int i) {
  core::AlertRow r = bench::realistic_row(i);
  r.recommendation = TradeRecommendation::Take;
  r.reasoning = {"fresh high", "volume 4x"};
  r.reverse_split_date.reset();
  if (r.has_breaking_news) {
    r.news_headline = "Company announces definitive agreement to be acquired in an all-cash deal";
  }
  return r;
}

display::AlertDisplay make_display() {
  display::DisplayConfig c;
  c.display_lines = 3;
  c.max_alerts = 1000;
  c.audio_alerts = false;
  return std::move(display::AlertDisplay::create(c, std::make_unique<NullOutput>())).value();
}

constexpr int kBurst = 4096;  // the run loop's batch

const std::vector<core::AlertRow>& rows() {
  static const std::vector<core::AlertRow> made = [] {
    std::vector<core::AlertRow> v;
    for (int i = 0; i < kBurst; ++i) v.push_back(realistic_row(i));
    return v;
  }();
  return made;
}

// A directory of the bench's own under TMPDIR (or /tmp), gone at the end.
struct ScratchDir {
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvalen-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void BM_BurstWithoutJournal(benchmark::State& state) {
  auto display = make_display();
  for (auto _ : state) {
    display.begin_batch();
    for (const auto& row : rows()) display.add_alert(row);
    display.end_batch();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstWithoutJournal);

void BM_BurstWithJournal(benchmark::State& state) {
  ScratchDir dir;
  auto opened = journal::Journal::open(dir.path + "/journal-%Y-%m-%d.jsonl", journal::now());
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  journal::Journal journal = std::move(opened).value();
  auto display = make_display();
  for (auto _ : state) {
    display.begin_batch();
    for (const auto& row : rows()) {
      journal.record(row, journal::now());
      display.add_alert(row);
    }
    journal.flush();
    display.end_batch();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  std::error_code ec;
  state.counters["line_bytes"] =
      static_cast<double>(std::filesystem::file_size(journal.path(), ec)) /
      static_cast<double>(state.iterations() * kBurst);
}
BENCHMARK(BM_BurstWithJournal);

// The line alone: what record() costs before any write.
void BM_JournalLine(benchmark::State& state) {
  std::string out;
  const auto& row = rows()[1];
  for (auto _ : state) {
    out.clear();
    journal::append_alert_line(out, journal::now(), row);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalLine);

}  // namespace

BENCHMARK_MAIN();
