#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/config.h"
#include "types/result.h"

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
  std::optional<std::string> journal;   // none: no journal
  std::optional<std::chrono::seconds> history;
  bool pipe_output = false;  // --output jsonl: journal lines on standard output, no box

  SourceKind source() const;
};

// Applies the overrides of |args| to |config| and computes the effective connection values.
Settings effective_settings(const Args& args, Config config);

// Why the journal settings cannot work (history without a journal); nothing when they can.
std::optional<std::string> journal_problem(const Settings& settings);

// The banner's connection line, without its newline. Never shows the API key or a
// broker password; of a broker cluster it shows the first node and how many follow.
std::string connection_line(const Settings& settings, std::string_view masked_broker_url);

// Where the configuration file is looked for when neither --config nor
// VANTRELLE_CONFIG names one, in order: the current directory, the user's
// configuration directory (XDG_CONFIG_HOME, else HOME/.config), then /etc.
std::vector<std::string> config_search_path(const char* xdg_config_home, const char* home);

struct ConfigChoice {
  std::string path;         // the file to load
  bool found_none = false;  // nothing named and nothing found: path is the first place
};

// The file named on the command line or in the environment, else the first of
// |search_path| that |exists|.
ConfigChoice choose_config(const Args& args, const std::vector<std::string>& search_path,
                           const std::function<bool(const std::string&)>& exists);

// Printed after the load error when no file was found: where it looked and how to start.
std::string config_not_found_help(const std::vector<std::string>& search_path);

// Why the source could never connect, naming the setting to fill in: an empty
// WebSocket URL for the WebSocket service, an empty QUIC URL for the QUIC service.
// Nothing when the settings name a connection.
std::optional<std::string> missing_connection(const Args& args, const Settings& settings);

// For a broker that could not be reached: the setting to fill in when the broker URL
// is empty. Nothing when it is set.
std::optional<std::string> missing_broker_url(const Args& args, const Settings& settings);

// What a reload of the configuration file changes while the program runs.
struct LiveSettings {
  filter::FilterSettings filter;
  std::vector<actions::ActionSettings> actions;
  std::vector<std::string> highlight_symbols;
};

// The configuration file at |args|' path read again, with the options laid over it as
// at start-up; the log says how it went. The error is the innermost cause, short enough
// for the footer.
Result<LiveSettings, std::string> reload_settings(const Args& args);

}  // namespace orvalen::app
