#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "events/source_activity.h"
#include "quic/client_connection.h"
#include "source/reconnect_loop.h"

namespace orvalen::core {

inline constexpr std::string_view kQuicAlertsAlpn = "vantrelle-alerts";

struct QuicSourceSettings {
  std::string url;  // quic://host:port
  // Sent in the authentication message; an empty key when absent.
  std::optional<std::string> api_key;
  // A PEM file of further trusted CA certificates, besides the compiled-in roots.
  std::optional<std::string> tls_ca_file;
  std::chrono::steady_clock::duration connect_timeout = quic::kHandshakeTimeout;
  std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay;
  // Marked for every message read, pings included; none is kept when null.
  std::shared_ptr<SourceActivity> activity = nullptr;
};

// The QUIC alert source: authenticates on a control stream, reads one message per
// unidirectional stream, sends Row, News, Connected and Disconnected on |sender|,
// answers pings, reconnects after every failure and ends only once |shutdown| is
// true. Spawn it on a strand.
boost::asio::awaitable<void> run_quic_consumer(QuicSourceSettings settings, AlertSender sender,
                                               ShutdownReceiver shutdown);

}  // namespace orvalen::core
