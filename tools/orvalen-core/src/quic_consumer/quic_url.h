#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace orvalen::core {

// Where a quic:// URL points: the address to connect to and the name the
// server's certificate must carry.
struct QuicTarget {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;
};

// A quic:// URL taken apart without resolving anything: a numeric socket address,
// or the host and port to resolve.
struct QuicUrlParts {
  std::optional<boost::asio::ip::udp::endpoint> address;
  std::string host;  // the address as text when numeric
  std::uint16_t port = 0;
};

Result<QuicUrlParts, std::string> split_quic_url(std::string_view url);

// "quic://" then a numeric socket address (a.b.c.d:port, [v6]:port) or
// host:port, the host resolved by the system resolver (this blocks).
Result<QuicTarget, std::string> parse_quic_url(std::string_view url);

}  // namespace orvalen::core
