#pragma once

#include <optional>
#include <string>

namespace orvalen::core::quic {

struct ClientTlsConfig {
  // The one application protocol offered; the server must select it.
  std::string alpn;
  // Mozilla's roots compiled into the program are always trusted; these add more.
  std::optional<std::string> extra_ca_file;  // path of a PEM file
  std::optional<std::string> extra_ca_pem;   // PEM text
};

}  // namespace orvalen::core::quic
