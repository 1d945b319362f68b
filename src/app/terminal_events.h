#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "app/run_loop.h"
#include "display/terminal.h"
#include "events/shutdown_signal.h"
#include "types/result.h"

namespace orvalen::app {

// The terminal while the run loop owns it: raw mode and the stream of terminal
// events read by a task of its own, which ends at shutdown.
struct TerminalSession {
  display::RawMode raw_mode;
  TerminalReceiver events;
  // For events that are not keys (a new size), into the same stream.
  core::ChannelSender<TerminalEvent> more_events;

  // Restores the terminal's mode; failures are ignored.
  void leave();
  // Ctrl+Z (RawMode::suspend); a failure is logged.
  void suspend();
};

// Switches the controlling terminal to raw mode and starts reading keys.
Result<std::unique_ptr<TerminalSession>, std::string> enter_terminal(
    boost::asio::io_context& ioc, const core::ShutdownSender& shutdown);

}  // namespace orvalen::app
