/*
 * Answers questions about a feed item and edits it in place, whichever form it has. restamp is the
 * main operation: it takes the record's own time, builds a Shift from that time to the new one,
 * and applies it to the event times in the record, so the distances between them survive. News and
 * alert rows are handled here too, while other server messages have no time and pass through
 * unchanged.
 */
#include "feed/feed_item.h"

namespace orvalen::feed {

namespace {

using core::AlertRowWrapper;
using core::NewsContext;

// Rounds down for negative seconds as well, where a plain remainder would round up: 125 gives 120
// and -5 gives -60.
std::int64_t minute_floor(std::int64_t seconds) { return seconds - ((seconds % 60) + 60) % 60; }

// Moves times by the distance from the record's own time to the new one.
struct Shift {
  UtcTime from;
  UtcTime to;

  void apply(UtcTime& t) const {
    // Both nanosecond parts are below one second, so the sum needs at most one borrow or carry.
    // Moving 10.2 s by the step from 12.5 s to 100.1 s gives -200 ms and 98 s, which becomes 97.8
    // s.
    std::int64_t nanos = static_cast<std::int64_t>(t.nanos) + to.nanos - from.nanos;
    std::int64_t seconds = t.seconds + (to.seconds - from.seconds);
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --seconds;
    } else if (nanos >= 1'000'000'000) {
      nanos -= 1'000'000'000;
      ++seconds;
    }
    t = {seconds, static_cast<std::uint32_t>(nanos)};
  }
  void apply(std::optional<UtcTime>& t) const {
    if (t) apply(*t);
  }
  void apply(LocalTime& t) const {
    apply(t.instant);
    // The local fields are rebuilt from the moved instant and not shifted themselves.
    t = to_local(t.instant);
  }
  // A bar on a whole minute stays on one, as many minutes before the record's own
  // minute as it was.
  void apply_bar(std::optional<UtcTime>& t) const {
    if (!t) return;
    if (t->seconds % 60 != 0 || t->nanos != 0) return apply(*t);
    // The distance is held in seconds. With from at 1000, to at 5030 and a bar at 900, it is 960 -
    // 900 = 60, and the bar moves to 4980 - 60 = 4920.
    const std::int64_t minutes_back = minute_floor(from.seconds) - t->seconds;
    *t = {minute_floor(to.seconds) - minutes_back, 0};
  }
  void apply_bar(std::optional<LocalTime>& t) const {
    if (!t) return;
    std::optional<UtcTime> instant = t->instant;
    apply_bar(instant);
    t = to_local(*instant);
  }
};

void shift_details(AlertDetails& details, const Shift& shift) {
  std::visit(
      [&shift](auto& d) {
        using D = std::decay_t<decltype(d)>;
        // Alternatives without a bar_timestamp skip this at compile time.
        if constexpr (requires { d.bar_timestamp; }) shift.apply_bar(d.bar_timestamp);
        if constexpr (std::is_same_v<D, HodBreak> || std::is_same_v<D, LodBreak>) {
          shift.apply(d.first_break_ts);
        }
      },
      details);
}

}  // namespace

bool is_alert(const FeedItem& item) {
  if (std::holds_alternative<EvaluatedAlert>(item)) return true;
  return std::holds_alternative<AlertRowWrapper>(std::get<core::ServerMessage>(item));
}

std::optional<UtcTime> record_time(const FeedItem& item) {
  if (const auto* alert = std::get_if<EvaluatedAlert>(&item)) {
    return alert->enriched.alert.timestamp;
  }
  const auto& message = std::get<core::ServerMessage>(item);
  if (const auto* row = std::get_if<AlertRowWrapper>(&message)) return row->row.timestamp.instant;
  if (const auto* news = std::get_if<NewsContext>(&message)) return news->timestamp;
  return std::nullopt;
}

void restamp(FeedItem& item, UtcTime now) {
  // A copy taken before any change, because the steps below overwrite the record's own time while
  // the shift still needs the old one.
  const auto then = record_time(item);
  if (!then) return;
  const Shift shift{*then, now};
  if (auto* alert = std::get_if<EvaluatedAlert>(&item)) {
    AlertCore& core = alert->enriched.alert;
    shift.apply(core.timestamp);
    shift_details(core.details, shift);
    shift.apply(alert->enriched.latest_news_ts);
    return;
  }
  auto& message = std::get<core::ServerMessage>(item);
  if (auto* wrapper = std::get_if<AlertRowWrapper>(&message)) {
    shift.apply(wrapper->row.timestamp);
    shift.apply_bar(wrapper->row.bar_timestamp);
  } else if (auto* news = std::get_if<NewsContext>(&message)) {
    shift.apply(news->timestamp);
    for (auto& article : news->articles) shift.apply(article.article_time);
  }
}

void retag(FeedItem& item, const std::string& symbol) {
  if (auto* alert = std::get_if<EvaluatedAlert>(&item)) {
    alert->enriched.alert.symbol = symbol;
    return;
  }
  if (auto* wrapper = std::get_if<AlertRowWrapper>(&std::get<core::ServerMessage>(item))) {
    wrapper->row.symbol = symbol;
  }
}

// The view refers to the record's own string, so it must not outlive |item| or be kept across a
// retag.
std::string_view symbol_of(const FeedItem& item) {
  if (const auto* alert = std::get_if<EvaluatedAlert>(&item)) return alert->enriched.alert.symbol;
  const auto& message = std::get<core::ServerMessage>(item);
  if (const auto* row = std::get_if<AlertRowWrapper>(&message)) return row->row.symbol;
  if (const auto* news = std::get_if<NewsContext>(&message)) return news->symbol;
  return {};
}

}  // namespace orvalen::feed
