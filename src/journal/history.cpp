/*
 * Reads back the journal's records for a span of time. read_history() asks history_files() for the
 * paths the span may touch, loads each file whole, cuts it at newlines and has one LineReader turn
 * each line that is not blank into a record. Records outside the span are dropped, the others go
 * straight to the callback, and a bad line or file costs a warning while the reading goes on.
 * parse_span() stands apart and turns text such as "30m" into seconds.
 */
#include "journal/history.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "files/private_file.h"
#include "journal/journal_line.h"
#include "messages/server_message.h"

namespace orvalen::journal {
namespace {

// Reads journal lines; one parser for the received time, one decoder for the rest.
class LineReader {
 public:
  // The record on |line|, or why it is none.
  Result<HistoryRecord, std::string> read(std::string_view line) {
    padded_.assign(line.data(), line.size());
    // simdjson may read past the end of its input, so spare capacity must follow the text.
    // Reserving can move the string, so its data() is taken only afterwards.
    padded_.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    auto received = received_time();
    if (!received) return fail(std::move(received).error());
    auto decoded = decoder_.decode(line);
    if (!decoded) return fail(std::move(decoded).error());
    if (auto* alert = std::get_if<core::AlertRowWrapper>(&*decoded)) {
      return HistoryRecord{*received, std::move(alert->row)};
    }
    if (auto* news = std::get_if<core::NewsContext>(&*decoded)) {
      return HistoryRecord{*received, std::move(*news)};
    }
    return fail(std::string("neither an Alert nor a NewsContext"));
  }

 private:
  Result<UtcTime, std::string> received_time() {
    simdjson::ondemand::document doc;
    if (parser_
            .iterate(
                simdjson::padded_string_view(padded_.data(), padded_.size(), padded_.capacity()))
            .get(doc) != simdjson::SUCCESS) {
      return fail(std::string("not JSON"));
    }
    simdjson::ondemand::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS)
      return fail(std::string("not an object"));
    std::string_view text;
    auto error = object.find_field_unordered("received").get_string().get(text);
    if (error == simdjson::NO_SUCH_FIELD) return fail(std::string("missing field `received`"));
    if (error != simdjson::SUCCESS) return fail(std::string("`received` is not a time"));
    auto time = parse_rfc3339(text);
    if (!time) return fail(fmt::format("`received` is not a time: {}", text));
    return *time;
  }

  simdjson::ondemand::parser parser_;
  std::string padded_;  // the line, with the parser's padding reserved behind it
  core::ServerMessageDecoder decoder_;
};

// The start of the next local day. mktime() carries a day past the month's end into the next
// month, and tm_isdst = -1 has it work out daylight saving for that date. The result is at least
// one second past |seconds|, so the loop in history_files() moves on even if mktime() fails with
// -1.
std::int64_t local_midnight_after(std::int64_t seconds) {
  const std::time_t t = seconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_mday += 1;
  tm.tm_isdst = -1;
  return std::max<std::int64_t>(std::mktime(&tm), seconds + 1);
}

}  // namespace

std::optional<std::chrono::seconds> parse_span(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t per = 0;
  switch (text.back()) {
    case 's':
      per = 1;
      break;
    case 'm':
      per = 60;
      break;
    case 'h':
      per = 3600;
      break;
    case 'd':
      per = 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars() accepts a minus sign, hence the check for a negative count. A number too large
  // for 64 bits is refused, not held at the limit.
  if (ec != std::errc() || end != digits.data() + digits.size() || count < 0) return std::nullopt;
  // Longer than anyone keeps a journal: held at a hundred years.
  constexpr std::int64_t kLongest = 100LL * 366 * 86400;
  // Dividing the limit keeps count * per from overflowing. The limit is 36600 days, so "40000d" is
  // held there, while "90m" gives 5400 seconds.
  if (count > kLongest / per) return std::chrono::seconds(kLongest);
  return std::chrono::seconds(count * per);
}

std::vector<std::string> history_files(std::string_view pattern, UtcTime since, UtcTime now) {
  if (!is_daily(pattern)) return {std::string(pattern)};
  std::vector<std::string> files;
  // From the 14th at 22:00 to the 16th at 01:00 this stops at 22:00 and two midnights, giving
  // three files. Paths come in date order, so comparing with the last one is enough to avoid
  // naming a file twice.
  for (std::int64_t at = since.seconds; at <= now.seconds; at = local_midnight_after(at)) {
    std::string path = dated_path(pattern, UtcTime{at, 0});
    if (files.empty() || files.back() != path) files.push_back(std::move(path));
  }
  // With |since| after |now| the loop adds nothing, and the file of |now| is still named.
  std::string last = dated_path(pattern, now);
  if (files.empty() || files.back() != last) files.push_back(std::move(last));
  return files;
}

std::vector<std::string> read_history(std::string_view pattern, UtcTime since, UtcTime now,
                                      const std::function<void(HistoryRecord&&)>& on_record) {
  std::vector<std::string> warnings;
  LineReader reader;
  for (const std::string& path : history_files(pattern, since, now)) {
    auto opened = files::open_regular_read(path);
    if (!opened) {
      // The error is text by now, so a missing file is told by comparing messages.
      if (opened.error() != files::os_error(ENOENT)) {
        warnings.push_back(fmt::format("journal {} not read ({})", path, opened.error()));
      }
      continue;
    }
    auto text = files::read_all(*opened);
    if (!text) {
      warnings.push_back(
          fmt::format("journal {} not read ({})", path, files::os_error(text.error())));
      continue;
    }
    std::string_view rest = *text;
    // Blank lines are counted too, so the numbers in warnings match the file.
    for (std::size_t number = 1; !rest.empty(); ++number) {
      const std::size_t newline = rest.find('\n');
      const bool last_unended = newline == std::string_view::npos;
      std::string_view line = rest.substr(0, newline);
      rest.remove_prefix(last_unended ? rest.size() : newline + 1);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      auto record = reader.read(line);
      if (!record) {
        // A last line without a newline was still tried, and is skipped only if it does not read
        // as a record.
        if (last_unended) {
          warnings.push_back(fmt::format("{}:{}: torn last line skipped", path, number));
        } else {
          warnings.push_back(fmt::format("{}:{}: {} (skipped)", path, number, record.error()));
        }
        continue;
      }
      if (record->received < since || now < record->received) continue;
      on_record(std::move(record).value());
    }
  }
  return warnings;
}

}  // namespace orvalen::journal
