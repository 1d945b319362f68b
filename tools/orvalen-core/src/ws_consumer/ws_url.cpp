/*
 * Splits a ws or wss URL into what the client needs: the TLS flag, host, port, Host header and
 * request target. The text is cut from left to right, first the scheme, then the authority, then
 * the path and query. The first part that does not fit ends the parse with an error text, and
 * those texts quote no more of the URL than a well-formed scheme.
 */
#include "ws_consumer/ws_url.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "types/url_query.h"

namespace orvalen::core {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char can have, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Decides whether an unsupported scheme may be quoted in the error. Empty, longer or oddly spelled
// text is reported only as malformed.
bool is_scheme_text(std::string_view s) {
  return !s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string url_without_query(std::string_view url) { return without_query(url); }

Result<WsUrl, std::string> parse_ws_url(std::string_view url) {
  WsUrl out;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return fail(std::string("Invalid URL: missing scheme"));
  const std::string_view scheme = url.substr(0, scheme_end);
  if (equals_ignoring_case(scheme, "ws")) {
    out.tls = false;
  } else if (equals_ignoring_case(scheme, "wss")) {
    out.tls = true;
  } else if (is_scheme_text(scheme)) {
    return fail("Unsupported URL scheme: " + std::string(scheme));
  } else {
    return fail(std::string("Invalid URL: malformed scheme"));
  }

  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  // User information is dropped. The last '@' counts, so an '@' inside a password does not cut the
  // host short.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    // An IPv6 address needs brackets because its colons would look like a port: [::1]:8080 gives
    // the host ::1 and the port text 8080.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string("Invalid URL: unclosed '['"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(std::string("Invalid URL: malformed host"));
      port_text = after.substr(1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail(std::string("Invalid URL: malformed IPv6 address"));
    out.host_is_ip = true;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    boost::system::error_code ec;
    // A failure here is no error; it means that the host is a name, to be used for SNI and the
    // certificate's name check.
    boost::asio::ip::make_address_v4(std::string(host), ec);
    out.host_is_ip = !ec;
  }
  if (host.empty()) return fail(std::string("Invalid URL: empty host"));

  out.port = out.tls ? 443 : 80;
  // A colon with nothing after it counts as no port and keeps the default.
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      // Testing the value before each step keeps it from overflowing on long digit strings. 70000
      // passes the loop and is refused by the check after it.
      if (c < '0' || c > '9' || value > 65535)
        return fail(std::string("Invalid URL: invalid port"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail(std::string("Invalid URL: invalid port"));
    out.port = static_cast<std::uint16_t>(value);
  }
  out.host = std::string(host);
  // Keeps the brackets and port as written, unlike out.host.
  out.host_header = std::string(authority);

  // The fragment never goes on the wire.
  rest = rest.substr(0, rest.find('#'));
  // A target must start with a slash, so ?a=1 becomes /?a=1.
  if (rest.empty() || rest.front() == '?') out.target = "/";
  out.target.append(rest);
  return out;
}

}  // namespace orvalen::core
