/*
 * Computes when each message is due, either from its index at a fixed rate or from the gaps
 * between record times.
 */
#include "feed/pacing.h"

#include <algorithm>
#include <cmath>

namespace orvalen::feed {

Pacer Pacer::at_rate(double per_second) { return Pacer(Mode::Rate, per_second); }

Pacer Pacer::replay(double speed, Offset max_gap) {
  return Pacer(Mode::Replay, speed > 0 ? speed : 1.0, max_gap);
}

Pacer::Offset Pacer::next(std::optional<UtcTime> record_time, bool first_of_pass) {
  if (mode_ == Mode::Rate) {
    const std::uint64_t index = sent_++;
    if (value_ <= 0) return Offset{0};
    // Multiplying the index avoids accumulated rounding: at 2 per second, index 3 is due at 1.5 s.
    return Offset(
        static_cast<std::int64_t>(std::llround(static_cast<double>(index) * 1e9 / value_)));
  }
  ++sent_;
  if (first_of_pass) {
    offset_ += kPassGap;
    previous_.reset();
  }
  if (record_time) {
    if (previous_ && *record_time > *previous_) {
      const std::int64_t gap_ns = (record_time->seconds - previous_->seconds) * 1'000'000'000 +
                                  (static_cast<std::int64_t>(record_time->nanos) -
                                   static_cast<std::int64_t>(previous_->nanos));
      // The cap applies after scaling: a 40 s gap at speed 2 waits 20 s, under a 30 s cap.
      const auto scaled = Offset(static_cast<std::int64_t>(std::llround(gap_ns / value_)));
      offset_ += std::min(scaled, max_gap_);
    }
    // An older record does not move the reference back: times 10, 8, 12 at speed 1 give offsets 0,
    // 0, 2 s.
    if (!previous_ || *record_time > *previous_) previous_ = record_time;
  }
  return offset_;
}

}  // namespace orvalen::feed
