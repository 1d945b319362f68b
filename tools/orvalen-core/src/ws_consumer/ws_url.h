#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/result.h"

namespace orvalen::core {

// The parts of a ws:// or wss:// URL that a connection needs.
struct WsUrl {
  bool tls = false;
  std::string host;         // name or address to resolve and verify, without IPv6 brackets
  bool host_is_ip = false;  // numeric hosts get no SNI and an address check
  std::uint16_t port = 0;   // 80 for ws and 443 for wss unless the URL names one
  std::string host_header;  // the authority as written, without user information
  std::string target;       // path and query; "/" when the path is empty
};

// Parses |url|. Error texts never repeat the URL's path or query, which may hold
// the API key.
Result<WsUrl, std::string> parse_ws_url(std::string_view url);

// |url| without its query and fragment, so the API key never reaches the log.
std::string url_without_query(std::string_view url);

}  // namespace orvalen::core
