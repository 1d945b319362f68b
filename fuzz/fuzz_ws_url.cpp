// WebSocket service URLs from the configuration and the command line.

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "ws_consumer/ws_url.h"

namespace {

using orvalen::core::parse_ws_url;
using orvalen::core::WsUrl;

// The length test comes first, so the three index reads stay in range. Case is folded, so "WSS"
// counts as TLS too, and the casts are needed because tolower is undefined for a negative char,
// which fuzzed bytes can produce.
bool is_wss(std::string_view scheme) {
  return scheme.size() == 3 && std::tolower(static_cast<unsigned char>(scheme[0])) == 'w' &&
         std::tolower(static_cast<unsigned char>(scheme[1])) == 's' &&
         std::tolower(static_cast<unsigned char>(scheme[2])) == 's';
}

// The error never carries the path or query, which may hold the API key.
void check_error(std::string_view url, const std::string& error) {
  constexpr std::array<std::string_view, 6> kFixed = {
      "Invalid URL: missing scheme",         "Invalid URL: malformed scheme",
      "Invalid URL: unclosed '['",           "Invalid URL: malformed host",
      "Invalid URL: malformed IPv6 address", "Invalid URL: empty host"};
  if (std::find(kFixed.begin(), kFixed.end(), error) != kFixed.end()) return;
  if (error == "Invalid URL: invalid port") return;
  const std::string scheme_only =
      "Unsupported URL scheme: " + std::string(url.substr(0, url.find("://")));
  require(error == scheme_only, "unexpected error text");
}

void check_parts(std::string_view url, const WsUrl& parsed) {
  require(parsed.tls == is_wss(url.substr(0, url.find("://"))), "tls differs from the scheme");
  require(!parsed.host.empty(), "empty host");
  require(parsed.port != 0, "port 0");
  require(parsed.host_header.find_first_of("/?#@") == std::string::npos,
          "authority holds a delimiter");
  // An IPv6 host is kept without its brackets while host_header keeps them, so they are put back
  // before comparing: "[::1]:8080" gives written "[::1]" and leaves ":8080" as the port part.
  const bool bracketed = parsed.host_header.starts_with('[');
  const std::string written = bracketed ? "[" + parsed.host + "]" : parsed.host;
  require(parsed.host_header.starts_with(written), "host is not the authority's host");
  const std::string_view port_part = std::string_view(parsed.host_header).substr(written.size());
  require(port_part.empty() || port_part.front() == ':', "host followed by other than a port");
  if (bracketed) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(parsed.host, ec);
    require(!ec && parsed.host_is_ip, "bracketed host is not an IPv6 address");
  } else {
    // Without brackets a colon can only introduce the port, so one left in the host means the
    // split went wrong.
    require(parsed.host.find(':') == std::string::npos, "colon in a host name");
  }
  require(parsed.target.starts_with('/'), "target does not start with '/'");
  require(parsed.target.find('#') == std::string::npos, "fragment in the target");

  // Written back as the connection would use it, the URL parses to the same parts.
  const std::string again_text =
      std::string(parsed.tls ? "wss://" : "ws://") + parsed.host_header + parsed.target;
  auto again = parse_ws_url(again_text);
  // This aborts on an error, so the dereferences below are reached only with a value.
  require(again.has_value(), "parts written back do not parse");
  require(again->tls == parsed.tls && again->host == parsed.host &&
              again->host_is_ip == parsed.host_is_ip && again->port == parsed.port &&
              again->host_header == parsed.host_header && again->target == parsed.target,
          "parts written back parse differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_ws_url(url);
  if (!parsed) {
    require(!parsed.error().empty(), "error without text");
    check_error(url, parsed.error());
  } else {
    check_parts(url, *parsed);
  }
  const std::string shown = orvalen::core::url_without_query(url);
  require(url.starts_with(shown) && shown.find('?') == std::string_view::npos,
          "query left in the logged URL");
  return 0;
}
