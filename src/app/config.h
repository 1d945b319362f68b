#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_settings.h"
#include "display/display_config.h"
#include "filter/alert_filter.h"
#include "types/error_chain.h"
#include "types/result.h"

namespace orvalen::app {

struct AgentConfig {
  std::string id = "orvalen-1";
  std::string log_level = "info";
};

struct ConnectionConfig {
  std::optional<std::string> websocket_url;
  std::optional<std::string> quic_url;
  std::optional<std::string> protocol;
  std::optional<std::string> api_key;
  // Extra trusted CA certificates (PEM file) for wss and QUIC, beside the built-in roots.
  std::optional<std::string> tls_ca_file;
};

struct RabbitMQConfig {
  std::string url;
  // Further nodes of the broker's cluster, tried in turn after url.
  std::vector<std::string> failover_urls;
  std::string alerts_exchange = "vantrelle.alerts.evaluated";
  std::uint16_t prefetch_count = 10;
};

struct LogConfig {
  // Where to log instead of the default file.
  std::optional<std::string> log_file;
};

struct JournalConfig {
  // Where every alert and news context is appended; "%Y-%m-%d" gives a file per day.
  std::optional<std::string> path;
  // How far back the journal fills the list at start.
  std::optional<std::chrono::seconds> history;
};

struct Config {
  AgentConfig agent;
  ConnectionConfig connection;
  RabbitMQConfig rabbitmq;
  display::DisplayConfig display;
  LogConfig log;
  JournalConfig journal;
  // Which rows are shown at all ([filter]), and what runs for them ([[action]]).
  filter::FilterSettings filter;
  std::vector<actions::ActionSettings> actions;
  // One line for each section and key of the file that nothing reads, in file order
  // ("unknown key x in [display] (ignored)"); they are ignored, so a typo is named.
  std::vector<std::string> ignored;
};

// Reads and parses the file at |path|. Errors: "Failed to read config: <path>" over
// the system's message, or "Failed to parse config: <path>" over the parser's.
Result<Config, ErrorChain> load_config(const std::string& path);

// Parses TOML text; the error is the parser's message.
Result<Config, std::string> parse_config(std::string_view text);

}  // namespace orvalen::app
