/*
 * Turns records into journal lines and patterns into paths. The two append functions share one
 * envelope, which puts the received time and the type in front of the record's JSON. Lines carry
 * UTC while paths take the local date, so two hours ahead of UTC a line stamped 2025-03-14T23:30
 * belongs to the file of 2025-03-15.
 */
#include "journal/journal_line.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "messages/message_json.h"

namespace orvalen::journal {
namespace {

constexpr std::string_view kDateToken = "%Y-%m-%d";

void append_envelope(std::string& out, UtcTime received, std::string_view type,
                     std::string_view data) {
  const CivilTime t = civil(received);
  // Doubled braces are fmt's escape for a single one. The division drops the rest without
  // rounding, so 123456789 nanoseconds give 123456 and the fraction stays within six digits.
  fmt::format_to(std::back_inserter(out),
                 R"({{"received":"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z","type":"{}","data":)",
                 t.year, t.month, t.day, t.hour, t.minute, t.second, received.nanos / 1000, type);
  out.append(data);
  out.append("}\n");
}

}  // namespace

UtcTime now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // floor() rounds down even for times before 1970, so the nanoseconds left over are never
  // negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return UtcTime{seconds.count(), static_cast<std::uint32_t>(
                                      std::chrono::nanoseconds(since_epoch - seconds).count())};
}

std::string format_received(UtcTime received) {
  const CivilTime t = civil(received);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, received.nanos / 1000);
}

void append_alert_line(std::string& out, UtcTime received, const core::AlertRow& row) {
  append_envelope(out, received, "Alert", core::alert_row_json(row));
}

void append_news_line(std::string& out, UtcTime received, const core::NewsContext& news) {
  append_envelope(out, received, "NewsContext", core::news_context_json(news));
}

// Only this exact text counts; other strftime codes stay in the path as they are.
bool is_daily(std::string_view pattern) { return pattern.find(kDateToken) != std::string::npos; }

std::string dated_path(std::string_view pattern, UtcTime instant) {
  if (!is_daily(pattern)) return std::string(pattern);
  const std::time_t seconds = instant.seconds;
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  const std::string date =
      fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string path;
  for (std::size_t at = 0;;) {
    const std::size_t found = pattern.find(kDateToken, at);
    if (found == std::string_view::npos) {
      path.append(pattern.substr(at));
      return path;
    }
    path.append(pattern.substr(at, found - at)).append(date);
    // The search goes on behind the token, so a pattern may hold it in both a directory and a file
    // name.
    at = found + kDateToken.size();
  }
}

}  // namespace orvalen::journal
