#pragma once

#include <optional>
#include <string>

#include "app/command_line.h"
#include "app/config.h"

namespace orvalen::app {

enum class SourceKind { Quic, WebSocket, Broker };

// The effective configuration: the file with the command line laid over it.
struct Settings {
  std::string config_path;
  Config config;
  std::optional<std::string> websocket_url;  // with the API key appended when there is one
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> log_file;  // none: the default log file

  SourceKind source() const;
};

// Applies the overrides of |args| to |config| and computes the effective connection values.
Settings effective_settings(const Args& args, Config config);

// The banner's connection line, without its newline. Never shows the API key or a
// broker password; of a broker cluster it shows the first node and how many follow.
std::string connection_line(const Settings& settings, std::string_view masked_broker_url);

}  // namespace orvalen::app
