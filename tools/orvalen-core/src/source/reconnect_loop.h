#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "events/alert_channel.h"
#include "events/shutdown_signal.h"

namespace orvalen::core {

// How one connection attempt ended.
struct AttemptStopped {};
struct AttemptFailed {
  std::string error;
  // The attempt logged the failure itself; the loop only sends Disconnected.
  bool logged = false;
};
using AttemptOutcome = std::variant<AttemptStopped, AttemptFailed>;

// The fixed texts of one source's reconnect loop.
struct ReconnectTexts {
  std::string_view shutdown_requested;  // INFO when the signal is already true at the top
  std::string_view error_prefix;        // ERROR prefix + error, e.g. "WebSocket error: "
  std::string_view reconnecting;        // INFO after the pause
};

inline constexpr std::chrono::seconds kReconnectDelay{5};

// Runs attempts one after another until the shutdown signal stops the source:
// every failure is logged once, followed by Disconnected carrying the error and a
// fixed pause that a change of the signal cuts short.
boost::asio::awaitable<void> run_reconnect_loop(
    spdlog::logger& log, const ReconnectTexts& texts, const AlertSender& sender,
    ShutdownReceiver& shutdown, const std::function<boost::asio::awaitable<AttemptOutcome>()>& attempt,
    std::chrono::steady_clock::duration delay = kReconnectDelay);

}  // namespace orvalen::core
