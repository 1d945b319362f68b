// QUIC service URLs, taken apart before any name is resolved.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quic/endpoint_text.h"
#include "quic_consumer/quic_url.h"

namespace {

using orvalen::core::parse_quic_url;

bool known_error(std::string_view error) {
  // Only the start of the error is compared, so whatever follows, such as the text after the open
  // quote, is not checked.
  for (std::string_view prefix :
       {"QUIC URL must start with quic://", "QUIC URL must include port: ", "Invalid port '"}) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parts = parse_quic_url(url);
  if (!parts) {
    require(known_error(parts.error()), "unexpected error text");
    return 0;
  }
  // Numeric addresses are settled in this branch, so the host text checks below see only URLs that
  // parsed without an address.
  if (parts->address) {
    // A numeric address written as the log writes it reads back as the same address.
    require(parts->port == parts->address->port(), "port differs from the address");
    auto again = parse_quic_url("quic://" + orvalen::core::quic::endpoint_text(*parts->address));
    require(again && again->address == parts->address, "logged address reads back differently");
    return 0;
  }
  require(url.substr(7).starts_with(parts->host), "host is not the text before the port");
  auto again = parse_quic_url("quic://" + parts->host + ":" + std::to_string(parts->port));
  require(again.has_value(), "host and port written back do not parse");
  require(again->port == parts->port, "port written back reads differently");
  // If the rebuilt URL parses as a numeric address, only its port is compared.
  if (!again->address) require(again->host == parts->host, "host written back reads differently");
  return 0;
}
