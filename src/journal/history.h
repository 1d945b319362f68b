#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "types/date_time.h"

namespace orvalen::journal {

// "30s", "30m", "2h", "1d": digits and one unit. Nothing for anything else.
std::optional<std::chrono::seconds> parse_span(std::string_view text);

// One record of the journal, as it arrived.
struct HistoryRecord {
  UtcTime received;
  std::variant<core::AlertRow, core::NewsContext> item;
};

// The files that may hold records received from |since| to |now|: for a daily
// pattern, one per local date in that range, oldest first; otherwise the one file.
std::vector<std::string> history_files(std::string_view pattern, UtcTime since, UtcTime now);

// Reads the records received from |since| to |now| in the files of |pattern|, oldest
// first, and hands each to |on_record|. A missing file is no error. What is skipped is
// described in the returned warnings: a line that is not a record ("<file>:<line>: ...
// (skipped)"), a torn last line (a write cut short), a file that cannot be read.
std::vector<std::string> read_history(std::string_view pattern, UtcTime since, UtcTime now,
                                      const std::function<void(HistoryRecord&&)>& on_record);

}  // namespace orvalen::journal
