#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "display/display_config.h"
#include "events/consumer_event.h"
#include "events/source_activity.h"

namespace orvalen::app {

// The longest reason the footer shows; a longer one is cut and ends in "...".
inline constexpr std::size_t kMaxReasonLength = 40;

// |error|, a source's failure as it logs it, as one short phrase for the footer:
// "HTTP 401 Unauthorized", "connection refused", "certificate not trusted". Printable
// ASCII only, URLs masked, at most kMaxReasonLength characters; empty for an empty error.
std::string failure_phrase(std::string_view error);

// The source's connection as the footer tells it: connecting, live, down for N
// seconds, or live but quiet for N seconds; down carries the last failure's reason
// ("down 12s: HTTP 401 Unauthorized"). Any failure, even before the first connect,
// is down. Events move it; the text is only worked out on ticks.
class ConnectionStatus {
 public:
  using Clock = std::chrono::steady_clock;

  // |quiet_after_s| 0 never reports a quiet connection. |activity| counts what the
  // source read; null counts nothing.
  ConnectionStatus(std::uint64_t quiet_after_s,
                   std::shared_ptr<const core::SourceActivity> activity, Clock::time_point now);

  // Connected, Disconnected and Error move the state; other events are ignored.
  void on_event(const core::ConsumerEvent& event, Clock::time_point now);

  // The state at |now|, for a tick: looks at the source's activity and sets the
  // tone and text().
  void update(Clock::time_point now);

  display::StatusTone tone() const { return tone_; }
  std::string_view text() const { return text_; }

 private:
  enum class State : std::uint8_t { Connecting, Live, Down };

  State state_ = State::Connecting;
  Clock::duration quiet_after_;  // zero: never quiet
  std::shared_ptr<const core::SourceActivity> activity_;
  std::uint64_t seen_ = 0;
  Clock::time_point last_heard_;
  Clock::time_point lost_at_;
  display::StatusTone tone_ = display::StatusTone::Waiting;
  std::string text_;
  std::string reason_;  // of the last failure since the last connect; empty: none
};

}  // namespace orvalen::app
