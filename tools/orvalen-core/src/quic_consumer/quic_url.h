#pragma once

#include <boost/asio/ip/udp.hpp>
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

// "quic://" then a numeric socket address (a.b.c.d:port, [v6]:port) or
// host:port, the host resolved by the system resolver (this blocks).
Result<QuicTarget, std::string> parse_quic_url(std::string_view url);

}  // namespace orvalen::core
