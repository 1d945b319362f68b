#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "types/error_chain.h"
#include "types/result.h"

namespace orvalen::app {

enum class DisplayMode : std::uint8_t { Compact, Standard };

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
  std::string alerts_exchange = "vantrelle.alerts.evaluated";
  std::uint16_t prefetch_count = 10;
};

struct DisplayConfig {
  std::size_t max_alerts = 1000;
  std::string min_tier = "C";
  bool audio_alerts = true;
  std::uint64_t update_interval_ms = 500;
  std::size_t display_lines = 3;
  DisplayMode display_mode = DisplayMode::Standard;
  bool always_on_top = false;
};

struct Config {
  AgentConfig agent;
  ConnectionConfig connection;
  RabbitMQConfig rabbitmq;
  DisplayConfig display;
};

// Reads and parses the file at |path|. Errors: "Failed to read config: <path>" over
// the system's message, or "Failed to parse config: <path>" over the parser's.
Result<Config, ErrorChain> load_config(const std::string& path);

// Parses TOML text; the error is the parser's message.
Result<Config, std::string> parse_config(std::string_view text);

}  // namespace orvalen::app
