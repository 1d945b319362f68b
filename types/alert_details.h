/*
 * Holds the values particular to each kind of alert as plain structs, joined in the AlertDetails
 * variant, where the type held tells the kind. Plain numbers start at zero and optional members
 * start empty, so a missing value can be told from a real zero. A default AlertDetails holds a
 * HodBreak, the first alternative.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/date_time.h"

namespace orvalen {

struct HodBreak {
  double previous_hod = 0;
  double percent_above_hod = 0;
  std::uint32_t break_count = 0;
  std::optional<UtcTime> bar_timestamp;
  std::optional<UtcTime> first_break_ts;
  std::optional<double> acceleration_ratio;
};

struct LodBreak {
  double previous_lod = 0;
  double percent_below_lod = 0;
  std::uint32_t break_count = 0;
  std::optional<UtcTime> bar_timestamp;
  std::optional<UtcTime> first_break_ts;
};

// The averages are whole numbers, so a fraction can't be kept in them.
struct VolumeAcceleration {
  double acceleration_ratio = 0;
  std::int64_t early_volume_avg = 0;
  std::int64_t recent_volume_avg = 0;
  std::int64_t recent_volume_total = 0;
  std::uint32_t window_seconds = 0;
  std::optional<double> price_change_pct;
  std::optional<UtcTime> bar_timestamp;
};

struct TopReversal {
  std::string tier;
  double gain_from_recent_low_pct = 0;
  double hod = 0;
  std::uint64_t hod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
};

struct BottomReversal {
  std::string tier;
  double decline_from_recent_high_pct = 0;
  double lod = 0;
  std::uint64_t lod_breaks = 0;
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;
};

// A type of its own, though MicroSqueeze repeats its members, because the variant tells kinds
// apart by type.
struct Squeeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
  std::optional<UtcTime> bar_timestamp;
};

// The first eleven members must keep the names used in Squeeze: squeeze_fields reads both structs
// through one template.
struct MicroSqueeze {
  std::uint32_t apex_bars = 0;
  double apex_price = 0;
  double high_slope = 0;
  double low_slope = 0;
  double spread_pct = 0;
  double vwap = 0;
  double apex_vs_vwap_pct = 0;
  std::uint64_t candles_analyzed = 0;
  std::string shape;
  std::string message;
  std::optional<UtcTime> bar_timestamp;
  // These three have no counterpart in Squeeze. As plain doubles they can't show that a value was
  // missing.
  double high_r_squared = 0.0;
  double low_r_squared = 0.0;
  double avg_volume = 0.0;
};

struct OpenMomentum {
  double orb_high = 0;
  double orb_low = 0;
  double orb_range = 0;
  double breakout_pct = 0;
  std::uint64_t hod_breaks = 0;
  std::uint32_t minutes_since_open = 0;
  double volume_ratio = 0;
  std::string message;
};

// Per-kind details, in the order of AlertType.
using AlertDetails = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal,
                                  BottomReversal, Squeeze, MicroSqueeze, OpenMomentum>;

}  // namespace orvalen
