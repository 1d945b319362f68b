#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "types/result.h"
#include "pki/tls_identity.h"

namespace orvalen::feed {

// A private certificate authority made on the spot with the openssl command-line
// tool, in a temporary directory removed with it: for tests and local runs, so no
// key is ever kept.
class ThrowawayPki {
 public:
  static Result<std::unique_ptr<ThrowawayPki>, std::string> create();
  ThrowawayPki(const ThrowawayPki&) = delete;
  ThrowawayPki& operator=(const ThrowawayPki&) = delete;
  ~ThrowawayPki();

  // The CA certificate, PEM.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A server certificate signed by this CA for |alt_names|, in the openssl form
  // "IP:127.0.0.1,DNS:localhost".
  Result<TlsIdentity, std::string> issue(std::string_view name, std::string_view alt_names);

 private:
  explicit ThrowawayPki(std::filesystem::path dir);
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path ca_key_;
};

}  // namespace orvalen::feed
