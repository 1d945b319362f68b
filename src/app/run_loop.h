#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/alert_rules.h"
#include "app/connection_status.h"
#include "display/alert_display.h"
#include "display/frame_writer.h"
#include "events/alert_channel.h"
#include "events/channel.h"
#include "events/shutdown_signal.h"
#include "messages/news_context.h"

namespace orvalen::app {

// A terminal event as the run loop sees it: a key press with its command, or a new size.
struct TerminalEvent {
  TerminalEvent() = default;
  // A key press; |quit_key| for a quit key, whatever its command.
  explicit TerminalEvent(bool quit_key, display::Command key_command = display::Command::None)
      : quit(quit_key), command(key_command) {}
  static TerminalEvent key(display::Command key_command) {
    return TerminalEvent(key_command == display::Command::Quit, key_command);
  }
  static TerminalEvent resize(display::TerminalSize size) {
    TerminalEvent event;
    event.resized = size;
    return event;
  }

  bool quit = false;
  display::Command command = display::Command::None;
  // The terminal's size, read as soon as it changed; no key then.
  std::optional<display::TerminalSize> resized;
};
using TerminalReceiver = core::ChannelReceiver<TerminalEvent>;

// What the loop asks of the terminal it draws on; either may be empty.
struct TerminalHooks {
  // Ctrl+Z: gives the terminal back and stops the program as any terminal program
  // stops; returns once it is continued, with the terminal's mode back.
  std::function<void()> suspend;
  // The terminal's size now; none when it tells none.
  std::function<std::optional<display::TerminalSize>()> size;
};

// How long the footer shows how a reload went.
inline constexpr std::chrono::seconds kNoticeTime{5};

enum class LoopEnd { Quit, ChannelClosed };

// Draws on every tick, feeds alerts and news to the display and watches the keys,
// until a quit key (the shutdown signal is raised) or the closing of the alert
// channel. Each pass takes whatever is ready (at most kMaxBatch alerts, so the keys
// get their turn in a burst), looked at in a random order, and then draws once if
// anything asked for a redraw, at most once per kMinFramePeriod: alerts that come one
// at a time still draw one frame each. With |status|, connection events move it and each tick hands
// its state to the display before drawing; a change alone never draws. With |writer| (the display's
// output), the loop also writes on whenever the terminal takes more. Keys other than quit go to
// the display's view; a resize fits the box to the new size; with |hooks|, Ctrl+Z suspends.
// With |rules|, each alert goes through them before the display (see AlertRules), the
// journal is written on every tick, and the key r reloads the rules (reported in the
// footer for kNoticeTime).
boost::asio::awaitable<LoopEnd> run_loop(
    display::AlertDisplay& display, core::AlertReceiver& alerts, TerminalReceiver& terminal,
    const core::ShutdownSender& shutdown, boost::asio::steady_timer::duration tick,
    ConnectionStatus* status = nullptr, display::FrameWriter* writer = nullptr,
    const TerminalHooks* hooks = nullptr, AlertRules* rules = nullptr);

// Alerts handled at most in one pass before the keys and the tick are looked at again.
inline constexpr std::size_t kMaxBatch = 4096;
// The shortest time between two frames. A terminal shows a few dozen frames a second:
// alerts that come closer together than this are a burst, and are drawn as one frame.
inline constexpr std::chrono::microseconds kMinFramePeriod{1000};
// How long Ctrl+Z waits at most for the terminal to take the erased box before the
// program stops.
inline constexpr std::chrono::milliseconds kSuspendGrace{300};

// The tick's period for |milliseconds|; one too long for the clock never comes.
boost::asio::steady_timer::duration tick_period(std::uint64_t milliseconds);

// The news step: breaking news is attached to the listed rows of its symbol.
void apply_news_context(display::AlertDisplay& display, const core::NewsContext& news);

}  // namespace orvalen::app
