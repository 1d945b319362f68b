#pragma once

#include <boost/asio/ip/udp.hpp>
#include <string>

namespace orvalen::core::quic {

// "192.0.2.7:4433", "[::1]:4433".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace orvalen::core::quic
