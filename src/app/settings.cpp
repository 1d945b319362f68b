/*
 * Merges the command line with the loaded configuration file into one Settings value and derives
 * from it the texts that describe or diagnose the connection. Settings::source() picks the
 * connection kind, and the banner line and both missing-setting checks follow it. Finding the file
 * runs from config_search_path through choose_config to config_not_found_help, which reads the
 * path list by position. reload_settings goes through effective_settings again, so options given
 * at start still apply.
 */
#include "app/settings.h"

#include <fmt/format.h>

#include "types/log_target.h"
#include "types/url_mask.h"
#include "types/url_query.h"

namespace orvalen::app {

// The order decides: "quic" wins even when a WebSocket URL is set, and a WebSocket URL that is
// present but empty still selects WebSocket. missing_connection can then report the empty URL,
// which falling through to the broker would hide.
SourceKind Settings::source() const {
  if (protocol == "quic") return SourceKind::Quic;
  if (websocket_url) return SourceKind::WebSocket;
  return SourceKind::Broker;
}

Settings effective_settings(const Args& args, Config config) {
  if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  // This flag and the next can only switch something on; without them the file's value stands.
  if (args.standard) config.display.display_mode = display::DisplayMode::Standard;
  if (args.status) config.display.show_status = true;
  // A given list replaces the file's whole list; the two are not merged.
  if (args.symbols) config.filter.symbols = *args.symbols;
  if (args.types) config.filter.types = *args.types;

  Settings s;
  s.config_path = args.config;
  s.websocket_url = args.websocket_url ? args.websocket_url : config.connection.websocket_url;
  s.api_key = args.api_key ? args.api_key : config.connection.api_key;
  // For the protocol and the QUIC URL the file comes first and the argument only fills a gap, the
  // reverse of the other values. missing_connection relies on this when it looks at the file's
  // quic_url first.
  s.protocol = config.connection.protocol.value_or(args.protocol);
  s.quic_url = config.connection.quic_url.value_or(args.quic_url);
  s.log_file = args.log_file ? args.log_file : config.log.log_file;
  s.journal = args.journal ? args.journal : config.journal.path;
  s.history = args.history ? args.history : config.journal.history;
  s.pipe_output = args.output == "jsonl";
  // From here on the URL may carry the key, so whatever prints it has to mask it or drop its
  // query. An empty key adds no parameter.
  if (s.websocket_url && s.api_key && !s.api_key->empty()) {
    // Percent-encoded, so that the service decodes the key exactly as configured.
    s.websocket_url = with_query_parameter(*s.websocket_url, "api_key", *s.api_key);
  }
  // Moved last, since the lines above still read |config|. Its connection section stays as the
  // file gave it, which lets missing_connection tell an empty value in the file from an empty
  // option.
  s.config = std::move(config);
  return s;
}

std::optional<std::string> journal_problem(const Settings& s) {
  // Tested before the history, so that history with an empty path is reported as a path problem.
  if (s.journal && s.journal->empty()) {
    return fmt::format(
        "the journal path is empty: give a file with --journal or path in [journal] of {}",
        s.config_path);
  }
  if (s.history && !s.journal) {
    return fmt::format(
        "history needs a journal to read: give one with --journal or path in [journal] of {}",
        s.config_path);
  }
  return std::nullopt;
}

std::string connection_line(const Settings& s, std::string_view masked_broker_url) {
  switch (s.source()) {
    case SourceKind::Quic:
      return fmt::format("Connection: QUIC ({}){}", mask_url(s.quic_url),
                         s.api_key ? " (with auth)" : "");
    case SourceKind::WebSocket: {
      // Masked before it is cut: a '?' in a password must not end the shown text early.
      const std::string shown = mask_url(*s.websocket_url);
      // effective_settings put the key into the query, so the whole query is left out and "(with
      // auth)" stands in for it.
      if (s.api_key)
        return fmt::format("Connection: WebSocket ({} (with auth))", without_query(shown));
      return fmt::format("Connection: WebSocket ({})", shown);
    }
    case SourceKind::Broker:
      break;
  }
  // Two failover URLs add "(+2 failover)" after the first node. |masked_broker_url| is printed as
  // it comes, so the caller must have masked it.
  const auto failover = s.config.rabbitmq.failover_urls.size();
  if (failover == 0) return fmt::format("Connection: RabbitMQ ({})", masked_broker_url);
  return fmt::format("Connection: RabbitMQ ({} (+{} failover))", masked_broker_url, failover);
}

namespace {

constexpr std::string_view kFileName = "orvalen.toml";
constexpr std::string_view kExample = "/usr/share/doc/orvalen/orvalen.toml";

}  // namespace

// Gives three places, or two when neither variable yields a user directory. With XDG_CONFIG_HOME
// "/x" the second is "/x/orvalen/orvalen.toml"; with "x" it is ignored and HOME decides.
// config_not_found_help depends on this order and count.
std::vector<std::string> config_search_path(const char* xdg_config_home, const char* home) {
  std::vector<std::string> path{std::string(kFileName)};
  // A relative XDG_CONFIG_HOME is not one, by the XDG rules.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    path.push_back(fmt::format("{}/orvalen/{}", xdg_config_home, kFileName));
  } else if (home != nullptr && home[0] != '\0') {
    path.push_back(fmt::format("{}/.config/orvalen/{}", home, kFileName));
  }
  path.push_back(fmt::format("/etc/orvalen/{}", kFileName));
  return path;
}

ConfigChoice choose_config(const Args& args, const std::vector<std::string>& search_path,
                           const std::function<bool(const std::string&)>& exists) {
  // A named file is taken without asking |exists|, so a wrong name surfaces when it is loaded. The
  // test for an empty list also keeps front() below valid.
  if (args.config_named || search_path.empty()) return ConfigChoice{.path = args.config};
  for (const std::string& candidate : search_path) {
    if (exists(candidate)) return ConfigChoice{.path = candidate};
  }
  return ConfigChoice{.path = search_path.front(), .found_none = true};
}

std::string config_not_found_help(const std::vector<std::string>& search_path) {
  std::string text = "No configuration file found; looked for:\n";
  for (const std::string& place : search_path) {
    text += fmt::format("    {}{}\n", place.front() == '/' ? "" : "./", place);
  }
  // The user's own directory when there is one, else the current one.
  std::string target = search_path.size() > 2 ? search_path[1] : std::string(kFileName);
  text += "To start, copy the example and fill in its connection:\n";
  // Only a target with a directory part needs mkdir: "/x/orvalen/orvalen.toml" gives "/x/orvalen",
  // while plain "orvalen.toml" skips the line.
  if (const auto slash = target.rfind('/'); slash != std::string::npos) {
    text += fmt::format("    mkdir -p {}\n", target.substr(0, slash));
  }
  text += fmt::format("    cp {} {}\n", kExample, target);
  text += "or name a file with --config FILE (or VANTRELLE_CONFIG).\n";
  return text;
}

std::optional<std::string> missing_connection(const Args& args, const Settings& s) {
  const ConnectionConfig& file = s.config.connection;
  switch (s.source()) {
    case SourceKind::Quic:
      if (!s.quic_url.empty()) return std::nullopt;
      if (file.quic_url) {
        return fmt::format(
            "quic_url in [connection] of {} is empty: fill in the QUIC alert service's URL "
            "(quic://host:4433)",
            s.config_path);
      }
      return std::string("the QUIC URL given by --quic-url or QUIC_URL is empty");
    case SourceKind::WebSocket: {
      // Looks at the option and the file, not at the effective URL: once a key has been appended,
      // that one may no longer be empty. The option hides the file's value, so it is judged alone.
      if (args.websocket_url) {
        if (!args.websocket_url->empty()) return std::nullopt;
        return std::string("the WebSocket URL given by --websocket-url or WEBSOCKET_URL is empty");
      }
      if (file.websocket_url && !file.websocket_url->empty()) return std::nullopt;
      return fmt::format(
          "websocket_url in [connection] of {} is empty: fill in the WebSocket alert service's "
          "URL (wss://host/api/ws/alerts), or pass --websocket-url",
          s.config_path);
    }
    case SourceKind::Broker:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> missing_broker_url(const Args& args, const Settings& s) {
  if (s.source() != SourceKind::Broker || !s.config.rabbitmq.url.empty()) return std::nullopt;
  // The option replaces the file's URL even when it is empty, so when it was given it is the
  // cause, whatever the file holds.
  if (args.rabbitmq_url) {
    return std::string("the broker URL given by --rabbitmq-url or RABBITMQ_URL is empty");
  }
  return fmt::format(
      "No connection is configured in {}: fill in websocket_url in [connection] (a WebSocket "
      "alert service) or url in [rabbitmq] (a RabbitMQ broker), or pass --websocket-url or "
      "--rabbitmq-url",
      s.config_path);
}

Result<LiveSettings, std::string> reload_settings(const Args& args) {
  // Reads the path from |args|, so a file picked by choose_config must have been stored there
  // beforehand.
  auto loaded = load_config(args.config);
  if (!loaded) {
    const ErrorChain& error = loaded.error();
    std::string why;
    // The log gets the whole chain and the caller only its last link: messages "a", "b", "c" are
    // logged as "a: b: c" and returned as "c".
    for (const std::string& message : error.messages()) why += (why.empty() ? "" : ": ") + message;
    log_target("orvalen_tui").error("Failed to reload config from {}: {}", args.config, why);
    return fail(error.messages().back());
  }
  Settings settings = effective_settings(args, std::move(loaded).value());
  spdlog::logger& log = log_target("orvalen_tui");
  for (const std::string& line : settings.config.ignored) log.warn("Config: {}", line);
  log.info("Config reloaded from {}: {} action(s)", args.config, settings.config.actions.size());
  // Only these three parts leave the freshly built Settings; other edits to the file, such as a
  // new broker URL, are dropped with it. The actions are counted for the log before they are moved
  // away here.
  return LiveSettings{std::move(settings.config.filter), std::move(settings.config.actions),
                      std::move(settings.config.display.highlight_symbols)};
}

}  // namespace orvalen::app
