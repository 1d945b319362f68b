/*
 * Prepares the journal at start-up and replays its past records onto the display. start_journal()
 * collects the history in memory and hands it back with the open journal; show_history() later
 * feeds those records to the display in stored order.
 */
#include "app/journal_start.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/run_loop.h"
#include "journal/journal_line.h"
#include "types/log_target.h"

namespace orvalen::app {

Result<JournalStart, ErrorChain> start_journal(const Settings& settings) {
  JournalStart start;
  if (auto problem = journal_problem(settings)) return fail(ErrorChain(std::move(*problem)));
  if (!settings.journal) return start;
  // One reading of the time serves both as the end of the history window and as the opening time
  // of the journal.
  const UtcTime now = journal::now();
  if (settings.history) {
    const UtcTime since{now.seconds - settings.history->count(), now.nanos};
    auto warnings = journal::read_history(
        *settings.journal, since, now,
        [&start](journal::HistoryRecord&& record) { start.history.push_back(std::move(record)); });
    for (const std::string& warning : warnings) {
      log_target("orvalen_tui::journal").warn("History: {}", warning);
      std::string line = fmt::format("warning: history: {}\n", warning);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::fflush(stderr);
  }
  // A failure here also discards the history already read, since only the error is returned.
  auto opened = journal::Journal::open(*settings.journal, now);
  if (!opened) {
    return fail(ErrorChain(std::move(opened).error()).context("Failed to open journal"));
  }
  start.journal.emplace(std::move(opened).value());
  return start;
}

void show_history(display::AlertDisplay& display, const filter::AlertFilter& filter,
                  const std::vector<journal::HistoryRecord>& history) {
  if (history.empty()) return;
  // Remembers the user's bell setting, so that replaying old alerts stays silent and the last step
  // can put it back.
  const bool bell = display.audio_alerts();
  display.set_audio_alerts(false);
  // The run loop's first pass ends the batch and draws it.
  display.begin_batch();
  for (const journal::HistoryRecord& record : history) {
    if (const auto* row = std::get_if<core::AlertRow>(&record.item)) {
      // The filter applies to alert rows only; news is passed on unfiltered.
      if (filter.passes(*row)) display.add_alert(*row);
    } else {
      apply_news_context(display, std::get<core::NewsContext>(record.item));
    }
  }
  display.set_audio_alerts(bell);
}

}  // namespace orvalen::app
