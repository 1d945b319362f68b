#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "feed/pacing.h"

namespace orvalen::feed {

enum class Transport { Ws, Wss, Quic, Broker };

struct FeedOptions {
  Transport transport = Transport::Ws;
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;  // filled with the transport's default when not given
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> ca_out;
  std::optional<std::string> api_key;
  std::string broker_url;
  std::string exchange = "vantrelle.alerts.evaluated";

  std::optional<std::string> data_file;  // none: generated alerts
  std::optional<std::uint64_t> seed;
  std::optional<std::string> start;  // RFC 3339 time of the first generated alert; now if none
  double rate = 2.0;                 // messages a second; 0: as fast as possible
  std::uint64_t count = 0;           // 0: no limit
  bool loop = false;
  bool replay = false;
  double speed = 1.0;
  double max_gap = std::chrono::duration<double>(Pacer::kMaxReplayGap).count();  // seconds
  double ping_interval = 15.0;  // seconds; 0: no pings
  bool keep_times = false;
  bool wait_for_client = true;

  bool tag_symbols = false;
  std::optional<std::string> send_log;
  std::optional<std::string> write_data;  // writes the records instead of serving
};

inline constexpr std::uint16_t kDefaultWsPort = 8765;
inline constexpr std::uint16_t kDefaultQuicPort = 4433;
inline constexpr std::string_view kWsPath = "/api/ws/alerts";

// The options, or the exit status when the command line asked for help or was wrong
// (the parser has printed what to say).
std::variant<FeedOptions, int> parse_options(int argc, const char* const* argv);

}  // namespace orvalen::feed
