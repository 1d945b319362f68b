#pragma once

#include <string>
#include <string_view>

#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "types/date_time.h"

namespace orvalen::journal {

// The wall clock now, as the journal stamps what arrives.
UtcTime now();

// "2025-03-14T13:05:09.123456Z": UTC with microseconds.
std::string format_received(UtcTime received);

// One journal line with its newline, appended to |out|:
// {"received":"<time>","type":"Alert","data":<the row object>}
void append_alert_line(std::string& out, UtcTime received, const core::AlertRow& row);
// The same with "type":"NewsContext" and the news context object.
void append_news_line(std::string& out, UtcTime received, const core::NewsContext& news);

// |pattern| with every "%Y-%m-%d" replaced by the local date of |instant|.
std::string dated_path(std::string_view pattern, UtcTime instant);
// True when |pattern| holds "%Y-%m-%d": a file per local date.
bool is_daily(std::string_view pattern);

}  // namespace orvalen::journal
