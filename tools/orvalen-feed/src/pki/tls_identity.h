#pragma once

#include <string>

namespace orvalen::feed {

// A certificate chain (leaf first) and its private key, both PEM.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

}  // namespace orvalen::feed
