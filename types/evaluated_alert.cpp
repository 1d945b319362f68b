#include "types/evaluated_alert.h"

#include "types/date_time_json.h"
#include "types/enums_json.h"
#include "types/json_reader.h"

namespace orvalen {
namespace json {
bool read_value(Context& ctx, Value& value, AlertDetails& out);
}  // namespace json

namespace {

using json::optional;
using json::required;
using json::with_default;

constexpr json::FieldDef kHodBreakFields[] = {
    required<&HodBreak::previous_hod>("previous_hod"),
    required<&HodBreak::percent_above_hod>("percent_above_hod"),
    required<&HodBreak::break_count>("break_count"),
    optional<&HodBreak::bar_timestamp>("bar_timestamp"),
    optional<&HodBreak::first_break_ts>("first_break_ts"),
    optional<&HodBreak::acceleration_ratio>("acceleration_ratio"),
};

constexpr json::FieldDef kLodBreakFields[] = {
    required<&LodBreak::previous_lod>("previous_lod"),
    required<&LodBreak::percent_below_lod>("percent_below_lod"),
    required<&LodBreak::break_count>("break_count"),
    optional<&LodBreak::bar_timestamp>("bar_timestamp"),
    optional<&LodBreak::first_break_ts>("first_break_ts"),
};

constexpr json::FieldDef kVolumeAccelerationFields[] = {
    required<&VolumeAcceleration::acceleration_ratio>("acceleration_ratio"),
    required<&VolumeAcceleration::early_volume_avg>("early_volume_avg"),
    required<&VolumeAcceleration::recent_volume_avg>("recent_volume_avg"),
    required<&VolumeAcceleration::recent_volume_total>("recent_volume_total"),
    required<&VolumeAcceleration::window_seconds>("window_seconds"),
    optional<&VolumeAcceleration::price_change_pct>("price_change_pct"),
    optional<&VolumeAcceleration::bar_timestamp>("bar_timestamp"),
};

constexpr json::FieldDef kTopReversalFields[] = {
    required<&TopReversal::tier>("tier"),
    required<&TopReversal::gain_from_recent_low_pct>("gain_from_recent_low_pct"),
    required<&TopReversal::hod>("hod"),
    required<&TopReversal::hod_breaks>("hod_breaks"),
    required<&TopReversal::signals>("signals"),
    optional<&TopReversal::rsi>("rsi"),
    required<&TopReversal::message>("message"),
};

constexpr json::FieldDef kBottomReversalFields[] = {
    required<&BottomReversal::tier>("tier"),
    required<&BottomReversal::decline_from_recent_high_pct>("decline_from_recent_high_pct"),
    required<&BottomReversal::lod>("lod"),
    required<&BottomReversal::lod_breaks>("lod_breaks"),
    required<&BottomReversal::signals>("signals"),
    optional<&BottomReversal::rsi>("rsi"),
    required<&BottomReversal::message>("message"),
};

// Squeeze and MicroSqueeze share their first eleven fields; each owns its own.
template <class S>
constexpr auto squeeze_fields() {
  return std::array{
      required<&S::apex_bars>("apex_bars"),
      required<&S::apex_price>("apex_price"),
      required<&S::high_slope>("high_slope"),
      required<&S::low_slope>("low_slope"),
      required<&S::spread_pct>("spread_pct"),
      required<&S::vwap>("vwap"),
      required<&S::apex_vs_vwap_pct>("apex_vs_vwap_pct"),
      required<&S::candles_analyzed>("candles_analyzed"),
      required<&S::shape>("shape"),
      required<&S::message>("message"),
      optional<&S::bar_timestamp>("bar_timestamp"),
  };
}

constexpr auto kSqueezeFields = squeeze_fields<Squeeze>();

constexpr auto kMicroSqueezeFields = [] {
  const auto base = squeeze_fields<MicroSqueeze>();
  std::array<json::FieldDef, base.size() + 3> all{};
  for (std::size_t i = 0; i < base.size(); ++i) all[i] = base[i];
  all[base.size()] = with_default<&MicroSqueeze::high_r_squared>("high_r_squared");
  all[base.size() + 1] = with_default<&MicroSqueeze::low_r_squared>("low_r_squared");
  all[base.size() + 2] = with_default<&MicroSqueeze::avg_volume>("avg_volume");
  return all;
}();

constexpr json::FieldDef kOpenMomentumFields[] = {
    required<&OpenMomentum::orb_high>("orb_high"),
    required<&OpenMomentum::orb_low>("orb_low"),
    required<&OpenMomentum::orb_range>("orb_range"),
    required<&OpenMomentum::breakout_pct>("breakout_pct"),
    required<&OpenMomentum::hod_breaks>("hod_breaks"),
    required<&OpenMomentum::minutes_since_open>("minutes_since_open"),
    required<&OpenMomentum::volume_ratio>("volume_ratio"),
    required<&OpenMomentum::message>("message"),
};

constexpr json::RecordLayout kHodBreak =
    json::record("struct variant AlertDetails::HodBreak", kHodBreakFields);
constexpr json::RecordLayout kLodBreak =
    json::record("struct variant AlertDetails::LodBreak", kLodBreakFields);
constexpr json::RecordLayout kVolumeAcceleration =
    json::record("struct variant AlertDetails::VolumeAcceleration", kVolumeAccelerationFields);
constexpr json::RecordLayout kTopReversal =
    json::record("struct variant AlertDetails::TopReversal", kTopReversalFields);
constexpr json::RecordLayout kBottomReversal =
    json::record("struct variant AlertDetails::BottomReversal", kBottomReversalFields);
constexpr json::RecordLayout kSqueeze =
    json::record("struct variant AlertDetails::Squeeze", kSqueezeFields);
constexpr json::RecordLayout kMicroSqueeze =
    json::record("struct variant AlertDetails::MicroSqueeze", kMicroSqueezeFields);
constexpr json::RecordLayout kOpenMomentum =
    json::record("struct variant AlertDetails::OpenMomentum", kOpenMomentumFields);

template <class V>
void* emplace_details(void* target) {
  return &static_cast<AlertDetails*>(target)->emplace<V>();
}

// Tags in the order of the variant's alternatives (and of AlertType).
constexpr json::VariantDef kDetailsVariants[] = {
    {"hod_break", &kHodBreak, &emplace_details<HodBreak>},
    {"lod_break", &kLodBreak, &emplace_details<LodBreak>},
    {"volume_acceleration", &kVolumeAcceleration, &emplace_details<VolumeAcceleration>},
    {"top_reversal", &kTopReversal, &emplace_details<TopReversal>},
    {"bottom_reversal", &kBottomReversal, &emplace_details<BottomReversal>},
    {"squeeze", &kSqueeze, &emplace_details<Squeeze>},
    {"micro_squeeze", &kMicroSqueeze, &emplace_details<MicroSqueeze>},
    {"open_momentum", &kOpenMomentum, &emplace_details<OpenMomentum>},
};

constexpr json::TaggedLayout kDetails{"internally tagged enum AlertDetails", "type", "",
                                      kDetailsVariants};

constexpr json::FieldDef kAlertCoreFields[] = {
    required<&AlertCore::symbol>("symbol"),
    required<&AlertCore::timestamp>("timestamp"),
    required<&AlertCore::alert_type>("alert_type"),
    required<&AlertCore::price>("price"),
    required<&AlertCore::volume>("volume"),
    required<&AlertCore::volume_ratio>("volume_ratio"),
    required<&AlertCore::session>("session"),
    required<&AlertCore::details>("details"),
    optional<&AlertCore::data_source>("data_source"),
};

constexpr json::FieldDef kEnrichedAlertFields[] = {
    required<&EnrichedAlert::quality_tier>("quality_tier"),
    optional<&EnrichedAlert::company_name>("company_name"),
    optional<&EnrichedAlert::industry>("industry"),
    optional<&EnrichedAlert::sector>("sector"),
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
    optional<&EnrichedAlert::subscription_type>("subscription_type"),
};

constexpr json::FieldDef kEvaluatedAlertFields[] = {
    required<&EvaluatedAlert::recommendation>("recommendation"),
    required<&EvaluatedAlert::confidence_score>("confidence_score"),
    with_default<&EvaluatedAlert::total_points>("total_points"),
    optional<&EvaluatedAlert::historical_win_rate>("historical_win_rate"),
    optional<&EvaluatedAlert::sample_size>("sample_size"),
    required<&EvaluatedAlert::reasoning>("reasoning"),
    required<&EvaluatedAlert::evaluation_latency_us>("evaluation_latency_us"),
};

constexpr json::RecordLayout kAlertCore = json::record("struct AlertCore", kAlertCoreFields);
constexpr json::RecordLayout kEnrichedAlert =
    json::record("struct EnrichedAlert", kEnrichedAlertFields, &kAlertCore,
                 [](void* r) -> void* { return &static_cast<EnrichedAlert*>(r)->alert; });
constexpr json::RecordLayout kEvaluatedAlert =
    json::record("struct EvaluatedAlert", kEvaluatedAlertFields, &kEnrichedAlert,
                 [](void* r) -> void* { return &static_cast<EvaluatedAlert*>(r)->enriched; });

bool read_evaluated_alert(json::Context& ctx, json::Value& value, void* target) {
  return json::read_record(ctx, value, kEvaluatedAlert, target);
}

}  // namespace

bool json::read_value(Context& ctx, Value& value, AlertDetails& out) {
  return read_tagged(ctx, value, kDetails, &out);
}

struct EvaluatedAlertReader::Impl {
  json::Parser parser;
  std::string error;
};

EvaluatedAlertReader::EvaluatedAlertReader() : impl_(std::make_unique<Impl>()) {}
EvaluatedAlertReader::~EvaluatedAlertReader() = default;

Result<EvaluatedAlert, std::string> EvaluatedAlertReader::read(std::string_view json) {
  EvaluatedAlert alert;
  if (!impl_->parser.parse(json, kEvaluatedAlert.expecting, &read_evaluated_alert, &alert,
                           impl_->error)) {
    return fail(std::move(impl_->error));
  }
  return alert;
}

}  // namespace orvalen
