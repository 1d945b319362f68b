#include "feed/alert_json.h"

#include "feed/json_writer.h"

namespace orvalen::feed {

namespace {

using core::AlertRow;
using core::NewsContext;

void write_details(JsonWriter& w, const HodBreak& d) {
  w.field("previous_hod", d.previous_hod);
  w.field("percent_above_hod", d.percent_above_hod);
  w.field("break_count", d.break_count);
  w.field("bar_timestamp", d.bar_timestamp);
  w.field("first_break_ts", d.first_break_ts);
  w.field("acceleration_ratio", d.acceleration_ratio);
}

void write_details(JsonWriter& w, const LodBreak& d) {
  w.field("previous_lod", d.previous_lod);
  w.field("percent_below_lod", d.percent_below_lod);
  w.field("break_count", d.break_count);
  w.field("bar_timestamp", d.bar_timestamp);
  w.field("first_break_ts", d.first_break_ts);
}

void write_details(JsonWriter& w, const VolumeAcceleration& d) {
  w.field("acceleration_ratio", d.acceleration_ratio);
  w.field("early_volume_avg", d.early_volume_avg);
  w.field("recent_volume_avg", d.recent_volume_avg);
  w.field("recent_volume_total", d.recent_volume_total);
  w.field("window_seconds", d.window_seconds);
  w.field("price_change_pct", d.price_change_pct);
  w.field("bar_timestamp", d.bar_timestamp);
}

void write_details(JsonWriter& w, const TopReversal& d) {
  w.field("tier", d.tier);
  w.field("gain_from_recent_low_pct", d.gain_from_recent_low_pct);
  w.field("hod", d.hod);
  w.field("hod_breaks", d.hod_breaks);
  w.field("signals", d.signals);
  w.field("rsi", d.rsi);
  w.field("message", d.message);
}

void write_details(JsonWriter& w, const BottomReversal& d) {
  w.field("tier", d.tier);
  w.field("decline_from_recent_high_pct", d.decline_from_recent_high_pct);
  w.field("lod", d.lod);
  w.field("lod_breaks", d.lod_breaks);
  w.field("signals", d.signals);
  w.field("rsi", d.rsi);
  w.field("message", d.message);
}

template <class S>
void write_squeeze_fields(JsonWriter& w, const S& d) {
  w.field("apex_bars", d.apex_bars);
  w.field("apex_price", d.apex_price);
  w.field("high_slope", d.high_slope);
  w.field("low_slope", d.low_slope);
  w.field("spread_pct", d.spread_pct);
  w.field("vwap", d.vwap);
  w.field("apex_vs_vwap_pct", d.apex_vs_vwap_pct);
  w.field("candles_analyzed", d.candles_analyzed);
  w.field("shape", d.shape);
  w.field("message", d.message);
  w.field("bar_timestamp", d.bar_timestamp);
}

void write_details(JsonWriter& w, const Squeeze& d) { write_squeeze_fields(w, d); }

void write_details(JsonWriter& w, const MicroSqueeze& d) {
  write_squeeze_fields(w, d);
  w.field("high_r_squared", d.high_r_squared);
  w.field("low_r_squared", d.low_r_squared);
  w.field("avg_volume", d.avg_volume);
}

void write_details(JsonWriter& w, const OpenMomentum& d) {
  w.field("orb_high", d.orb_high);
  w.field("orb_low", d.orb_low);
  w.field("orb_range", d.orb_range);
  w.field("breakout_pct", d.breakout_pct);
  w.field("hod_breaks", d.hod_breaks);
  w.field("minutes_since_open", d.minutes_since_open);
  w.field("volume_ratio", d.volume_ratio);
  w.field("message", d.message);
}

void write_row(JsonWriter& w, const AlertRow& r) {
  w.begin_object();
  w.field("timestamp", r.timestamp);
  w.field("bar_timestamp", r.bar_timestamp);
  w.field("symbol", r.symbol);
  w.field("alert_type", to_string(r.alert_type));
  w.field("alert_type_code", r.alert_type_code);
  w.field("alert_type_display", r.alert_type_display);
  w.field("price", r.price);
  w.field("move_amount", r.move_amount);
  w.field("move_percent", r.move_percent);
  w.field("volume", r.volume);
  w.field("volume_display", r.volume_display);
  w.field("volume_ratio", r.volume_ratio);
  w.field("tier", to_string(r.tier));
  w.field("tier_display", r.tier_display);
  w.field("details", r.details);
  w.field("country", r.country);
  w.field("float_display", r.float_display);
  w.field("float_shares", r.float_shares);
  w.field("short_percent", r.short_percent);
  w.field("reverse_split_date", r.reverse_split_date);
  w.field("market_cap_display", r.market_cap_display);
  w.field("company_name", r.company_name);
  w.field("sector", r.sector);
  w.field("industry", r.industry);
  w.field("data_source", r.data_source);
  w.field("recommendation", to_string(r.recommendation));
  w.field("confidence_score", r.confidence_score);
  w.field("historical_win_rate", r.historical_win_rate);
  w.field("sample_size", r.sample_size);
  w.field("reasoning", r.reasoning);
  w.field("reversal_signals", r.reversal_signals);
  w.field("breaking_news_keywords", r.breaking_news_keywords);
  w.field("has_breaking_news", r.has_breaking_news);
  w.field("news_sentiment", r.news_sentiment);
  w.field("latest_news_ts", r.latest_news_ts);
  w.field("news_headline", r.news_headline);
  w.field("subscription_type", r.subscription_type);
  w.field("break_count", r.break_count);
  w.field("acceleration_ratio", r.acceleration_ratio);
  w.field("break_velocity", r.break_velocity);
  w.field("move_from_close", r.move_from_close);
  w.end_object();
}

void write_news(JsonWriter& w, const NewsContext& n) {
  w.begin_object();
  w.field("symbol", n.symbol);
  w.field("timestamp", n.timestamp);
  w.field("has_breaking_news", n.has_breaking_news);
  w.key("articles");
  w.begin_array();
  for (const auto& a : n.articles) {
    w.begin_object();
    w.field("provider", a.provider);
    w.field("article_id", a.article_id);
    w.field("headline", a.headline);
    w.field("article_time", a.article_time);
    w.field("matched_keywords", a.matched_keywords);
    w.end_object();
  }
  w.end_array();
  w.field("lookback_minutes", n.lookback_minutes);
  w.field("keywords", n.keywords);
  w.field("news_sentiment", n.news_sentiment);
  w.end_object();
}

}  // namespace

std::string evaluated_alert_json(const EvaluatedAlert& a) {
  const EnrichedAlert& e = a.enriched;
  const AlertCore& c = e.alert;
  JsonWriter w;
  w.begin_object();
  w.field("recommendation", to_string(a.recommendation));
  w.field("confidence_score", a.confidence_score);
  w.field("total_points", a.total_points);
  w.field("historical_win_rate", a.historical_win_rate);
  w.field("sample_size", a.sample_size);
  w.field("reasoning", a.reasoning);
  w.field("evaluation_latency_us", a.evaluation_latency_us);

  w.field("quality_tier", to_string(e.quality_tier));
  w.field("company_name", e.company_name);
  w.field("industry", e.industry);
  w.field("sector", e.sector);
  w.field("avg_volume", e.avg_volume);
  w.field("gap_percent", e.gap_percent);
  w.field("previous_close", e.previous_close);
  w.field("session_open", e.session_open);
  w.field("short_percent", e.short_percent);
  w.field("market_cap", e.market_cap);
  w.field("country", e.country);
  w.field("float_shares", e.float_shares);
  w.field("true_hod", e.true_hod);
  w.field("watchlist_source", e.watchlist_source);
  w.field("reverse_split_date", e.reverse_split_date);
  w.field("is_etf", e.is_etf);
  w.field("shortable_indicator", e.shortable_indicator);
  w.field("shortable_shares", e.shortable_shares);
  w.field("dollar_volume", e.dollar_volume);
  w.field("has_breaking_news", e.has_breaking_news);
  w.field("breaking_news_keywords", e.breaking_news_keywords);
  w.field("news_sentiment", e.news_sentiment);
  w.field("latest_news_ts", e.latest_news_ts);
  w.field("news_headline", e.news_headline);
  w.field("is_contract_news", e.is_contract_news);
  w.field("subscription_type", e.subscription_type);

  w.field("symbol", c.symbol);
  w.field("timestamp", c.timestamp);
  w.field("alert_type", to_string(c.alert_type));
  w.field("price", c.price);
  w.field("volume", c.volume);
  w.field("volume_ratio", c.volume_ratio);
  w.field("session", to_string(c.session));
  w.key("details");
  w.begin_object();
  w.field("type", kAlertTypeNames[c.details.index()]);
  std::visit([&w](const auto& d) { write_details(w, d); }, c.details);
  w.end_object();
  w.field("data_source", c.data_source);
  w.end_object();
  return std::move(w).text();
}

std::string alert_row_json(const AlertRow& row) {
  JsonWriter w;
  write_row(w, row);
  return std::move(w).text();
}

std::string server_message_json(const core::ServerMessage& message) {
  JsonWriter w;
  w.begin_object();
  switch (message.index()) {
    case 0:
      w.field("type", "Alert");
      w.key("data");
      write_row(w, std::get<core::AlertRowWrapper>(message).row);
      break;
    case 1:
      w.field("type", "NewsContext");
      w.key("data");
      write_news(w, std::get<NewsContext>(message));
      break;
    case 2:
      w.field("type", "Status");
      w.key("data");
      w.begin_object();
      w.field("connected", std::get<core::StatusMessage>(message).connected);
      w.end_object();
      break;
    default:
      w.field("type", "Ping");
      break;
  }
  w.end_object();
  return std::move(w).text();
}

}  // namespace orvalen::feed
