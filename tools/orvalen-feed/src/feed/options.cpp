/*
 * Turns the command line into a FeedOptions or an exit status. CLI11 fills most fields directly,
 * while transport, listen address and rate arrive as text and are converted afterwards. The checks
 * that follow cover ranges and combinations of options, and later code leans on them:
 * server_identity, for one, dereferences optional paths without testing them. The first failed
 * check prints its message and ends the parse with status 2.
 */
#include "feed/options.h"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <map>

#include "orvalen/version.h"
#include "types/date_time.h"

namespace orvalen::feed {

namespace {

// "127.0.0.1:8765", "[::1]:8765" or a bare port.
std::string split_listen(const std::string& text, std::string& host, std::uint16_t& port) {
  // Returns an empty string on success, else the message to print. A bare port leaves host as the
  // caller set it, so "9000" keeps the default 127.0.0.1.
  std::string_view rest = text;
  std::string_view port_text = rest;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8765"
  // splits into "[::1]" and "8765", and the brackets then come off.
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    std::string_view h = rest.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = std::string(h);
    port_text = rest.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The digits must reach the end of the text, so "80x" is refused, as are an empty port and
  // 65536. The range is checked on the wider type, before the cast below could wrap it.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
    return "--listen: invalid port in " + text;
  }
  boost::system::error_code bad;
  // Accepts literal addresses only; a name such as localhost is refused, as nothing is resolved
  // here. An empty host, as in ":8765", fails too.
  boost::asio::ip::make_address(host, bad);
  if (bad) return "--listen: not an IP address: " + host;
  port = static_cast<std::uint16_t>(value);
  return {};
}

}  // namespace

std::variant<FeedOptions, int> parse_options(int argc, const char* const* argv) {
  FeedOptions o;
  CLI::App app{
      "orvalen-feed: a local alert service for Orvalen. Serves alerts from a JSON-lines data\n"
      "set (or generated ones) over WebSocket, QUIC, or a RabbitMQ fanout exchange."};
  app.set_version_flag("-V,--version", std::string("orvalen-feed ").append(kVersionNumber));

  std::string transport = "ws";
  std::string listen;
  std::string rate = "2";
  app.add_option("--transport", transport, "ws, wss, quic or broker")
      ->check(CLI::IsMember({"ws", "wss", "quic", "broker"}))
      ->capture_default_str();
  app.add_option("--listen", listen,
                 "address to serve on (ws/wss/quic), 127.0.0.1:PORT; port 0 picks a free one "
                 "[default: 127.0.0.1:8765, quic 127.0.0.1:4433]");
  app.add_option("--cert", o.cert_file, "server certificate chain, PEM (wss/quic)");
  app.add_option("--key", o.key_file, "server private key, PEM (wss/quic)");
  app.add_option("--ca-out", o.ca_out,
                 "without --cert: make a throwaway CA and certificate, and write the CA here");
  // The environment variable is used only when the option is not on the command line.
  app.add_option("--api-key", o.api_key, "API key clients must present (WS api_key, QUIC auth)")
      ->envname("API_KEY");
  app.add_option("--broker-url", o.broker_url, "AMQP URL of the broker (broker)")
      ->envname("RABBITMQ_URL");
  app.add_option("--exchange", o.exchange, "fanout exchange to publish to (broker)")
      ->capture_default_str();
  auto* data = app.add_option("--data", o.data_file, "JSON-lines data set to send");
  bool generate_flag = false;
  // The flag serves to rule out --data beside it; what stands for generated alerts in the result
  // is an empty data_file.
  auto* generate = app.add_flag("--generate", generate_flag,
                                "send generated alerts (the default without --data)");
  data->excludes(generate);
  app.add_option("--seed", o.seed, "seed of the generator (random by default)");
  app.add_option("--start", o.start, "RFC 3339 time of the first generated alert (now by default)");
  app.add_option("--rate", rate, "messages per second, N or N/s; 0: as fast as possible")
      ->capture_default_str();
  app.add_option("--count", o.count, "stop sending after N messages (0: no limit)");
  app.add_flag("--loop", o.loop, "start the data set again at its end");
  auto* replay = app.add_flag(
      "--replay", o.replay,
      "send at the pace of the records' own times, or of the lines' received times (a journal)");
  // needs() makes --speed without --replay a parse error instead of a setting with no effect;
  // --max-gap is tied in the same way.
  app.add_option("--speed", o.speed, "replay speed factor")->needs(replay)->capture_default_str();
  app.add_option("--max-gap", o.max_gap, "replay: longest wait between two records, in seconds")
      ->needs(replay)
      ->capture_default_str();
  app.add_option("--ping-interval", o.ping_interval,
                 "seconds between application pings (ws/wss/quic); 0: none")
      ->capture_default_str();
  app.add_flag("--keep-times", o.keep_times,
               "send the records' own times (by default each is moved to the moment it is sent)");
  bool no_wait = false;
  app.add_flag("--no-wait", no_wait,
               "start sending at once (by default ws/wss/quic wait for the first client)");
  app.add_flag("--tag-symbols", o.tag_symbols,
               "give each alert a unique symbol (Z0001A...) and send alerts only");
  app.add_option("--send-log", o.send_log,
                 "append one line per sent alert: symbol, CLOCK_MONOTONIC ns, CLOCK_REALTIME ns");
  app.add_option("--write-data", o.write_data,
                 "write the records as a data set to this file instead of serving");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the help, the version or the error. Help and version give 0; CLI11's various
    // error codes are folded into 2, the status usage_error returns.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  static const std::map<std::string, Transport> kTransports{{"ws", Transport::Ws},
                                                            {"wss", Transport::Wss},
                                                            {"quic", Transport::Quic},
                                                            {"broker", Transport::Broker}};
  // at() cannot throw, because IsMember has already limited the text to these four names. A new
  // transport has to be added in both places.
  o.transport = kTransports.at(transport);
  // Has to run before split_listen, which overwrites the default port with the one given.
  o.listen_port = o.transport == Transport::Quic ? kDefaultQuicPort : kDefaultWsPort;
  o.wait_for_client = !no_wait;

  auto usage_error = [](const std::string& message) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", message.c_str());
    return 2;
  };
  if (!listen.empty()) {
    if (auto error = split_listen(listen, o.listen_host, o.listen_port); !error.empty()) {
      return usage_error(error);
    }
  }
  std::string_view rate_text = rate;
  // "10/s" and "10" mean the same. A lone "/s" leaves nothing to convert and is refused by the
  // check below.
  if (rate_text.ends_with("/s")) rate_text.remove_suffix(2);
  const auto [end, ec] =
      std::from_chars(rate_text.data(), rate_text.data() + rate_text.size(), o.rate);
  if (ec != std::errc() || end != rate_text.data() + rate_text.size() || o.rate < 0) {
    return usage_error("--rate: expected a number of messages per second, got " + rate);
  }
  // Only checks the form; the text itself stays in the options.
  if (o.start && !parse_rfc3339(*o.start)) {
    return usage_error("--start: expected an RFC 3339 time such as 2025-03-14T13:30:00Z");
  }
  if (o.speed <= 0) return usage_error("--speed: must be greater than 0");
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // The upper bound is one day in seconds.
  if (!(o.max_gap > 0 && o.max_gap <= 86400)) {
    return usage_error("--max-gap: must be greater than 0 and at most 86400");
  }
  if (o.ping_interval < 0) return usage_error("--ping-interval: must not be negative");
  // server_identity reads the key file whenever a certificate is given, so one without the other
  // must not get through.
  if (o.cert_file.has_value() != o.key_file.has_value()) {
    return usage_error("--cert and --key go together");
  }
  const bool tls = o.transport == Transport::Wss || o.transport == Transport::Quic;
  // Without a certificate, server_identity writes its CA to ca_out, so one of the two must be set.
  // Writing a data set serves nobody and needs neither.
  if (tls && !o.cert_file && !o.ca_out && !o.write_data) {
    return usage_error(
        "wss and quic need --cert and --key, or --ca-out FILE to make a throwaway certificate "
        "whose CA clients can trust (Orvalen: connection.tls_ca_file)");
  }
  // Tested on the value rather than the option, since the URL may have come from the environment.
  if (o.transport == Transport::Broker && o.broker_url.empty() && !o.write_data) {
    return usage_error("--transport broker needs --broker-url (or RABBITMQ_URL)");
  }
  // A generated stream has no end of its own, so without a count the file would grow forever. A
  // data file is let through without one.
  if (o.write_data && !o.data_file && o.count == 0) {
    return usage_error("--write-data with generated alerts needs --count");
  }
  return o;
}

}  // namespace orvalen::feed
