#pragma once

#include <optional>
#include <vector>

#include "app/settings.h"
#include "display/alert_display.h"
#include "filter/alert_filter.h"
#include "journal/history.h"
#include "journal/journal.h"
#include "types/error_chain.h"
#include "types/result.h"

namespace orvalen::app {

// The journal as the settings ask for it, and the history read from it.
struct JournalStart {
  std::optional<journal::Journal> journal;
  std::vector<journal::HistoryRecord> history;  // oldest first
};

// Reads the history (when asked for), then opens the journal (when one is set). What
// the history skipped is logged as WARN and said on standard error. The error is a
// start-up error: history without a journal, or a journal that cannot be opened.
Result<JournalStart, ErrorChain> start_journal(const Settings& settings);

// Puts the history on the display as if it had just arrived: news attached, rows
// through |filter| and the display's own minimum tier, no bell. Drawn by the next frame.
void show_history(display::AlertDisplay& display, const filter::AlertFilter& filter,
                  const std::vector<journal::HistoryRecord>& history);

}  // namespace orvalen::app
