/*
 * Ties struct members to JSON keys at compile time, through specialisations of Fields that each
 * hold one constexpr list named all. An entry joins a member pointer to its key and marks the
 * field as required, optional or with_default. The order of entries is the order in the JSON, so
 * moving one changes the output. The tables for the alert kinds describe the nested details
 * object, while those of EvaluatedAlert, EnrichedAlert and AlertCore together describe the flat
 * object around it.
 */
#pragma once

// The JSON fields of an evaluated alert and of each kind's details, in the order the
// upstream services write them.

#include "types/alert_details.h"
#include "types/evaluated_alert.h"
#include "types/json_fields.h"

namespace orvalen::json {

// The key is a string separate from the member: renaming the member leaves the JSON as it was,
// while editing the string changes the format. The optional entries are the std::optional members.
template <>
struct Fields<HodBreak> {
  static constexpr auto all = fields(required<&HodBreak::previous_hod>("previous_hod"),
                                     required<&HodBreak::percent_above_hod>("percent_above_hod"),
                                     required<&HodBreak::break_count>("break_count"),
                                     optional<&HodBreak::bar_timestamp>("bar_timestamp"),
                                     optional<&HodBreak::first_break_ts>("first_break_ts"),
                                     optional<&HodBreak::acceleration_ratio>("acceleration_ratio"));
};

// Matches the HodBreak table except for its own key names and the lack of acceleration_ratio. The
// two are written out separately, so a field added to one does not reach the other.
template <>
struct Fields<LodBreak> {
  static constexpr auto all = fields(required<&LodBreak::previous_lod>("previous_lod"),
                                     required<&LodBreak::percent_below_lod>("percent_below_lod"),
                                     required<&LodBreak::break_count>("break_count"),
                                     optional<&LodBreak::bar_timestamp>("bar_timestamp"),
                                     optional<&LodBreak::first_break_ts>("first_break_ts"));
};

// acceleration_ratio is required here but optional in HodBreak, in line with the member types: a
// plain double here, a std::optional there.
template <>
struct Fields<VolumeAcceleration> {
  static constexpr auto all =
      fields(required<&VolumeAcceleration::acceleration_ratio>("acceleration_ratio"),
             required<&VolumeAcceleration::early_volume_avg>("early_volume_avg"),
             required<&VolumeAcceleration::recent_volume_avg>("recent_volume_avg"),
             required<&VolumeAcceleration::recent_volume_total>("recent_volume_total"),
             required<&VolumeAcceleration::window_seconds>("window_seconds"),
             optional<&VolumeAcceleration::price_change_pct>("price_change_pct"),
             optional<&VolumeAcceleration::bar_timestamp>("bar_timestamp"));
};

// signals is a plain vector, so having no signals is an empty list and not an absent value. Only
// rsi can be absent, and it keeps its place before message.
template <>
struct Fields<TopReversal> {
  static constexpr auto all =
      fields(required<&TopReversal::tier>("tier"),
             required<&TopReversal::gain_from_recent_low_pct>("gain_from_recent_low_pct"),
             required<&TopReversal::hod>("hod"), required<&TopReversal::hod_breaks>("hod_breaks"),
             required<&TopReversal::signals>("signals"), optional<&TopReversal::rsi>("rsi"),
             required<&TopReversal::message>("message"));
};

// Has the shape of the TopReversal table, but three of its members have other names, so the two
// can't share a template as the squeezes do.
template <>
struct Fields<BottomReversal> {
  static constexpr auto all = fields(
      required<&BottomReversal::tier>("tier"),
      required<&BottomReversal::decline_from_recent_high_pct>("decline_from_recent_high_pct"),
      required<&BottomReversal::lod>("lod"), required<&BottomReversal::lod_breaks>("lod_breaks"),
      required<&BottomReversal::signals>("signals"), optional<&BottomReversal::rsi>("rsi"),
      required<&BottomReversal::message>("message"));
};

// Squeeze and MicroSqueeze share their first eleven fields; each owns its own.
template <class S>
constexpr auto squeeze_fields() {
  // S needs all eleven members under these names; a missing or renamed one stops the build. The
  // pointers are taken from S itself, so the two structs need no common base. A field added here
  // reaches both kinds, so one meant for a single kind belongs in that kind's own table.
  return fields(required<&S::apex_bars>("apex_bars"), required<&S::apex_price>("apex_price"),
                required<&S::high_slope>("high_slope"), required<&S::low_slope>("low_slope"),
                required<&S::spread_pct>("spread_pct"), required<&S::vwap>("vwap"),
                required<&S::apex_vs_vwap_pct>("apex_vs_vwap_pct"),
                required<&S::candles_analyzed>("candles_analyzed"), required<&S::shape>("shape"),
                required<&S::message>("message"), optional<&S::bar_timestamp>("bar_timestamp"));
}

// Exactly the shared list, with nothing added.
template <>
struct Fields<Squeeze> {
  static constexpr auto all = squeeze_fields<Squeeze>();
};

// Joins the shared eleven entries and three more into one list of fourteen, so the extra fields
// come after bar_timestamp. They use with_default because the members are plain doubles that start
// at 0.0 and have no empty state.
template <>
struct Fields<MicroSqueeze> {
  static constexpr auto all =
      std::tuple_cat(squeeze_fields<MicroSqueeze>(),
                     fields(with_default<&MicroSqueeze::high_r_squared>("high_r_squared"),
                            with_default<&MicroSqueeze::low_r_squared>("low_r_squared"),
                            with_default<&MicroSqueeze::avg_volume>("avg_volume")));
};

// Each member is a plain value, so each entry is required. volume_ratio is also a key of
// AlertCore; the two don't clash because this one sits inside the details object.
template <>
struct Fields<OpenMomentum> {
  static constexpr auto all = fields(
      required<&OpenMomentum::orb_high>("orb_high"), required<&OpenMomentum::orb_low>("orb_low"),
      required<&OpenMomentum::orb_range>("orb_range"),
      required<&OpenMomentum::breakout_pct>("breakout_pct"),
      required<&OpenMomentum::hod_breaks>("hod_breaks"),
      required<&OpenMomentum::minutes_since_open>("minutes_since_open"),
      required<&OpenMomentum::volume_ratio>("volume_ratio"),
      required<&OpenMomentum::message>("message"));
};

// The tag key of the details object; its values are kAlertTypeNames.
inline constexpr std::string_view kDetailsTag = "type";

// details is a single entry, so its fields stay in an object of their own under that key and are
// not merged into the flat one. That object has its own tag, so the JSON names the kind both there
// and in alert_type.
template <>
struct Fields<AlertCore> {
  static constexpr auto all = fields(
      required<&AlertCore::symbol>("symbol"), required<&AlertCore::timestamp>("timestamp"),
      required<&AlertCore::alert_type>("alert_type"), required<&AlertCore::price>("price"),
      required<&AlertCore::volume>("volume"), required<&AlertCore::volume_ratio>("volume_ratio"),
      required<&AlertCore::session>("session"), required<&AlertCore::details>("details"),
      optional<&AlertCore::data_source>("data_source"));
};

// Written after the evaluation's own fields, with the core's after its own: the three
// records share one flat object.
template <>
struct Fields<EnrichedAlert> {
  // Only quality_tier is required; an alert can come without any of the other fields. avg_volume
  // is also a key of MicroSqueeze, but that one is nested in details. A new key here must differ
  // from those of AlertCore and EvaluatedAlert, which lie in the same flat object.
  static constexpr auto all = fields(
      required<&EnrichedAlert::quality_tier>("quality_tier"),
      optional<&EnrichedAlert::company_name>("company_name"),
      optional<&EnrichedAlert::industry>("industry"), optional<&EnrichedAlert::sector>("sector"),
      optional<&EnrichedAlert::avg_volume>("avg_volume"),
      optional<&EnrichedAlert::gap_percent>("gap_percent"),
      optional<&EnrichedAlert::previous_close>("previous_close"),
      optional<&EnrichedAlert::session_open>("session_open"),
      optional<&EnrichedAlert::short_percent>("short_percent"),
      optional<&EnrichedAlert::market_cap>("market_cap"),
      optional<&EnrichedAlert::country>("country"),
      optional<&EnrichedAlert::float_shares>("float_shares"),
      optional<&EnrichedAlert::true_hod>("true_hod"),
      optional<&EnrichedAlert::watchlist_source>("watchlist_source"),
      optional<&EnrichedAlert::reverse_split_date>("reverse_split_date"),
      optional<&EnrichedAlert::is_etf>("is_etf"),
      optional<&EnrichedAlert::shortable_indicator>("shortable_indicator"),
      optional<&EnrichedAlert::shortable_shares>("shortable_shares"),
      optional<&EnrichedAlert::dollar_volume>("dollar_volume"),
      optional<&EnrichedAlert::has_breaking_news>("has_breaking_news"),
      optional<&EnrichedAlert::breaking_news_keywords>("breaking_news_keywords"),
      optional<&EnrichedAlert::news_sentiment>("news_sentiment"),
      optional<&EnrichedAlert::latest_news_ts>("latest_news_ts"),
      optional<&EnrichedAlert::news_headline>("news_headline"),
      optional<&EnrichedAlert::is_contract_news>("is_contract_news"),
      optional<&EnrichedAlert::subscription_type>("subscription_type"));
};

// These seven fields open the flat object, followed by those of EnrichedAlert and then AlertCore.
// A key used in two of the three tables would appear twice in one object.
template <>
struct Fields<EvaluatedAlert> {
  // total_points is with_default and so always has a number, while historical_win_rate and
  // sample_size can be absent.
  static constexpr auto all =
      fields(required<&EvaluatedAlert::recommendation>("recommendation"),
             required<&EvaluatedAlert::confidence_score>("confidence_score"),
             with_default<&EvaluatedAlert::total_points>("total_points"),
             optional<&EvaluatedAlert::historical_win_rate>("historical_win_rate"),
             optional<&EvaluatedAlert::sample_size>("sample_size"),
             required<&EvaluatedAlert::reasoning>("reasoning"),
             required<&EvaluatedAlert::evaluation_latency_us>("evaluation_latency_us"));
};

}  // namespace orvalen::json
