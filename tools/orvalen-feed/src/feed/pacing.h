#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "types/date_time.h"

namespace orvalen::feed {

// When each message is due, as an offset from the moment sending began. Offsets are
// computed from the start, never by adding up sleeps, so a late wake-up does not
// push every later message back.
class Pacer {
 public:
  using Offset = std::chrono::nanoseconds;

  // |per_second| messages a second; 0 or less sends without waiting.
  static Pacer at_rate(double per_second);
  // The recorded pace: the gaps between the records' times (their own, or when a journal
  // received them), divided by |speed|.
  // A record without a time, or one older than the record before it, follows at once;
  // a gap longer than |max_gap| is cut to it, and a new pass over the data set starts
  // kPassGap after the last one.
  static Pacer replay(double speed, Offset max_gap = kMaxReplayGap);

  static constexpr Offset kMaxReplayGap = std::chrono::seconds(30);
  static constexpr Offset kPassGap = std::chrono::seconds(1);

  // The offset of the next message; |first_of_pass| marks the first record of a
  // pass over the data set after the first pass.
  Offset next(std::optional<UtcTime> record_time, bool first_of_pass = false);

 private:
  enum class Mode { Rate, Replay };
  Pacer(Mode mode, double value, Offset max_gap = kMaxReplayGap)
      : mode_(mode), value_(value), max_gap_(max_gap) {}

  Mode mode_;
  double value_;
  Offset max_gap_;
  std::uint64_t sent_ = 0;
  Offset offset_{0};
  std::optional<UtcTime> previous_;
};

}  // namespace orvalen::feed
