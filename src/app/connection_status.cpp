/*
 * Keeps a small state machine for the connection and renders it as a short text with a tone.
 * Events change the state and note the time, while update() compares the activity counter with the
 * last value seen and rebuilds the text. Times come from the caller, so events and ticks must use
 * the same steady clock.
 */
#include "app/connection_status.h"

#include <fmt/format.h>

#include <iterator>
#include <variant>

namespace orvalen::app {

namespace {

using Clock = ConnectionStatus::Clock;

Clock::duration quiet_period(std::uint64_t seconds) {
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max());
  // Clamped because converting a huge number of seconds to the clock's finer unit would overflow;
  // the longest duration acts as "never quiet".
  if (seconds >= static_cast<std::uint64_t>(kLongest.count())) return Clock::duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::int64_t whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

ConnectionStatus::ConnectionStatus(std::uint64_t quiet_after_s,
                                   std::shared_ptr<const core::SourceActivity> activity,
                                   Clock::time_point now)
    : quiet_after_(quiet_period(quiet_after_s)),
      activity_(std::move(activity)),
      seen_(activity_ ? activity_->count() : 0),
      last_heard_(now),
      lost_at_(now) {
  text_.reserve(32);
  // Fills in the text at once, so text() is usable before the first tick.
  update(now);
}

void ConnectionStatus::on_event(const core::ConsumerEvent& event, Clock::time_point now) {
  if (std::holds_alternative<core::event::Connected>(event)) {
    // A repeated Connected while live does not restart the quiet timer.
    if (state_ != State::Live) last_heard_ = now;
    state_ = State::Live;
  } else if (std::holds_alternative<core::event::Disconnected>(event) ||
             std::holds_alternative<core::event::Error>(event)) {
    // Failed reconnects keep the time the connection was first lost.
    if (state_ != State::Down) lost_at_ = now;
    state_ = State::Down;
  }
}

void ConnectionStatus::update(Clock::time_point now) {
  if (activity_) {
    std::uint64_t count = activity_->count();
    // New activity is dated to the tick that notices it, not to the moment of the read.
    if (count != seen_) {
      seen_ = count;
      last_heard_ = now;
    }
  }
  text_.clear();
  switch (state_) {
    case State::Connecting:
      tone_ = display::StatusTone::Waiting;
      text_.append("connecting");
      break;
    case State::Down:
      tone_ = display::StatusTone::Bad;
      fmt::format_to(std::back_inserter(text_), "down {}s", whole_seconds(now - lost_at_));
      break;
    case State::Live: {
      Clock::duration silent = now - last_heard_;
      // The limit itself still counts as live: with 30 s, a silence of exactly 30 s shows "live"
      // and 31 s shows "live, quiet 31s".
      if (quiet_after_ > Clock::duration::zero() && silent > quiet_after_) {
        tone_ = display::StatusTone::Waiting;
        fmt::format_to(std::back_inserter(text_), "live, quiet {}s", whole_seconds(silent));
      } else {
        tone_ = display::StatusTone::Good;
        text_.append("live");
      }
      break;
    }
  }
}

}  // namespace orvalen::app
