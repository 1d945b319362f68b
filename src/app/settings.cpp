#include "app/settings.h"

#include <fmt/format.h>

#include "types/url_mask.h"
#include "types/url_query.h"

namespace orvalen::app {

SourceKind Settings::source() const {
  if (protocol == "quic") return SourceKind::Quic;
  if (websocket_url) return SourceKind::WebSocket;
  return SourceKind::Broker;
}

Settings effective_settings(const Args& args, Config config) {
  if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  if (args.standard) config.display.display_mode = display::DisplayMode::Standard;
  if (args.status) config.display.show_status = true;

  Settings s;
  s.config_path = args.config;
  s.websocket_url = args.websocket_url ? args.websocket_url : config.connection.websocket_url;
  s.api_key = args.api_key ? args.api_key : config.connection.api_key;
  s.protocol = config.connection.protocol.value_or(args.protocol);
  s.quic_url = config.connection.quic_url.value_or(args.quic_url);
  s.log_file = args.log_file ? args.log_file : config.log.log_file;
  if (s.websocket_url && s.api_key && !s.api_key->empty()) {
    // Percent-encoded, so that the service decodes the key exactly as configured.
    s.websocket_url = with_query_parameter(*s.websocket_url, "api_key", *s.api_key);
  }
  s.config = std::move(config);
  return s;
}

std::string connection_line(const Settings& s, std::string_view masked_broker_url) {
  switch (s.source()) {
    case SourceKind::Quic:
      return fmt::format("Connection: QUIC ({}){}", mask_url(s.quic_url),
                         s.api_key ? " (with auth)" : "");
    case SourceKind::WebSocket: {
      // Masked before it is cut: a '?' in a password must not end the shown text early.
      const std::string shown = mask_url(*s.websocket_url);
      if (s.api_key)
        return fmt::format("Connection: WebSocket ({} (with auth))", without_query(shown));
      return fmt::format("Connection: WebSocket ({})", shown);
    }
    case SourceKind::Broker:
      break;
  }
  const auto failover = s.config.rabbitmq.failover_urls.size();
  if (failover == 0) return fmt::format("Connection: RabbitMQ ({})", masked_broker_url);
  return fmt::format("Connection: RabbitMQ ({} (+{} failover))", masked_broker_url, failover);
}

}  // namespace orvalen::app
