#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace orvalen::core {

// Where a quic:// URL points: the addresses to try, in the resolver's order, and
// the name the server's certificate must carry.
struct QuicTarget {
  std::vector<boost::asio::ip::udp::endpoint> addresses;  // never empty
  std::string server_name;
};

// A quic:// URL taken apart: a numeric socket address is the target itself, a
// host name still has to be resolved.
struct QuicUrl {
  std::string host;  // as written; an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::udp::endpoint> address;  // a numeric socket address
};

// "quic://" then a numeric socket address (a.b.c.d:port, [v6]:port) or host:port.
Result<QuicUrl, std::string> parse_quic_url(std::string_view url);

// |rest|, a QUIC URL after "quic://", as an error may show it: a password or an
// API key in it masked.
std::string shown_quic_text(std::string_view rest);

// The target of |url|, its host resolved by the system resolver. The resolver
// cannot be interrupted, so it runs on a thread of its own: a task that stops
// waiting (a || race) is not held up, and the lookup's answer is then dropped.
boost::asio::awaitable<Result<QuicTarget, std::string>> resolve_quic_url(QuicUrl url);

}  // namespace orvalen::core
