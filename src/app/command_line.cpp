/*
 * Turns the arguments and the environment into an Args, or prints help, the version or a usage
 * error and returns an exit status. CLI11 matches the options and falls back to environment
 * values; its checks call the small parsers here, so bad text is refused during the parse. Options
 * whose text needs converting are bound to local strings, and their fields are filled once the
 * parse has succeeded, which lets those steps rely on text that passed its check.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>

#include "journal/history.h"
#include "orvalen/version.h"

namespace orvalen::app {
namespace {

constexpr const char* kAbout = "Orvalen - Real-time terminal display of trading alerts";
constexpr const char* kLongAbout =
    "Orvalen - Real-time terminal display of trading alerts\n\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

// Decimal digits with an optional leading "+", within the machine word.
std::optional<std::size_t> parse_lines(const std::string& text) {
  // One plus sign is taken off here because from_chars accepts none: "+25" gives 25, while "++25",
  // "-5" and the empty text give nothing.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: "25x" parses as 25 without an error but stops before the end, and a
  // number too large for size_t sets |ec|.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The comma-separated items of |text|, each without the blanks around it; empty items
// are dropped, so "" is an empty list.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    auto comma = text.find(',');
    // With no comma left, |comma| is npos, so the item is the whole rest and |text| becomes empty,
    // which ends the loop: " AAPL,, MSFT" gives AAPL and MSFT.
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
  }
  return items;
}

std::string alert_type_names() {
  std::string names;
  for (std::string_view name : kAlertTypeNames) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

// The first name of |text| that is no alert type, in the parser's words; empty when all are.
std::string bad_alert_type(const std::string& text) {
  // Splits the text as the conversion after the parse does, so a name that passes here converts
  // there as well. A list without names has no bad name and passes.
  for (const std::string& name : split_list(text)) {
    if (!parse_alert_type(name)) {
      return "unknown alert type '" + name + "'; the types are " + alert_type_names();
    }
  }
  return std::string();
}

}  // namespace

std::variant<Args, ExitNow> parse_command_line(int argc, const char* const* argv) {
  Args args;
  CLI::App app(kAbout, "orvalen");
  // The two help flags stay distinct so that each raises its own exception below; only --help
  // swaps in the longer description.
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.set_help_all_flag("--help", "Print help");
  app.set_version_flag("-V,--version", std::string("orvalen ").append(kVersion), "Print version");

  app.add_option("-c,--config", args.config, "Path to configuration file")
      ->option_text("<CONFIG>")
      ->envname("VANTRELLE_CONFIG")
      ->capture_default_str();
  app.add_option("--rabbitmq-url", args.rabbitmq_url, "RabbitMQ URL (overrides config file)")
      ->option_text("<RABBITMQ_URL>")
      ->envname("RABBITMQ_URL");
  app.add_option("--websocket-url", args.websocket_url,
                 "WebSocket URL (overrides RabbitMQ connection) e.g., "
                 "wss://alerts.example.com/api/ws/alerts")
      ->option_text("<WEBSOCKET_URL>")
      ->envname("WEBSOCKET_URL");
  app.add_option("--api-key", args.api_key, "API key for authentication")
      ->option_text("<API_KEY>")
      ->envname("API_KEY");
  app.add_option("--protocol", args.protocol, "Transport protocol: ws (default) or quic")
      ->option_text("<PROTOCOL>")
      ->envname("PROTOCOL")
      ->capture_default_str();
  app.add_option("--quic-url", args.quic_url, "QUIC URL (used when --protocol quic)")
      ->option_text("<QUIC_URL>")
      ->envname("QUIC_URL")
      ->capture_default_str();
  app.add_option("-t,--tier", args.tier, "Minimum quality tier to display (A, B, or C)")
      ->option_text("<TIER>");
  // Kept as text so that parse_lines decides what a number is, both in the check and in the
  // conversion after the parse.
  std::string lines_text;
  app.add_option("-n,--lines", lines_text, "Number of alert lines to display")
      ->option_text("<LINES>")
      ->check(
          [](const std::string& text) {
            // CLI11 takes an empty string from a check as acceptance and other text as the reason
            // for refusal.
            return parse_lines(text) ? std::string() : "invalid digit found in string";
          },
          "LINES");
  app.add_flag("--standard", args.standard,
               "Use standard display mode (2 lines per alert with company info)");
  app.add_flag("--status", args.status,
               "Show the connection state (connecting, live, down, quiet) in the footer");
  app.add_option("--log-file", args.log_file,
                 "Log file (overrides config file; default /tmp/orvalen.log)")
      ->option_text("<LOG_FILE>");
  std::string symbols_text;
  app.add_option("--symbols", symbols_text,
                 "Show only these symbols, comma-separated (overrides symbols in [filter])")
      ->option_text("<SYMBOLS>");
  std::string types_text;
  app.add_option("--types", types_text,
                 "Show only these alert types, comma-separated: hod_break, lod_break, "
                 "volume_acceleration, top_reversal, bottom_reversal, squeeze, micro_squeeze, "
                 "open_momentum (overrides types in [filter])")
      ->option_text("<TYPES>")
      ->check(bad_alert_type, "TYPES");

  app.add_option("--journal", args.journal,
                 "Append every alert and news to this file (overrides config file; %Y-%m-%d in "
                 "it gives a file per day)")
      ->option_text("<JOURNAL>");
  std::string history_text;
  app.add_option(
         "--history", history_text,
         "Start with the journal's alerts of the last SPAN (e.g. 30m, 2h; units s, m, h, d)")
      ->option_text("<SPAN>")
      ->check(
          [](const std::string& text) {
            return journal::parse_span(text)
                       ? std::string()
                       : "expected a span such as 30m or 2h (units s, m, h, d)";
          },
          "SPAN");
  app.add_option("--output", args.output,
                 "box (default): the alert box; jsonl: one JSON line per alert and news on "
                 "standard output, no terminal needed")
      ->option_text("<OUTPUT>")
      ->check(CLI::IsMember({"box", "jsonl"}))
      ->capture_default_str();

  // CLI11 reports help and version requests as exceptions derived from ParseError, so the two help
  // handlers must come before the general one.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForAllHelp&) {
    app.description(kLongAbout);
    std::cout << app.help() << std::flush;
    return ExitNow{0};
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return ExitNow{0};
  } catch (const CLI::ParseError& e) {
    // A version request ends here with zero; the library's other codes all become status 2, after
    // a usage line.
    if (app.exit(e, std::cout, std::cerr) == 0) return ExitNow{0};
    std::cerr << "\nUsage: orvalen [OPTIONS]\n" << std::flush;
    return ExitNow{2};
  }
  // The parser's fallback skips a variable set to the empty text; set is set.
  auto from_environment = [&app](const char* option, const char* name, auto& field) {
    // An option given on the command line wins, as count() is then above zero. Otherwise
    // RABBITMQ_URL set to "" gives an engaged empty string, which differs from a variable that is
    // not set.
    const char* value = std::getenv(name);
    if (value != nullptr && *value == '\0' && app.count(option) == 0) field = std::string();
  };
  from_environment("--config", "VANTRELLE_CONFIG", args.config);
  from_environment("--rabbitmq-url", "RABBITMQ_URL", args.rabbitmq_url);
  from_environment("--websocket-url", "WEBSOCKET_URL", args.websocket_url);
  from_environment("--api-key", "API_KEY", args.api_key);
  from_environment("--protocol", "PROTOCOL", args.protocol);
  from_environment("--quic-url", "QUIC_URL", args.quic_url);
  // Set only when the option was given, so "--symbols ," yields an empty list while no --symbols
  // leaves nullopt.
  if (app.count("--lines") > 0) args.lines = parse_lines(lines_text);
  if (app.count("--symbols") > 0) args.symbols = split_list(symbols_text);
  if (app.count("--types") > 0) {
    // Engaged before the loop, so a list without names still counts as given. The dereference
    // below relies on bad_alert_type having refused unknown names.
    args.types.emplace();
    for (const std::string& name : split_list(types_text))
      args.types->push_back(*parse_alert_type(name));
  }
  if (app.count("--history") > 0) args.history = journal::parse_span(history_text);
  // Tests for the variable itself and not its content, so an empty VANTRELLE_CONFIG counts as
  // naming the file too.
  args.config_named = app.count("--config") > 0 || std::getenv("VANTRELLE_CONFIG") != nullptr;
  return args;
}

}  // namespace orvalen::app
