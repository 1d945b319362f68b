#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pki/tls_identity.h"
#include "types/result.h"

namespace orvalen::feed {

// A private certificate authority made on the spot, in memory: for tests and local
// runs. No key is ever written anywhere; only the CA certificate, when asked for as a
// file, goes to a temporary directory removed with this object.
class ThrowawayPki {
 public:
  static Result<std::unique_ptr<ThrowawayPki>, std::string> create();
  ThrowawayPki(const ThrowawayPki&) = delete;
  ThrowawayPki& operator=(const ThrowawayPki&) = delete;
  ~ThrowawayPki();

  // The CA certificate, PEM.
  const std::string& ca_pem() const { return ca_pem_; }

  // The CA certificate as a file, for peers that read it from one; written on first
  // use. Empty when it could not be written.
  const std::filesystem::path& ca_file();

  // A server certificate signed by this CA for |alt_names|, in the openssl form
  // "IP:127.0.0.1,DNS:localhost".
  Result<TlsIdentity, std::string> issue(std::string_view name, std::string_view alt_names);

 private:
  struct Authority;
  ThrowawayPki(std::unique_ptr<Authority> authority, std::string ca_pem);

  std::unique_ptr<Authority> authority_;
  std::string ca_pem_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

}  // namespace orvalen::feed
