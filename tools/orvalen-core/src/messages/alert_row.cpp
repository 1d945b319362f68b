/*
 * Flattens an evaluated alert into a row ready for display. from_evaluated() copies the fields
 * common to all kinds, visits the details variant with DetailFields for those that depend on the
 * kind, and uses the text helpers at the end for short number forms. The news accessors prefer
 * news attached to the row over what came with the alert.
 */
#include "messages/alert_row.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>

namespace orvalen::core {
namespace {

// Both tables are indexed by the numeric value of the alert type, so their order must follow the
// enum. A new kind needs an entry at the same position in each, or the lookup in from_evaluated()
// goes wrong.
constexpr std::array<char32_t, 8> kTypeCodes = {U'H', U'L', U'V', U'T', U'B', U'S', U'M', U'O'};
constexpr std::array<std::string_view, 8> kTypeDisplays = {
    "HOD Break",       "LOD Break", "Volume Accel",  "Top Reversal",
    "Bottom Reversal", "Squeeze",   "Micro Squeeze", "Open Momentum"};

std::optional<LocalTime> local(const std::optional<UtcTime>& t) {
  if (!t) return std::nullopt;
  return to_local(*t);
}

// (later − earlier) in whole seconds, truncated toward zero.
std::int64_t whole_seconds_between(UtcTime later, UtcTime earlier) {
  std::int64_t seconds = later.seconds - earlier.seconds;
  const std::int64_t nanos = std::int64_t{later.nanos} - std::int64_t{earlier.nanos};
  // Moves a result with a fraction of the opposite sign one step toward zero. From 7 s 500 ns to
  // 10 s 200 ns the fields differ by 3 and -300, which gives 2. Swapped, -3 and +300 give -2.
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

template <class Squeezeish>
void squeeze_fields(const Squeezeish& d, double price, AlertRow& row) {
  // Shared by both squeeze kinds. The amount is the distance still to go to the apex: at a price
  // of 9.50 and an apex of 10.00 it is +0.50.
  row.details = fmt::format(FMT_COMPILE("apex {}b, {:.1f}% spread"), d.apex_bars, d.spread_pct);
  row.move_amount = d.apex_price - price;
  row.move_percent = d.apex_vs_vwap_pct;
  row.bar_timestamp = local(d.bar_timestamp);
}

// Sets the per-kind fields of |row| from the details variant.
struct DetailFields {
  // Both are borrowed for the duration of the visit. The whole alert is needed, not just the
  // details, because the price, time and previous close lie outside the variant.
  const EvaluatedAlert& alert;
  AlertRow& row;

  double price() const { return alert.enriched.alert.price; }

  void operator()(const HodBreak& d) const {
    row.details = fmt::format(FMT_COMPILE("Lvl: ${:.2f}"), d.previous_hod);
    row.move_amount = price() - d.previous_hod;
    row.move_percent = d.percent_above_hod;
    row.bar_timestamp = local(d.bar_timestamp);
    row.break_count = d.break_count;
    row.acceleration_ratio = d.acceleration_ratio;
    // Breaks per minute since the first one: 3 breaks over 90 seconds give 3 / 1.5 = 2.0. A single
    // break has no rate.
    if (d.break_count >= 2 && d.first_break_ts) {
      const double minutes = static_cast<double>(whole_seconds_between(
                                 alert.enriched.alert.timestamp, *d.first_break_ts)) /
                             60.0;
      // Zero when the alert falls within a second of the first break, so this guards the division.
      // The velocity is then left unset.
      if (minutes > 0) row.break_velocity = d.break_count / minutes;
    }
    const std::optional<double>& close = alert.enriched.previous_close;
    // Percent change from the previous close, 25.0 for a price of 10 after a close of 8. A missing
    // or zero close leaves it unset.
    if (close && *close > 0) row.move_from_close = (price() - *close) / *close * 100.0;
  }
  void operator()(const LodBreak& d) const {
    row.details = fmt::format(FMT_COMPILE("Lvl: ${:.2f}"), d.previous_lod);
    row.move_amount = price() - d.previous_lod;
    // The source gives a positive distance below the low. Negated, it agrees in sign with the
    // amount: a price of 9.75 under a low of 10.00 gives -0.25 and -2.5.
    row.move_percent = -d.percent_below_lod;
    row.bar_timestamp = local(d.bar_timestamp);
  }
  void operator()(const VolumeAcceleration& d) const {
    row.details = fmt::format(FMT_COMPILE("{:.1f}x accel"), d.acceleration_ratio);
    // This kind has no price level to measure from, so the amount is zero and only the percentage
    // can tell of a move.
    row.move_amount = 0;
    row.move_percent = d.price_change_pct.value_or(0.0);
    row.bar_timestamp = local(d.bar_timestamp);
  }
  void operator()(const TopReversal& d) const {
    row.details = fmt::format(FMT_COMPILE("{} signals"), d.signals.size());
    // Amount and percentage have different bases here: the amount is measured from the high, the
    // percentage from the recent low.
    row.move_amount = price() - d.hod;
    row.move_percent = d.gain_from_recent_low_pct;
    row.reversal_signals = d.signals;
  }
  void operator()(const BottomReversal& d) const {
    row.details = fmt::format(FMT_COMPILE("{} signals"), d.signals.size());
    // Low minus price, so a price of 10.20 over a low of 10.00 gives -0.20. The percentage is the
    // decline from the recent high, negated.
    row.move_amount = d.lod - price();
    row.move_percent = -d.decline_from_recent_high_pct;
    row.reversal_signals = d.signals;
  }
  void operator()(const Squeeze& d) const { squeeze_fields(d, price(), row); }
  void operator()(const MicroSqueeze& d) const { squeeze_fields(d, price(), row); }
  void operator()(const OpenMomentum& d) const {
    row.details = fmt::format(FMT_COMPILE("{} brks/{}m"), d.hod_breaks, d.minutes_since_open);
    row.move_amount = 0;
    // orb_range as a percentage of the price: 0.50 at a price of 10 gives 5.0. A zero price gives
    // 0 instead of a division by zero.
    row.move_percent = price() > 0 ? d.orb_range / price() * 100.0 : 0.0;
  }
};

}  // namespace

AlertRow AlertRow::from_evaluated(const EvaluatedAlert& alert) {
  const EnrichedAlert& e = alert.enriched;
  const AlertCore& core = e.alert;
  // Used unchecked as the index into both type tables, so the alert type must be one of their
  // eight values.
  const auto kind = static_cast<std::size_t>(core.alert_type);

  AlertRow row;
  row.timestamp = to_local(core.timestamp);
  row.symbol = core.symbol;
  row.alert_type = core.alert_type;
  row.alert_type_code = kTypeCodes[kind];
  row.alert_type_display = kTypeDisplays[kind];
  row.price = core.price;
  std::visit(DetailFields{alert, row}, core.details);
  row.volume = core.volume;
  row.volume_display = volume_text(core.volume);
  row.volume_ratio = core.volume_ratio;
  row.tier = e.quality_tier;
  row.tier_display = to_string(e.quality_tier);
  row.country = e.country;
  row.float_shares = e.float_shares;
  row.short_percent = e.short_percent;
  // The short percentage is shown only as a suffix to the float: 12,300,000 shares with 15.2
  // percent become "12.3M(15%)". Without a float there is no display text, though short_percent
  // itself is still copied.
  if (e.float_shares) {
    row.float_display = share_count_text(*e.float_shares);
    if (e.short_percent)
      *row.float_display += fmt::format(FMT_COMPILE("({:.0f}%)"), *e.short_percent);
  }
  row.reverse_split_date = e.reverse_split_date;
  if (e.market_cap) row.market_cap_display = market_cap_text(*e.market_cap);
  row.company_name = e.company_name;
  row.sector = e.sector;
  row.industry = e.industry;
  row.data_source = core.data_source;
  row.recommendation = alert.recommendation;
  row.confidence_score = alert.confidence_score;
  row.historical_win_rate = alert.historical_win_rate;
  row.sample_size = alert.sample_size;
  row.reasoning = alert.reasoning;
  if (e.breaking_news_keywords) row.breaking_news_keywords = *e.breaking_news_keywords;
  row.has_breaking_news = e.has_breaking_news.value_or(false);
  row.news_sentiment = e.news_sentiment;
  // Kept as UTC text, whereas the row's timestamp and bar_timestamp are converted to local time.
  if (e.latest_news_ts) row.latest_news_ts = format_rfc3339_utc(*e.latest_news_ts);
  row.news_headline = e.news_headline;
  row.subscription_type = e.subscription_type;
  return row;
}

// The view borrows its text, so it must not outlive the row or a change to its news.
std::optional<std::string_view> AlertRow::headline() const {
  if (attached_news) return attached_news->headline;
  if (news_headline) return *news_headline;
  return std::nullopt;
}

std::optional<std::string_view> AlertRow::news_time() const {
  if (attached_news) {
    if (attached_news->time) return *attached_news->time;
    // Does not fall back to latest_news_ts, which would put the time of one news item beside the
    // headline of another.
    return std::nullopt;
  }
  if (latest_news_ts) return *latest_news_ts;
  return std::nullopt;
}

const std::vector<std::string>& AlertRow::keywords() const {
  // Attached news wins even when its keyword list is empty. The reference is borrowed, as with
  // headline().
  return attached_news ? attached_news->keywords : breaking_news_keywords;
}

// The unit is chosen before rounding, so 999,999 shows as "1000K" and 1,000,000 as "1.0M".
// Negative values are printed in full.
std::string volume_text(std::int64_t v) {
  if (v > 999'999) return fmt::format(FMT_COMPILE("{:.1f}M"), static_cast<double>(v) / 1'000'000.0);
  if (v > 999) return fmt::format(FMT_COMPILE("{:.0f}K"), static_cast<double>(v) / 1000.0);
  return fmt::format(FMT_COMPILE("{}"), v);
}

// Adds a step for billions that volume_text() lacks: 2,500,000,000 is "2.5B" here and "2500.0M"
// there.
std::string share_count_text(std::int64_t n) {
  if (n > 999'999'999)
    return fmt::format(FMT_COMPILE("{:.1f}B"), static_cast<double>(n) / 1'000'000'000.0);
  if (n > 999'999) return fmt::format(FMT_COMPILE("{:.1f}M"), static_cast<double>(n) / 1'000'000.0);
  if (n > 999) return fmt::format(FMT_COMPILE("{:.0f}K"), static_cast<double>(n) / 1000.0);
  return fmt::format(FMT_COMPILE("{}"), n);
}

// Only billions keep a decimal: 2,340,000,000 gives "$2.3B" and 350,000,000 gives "$350M". Amounts
// below 1000, negative ones included, are printed as whole dollars.
std::string market_cap_text(double x) {
  if (x >= 1'000'000'000.0) return fmt::format(FMT_COMPILE("${:.1f}B"), x / 1'000'000'000.0);
  if (x >= 1'000'000.0) return fmt::format(FMT_COMPILE("${:.0f}M"), x / 1'000'000.0);
  if (x >= 1000.0) return fmt::format(FMT_COMPILE("${:.0f}K"), x / 1000.0);
  return fmt::format(FMT_COMPILE("${:.0f}"), x);
}

}  // namespace orvalen::core
