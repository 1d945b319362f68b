#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "events/source_activity.h"
#include "source/reconnect_loop.h"
#include "ws_consumer/ws_client.h"

namespace orvalen::core {

struct WsSourceSettings {
  // ws:// or wss://, with the api_key query parameter already added when configured.
  std::string url;
  // A PEM file of further trusted CA certificates for wss, besides the compiled-in roots.
  std::optional<std::string> tls_ca_file;
  std::chrono::steady_clock::duration connect_timeout = kWsConnectTimeout;
  std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay;
  // Marked for every message and ping read; none is kept when null.
  std::shared_ptr<SourceActivity> activity = nullptr;
};

// The WebSocket alert source: keeps one connection to the alert service, sends
// Row, News, Connected and Disconnected on |sender|, reconnects after every
// failure, and ends only once |shutdown| is true. Spawn it on a strand.
boost::asio::awaitable<void> run_ws_consumer(WsSourceSettings settings, AlertSender sender,
                                             ShutdownReceiver shutdown);

}  // namespace orvalen::core
