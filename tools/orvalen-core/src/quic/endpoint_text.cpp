/*
 * Formats an address and port as text, bracketing IPv6 so that its colons cannot be confused with
 * the port separator.
 */
#include "quic/endpoint_text.h"

#include <fmt/format.h>

namespace orvalen::core::quic {

std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace orvalen::core::quic
