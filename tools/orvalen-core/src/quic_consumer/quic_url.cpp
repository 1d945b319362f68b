#include "quic_consumer/quic_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "types/url_mask.h"

namespace orvalen::core {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kScheme = "quic://";

// Digits only, as a numeric socket address writes its port.
std::optional<std::uint16_t> strict_port(std::string_view text) {
  // Five digits at most keep the value within 99999, so it cannot overflow; from_chars takes no
  // sign for an unsigned, so "+443" is refused here.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<udp::endpoint> numeric_socket_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = strict_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto host = text.substr(0, colon);
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(v6, *port);
  }
  // inet_pton's form: exactly four decimal parts, no leading zeros.
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec || host.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  return udp::endpoint(v4, *port);
}

// A decimal number up to 65535 with an optional leading "+".
Result<std::uint16_t, std::string> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(std::string("invalid digit found in string"));
  }
  // Leading zeros go before the length test, so "000443" becomes 443. For "0" no digit is left,
  // from_chars fails and value keeps its initial 0.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  unsigned long value = 0;
  // Six significant digits or more are refused by length alone; 70000 has five and is caught by
  // the comparison.
  if (digits.size() > 5 ||
      (std::from_chars(digits.data(), digits.data() + digits.size(), value), value > 65535)) {
    return fail(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string shown_quic_text(std::string_view rest) {
  // The scheme is put back so that mask_url gets a whole URL, then cut off by its length again.
  return mask_url(std::string(kScheme).append(rest)).substr(kScheme.size());
}

Result<QuicUrl, std::string> parse_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme)) return fail(std::string("QUIC URL must start with quic://"));
  const std::string_view rest = url.substr(kScheme.size());

  if (auto numeric = numeric_socket_address(rest)) {
    return QuicUrl{numeric->address().to_string(), numeric->port(), *numeric};
  }

  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(fmt::format("QUIC URL must include port: {}", shown_quic_text(rest)));
  }
  const std::string_view port_text = rest.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) {
    // The text after the last ':' may be the end of a password or hold the API key.
    const std::string shown = shown_quic_text(rest);
    // The port is cut from the masked text, not from port_text. With no colon left there, npos + 1
    // wraps to 0 and the whole masked text is shown.
    return fail(
        fmt::format("Invalid port '{}': {}", shown.substr(shown.rfind(':') + 1), port.error()));
  }
  return QuicUrl{std::string(rest.substr(0, colon)), *port, std::nullopt};
}

}  // namespace orvalen::core
