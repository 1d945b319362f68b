#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/enums.h"

namespace orvalen::app {

inline constexpr const char* kDefaultQuicUrl = "quic://localhost:4433";

// The command line, with environment fallbacks already applied.
struct Args {
  std::string config = "orvalen.toml";
  // --config or VANTRELLE_CONFIG named the file; otherwise it is looked for.
  bool config_named = false;
  std::optional<std::string> rabbitmq_url;
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
  std::string protocol = "ws";
  std::string quic_url = kDefaultQuicUrl;
  std::optional<std::string> tier;
  std::optional<std::size_t> lines;
  bool standard = false;
  bool status = false;
  std::optional<std::string> log_file;
  // --symbols and --types: in place of the [filter] keys of the file.
  std::optional<std::vector<std::string>> symbols;
  std::optional<std::vector<AlertType>> types;
  std::optional<std::string> journal;
  std::optional<std::chrono::seconds> history;
  std::string output = "box";
};

// Parsing ended the program early (help, version or a usage error): the exit
// status, the text already printed.
struct ExitNow {
  int status;
};

std::variant<Args, ExitNow> parse_command_line(int argc, const char* const* argv);

}  // namespace orvalen::app
