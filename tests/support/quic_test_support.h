#pragma once

// Helpers shared by the QUIC tests: a throwaway PKI, and the runner their coroutines
// use.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "pki/throwaway_pki.h"
#include "support/runtime.h"
#include "support/scratch_dir.h"

namespace orvalen::test {

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Certificates for 127.0.0.1 / localhost signed by a test CA, and their odd cousins,
// made by the feed's throwaway certificate authority.
struct TestPki {
  std::unique_ptr<feed::ThrowawayPki> ca;
  std::unique_ptr<feed::ThrowawayPki> other;  // a CA nobody trusts
  std::filesystem::path ca_file;
  std::string ca_pem;
  std::string server_cert_pem;  // SAN: DNS:localhost, IP:127.0.0.1, IP:::1
  std::string server_key_pem;
  std::string stranger_cert_pem;  // same names, signed by the CA nobody trusts
  std::string stranger_key_pem;
  // The server's certificate and key as files, for peers that read files; the key
  // is private and removed first.
  testing_support::ScratchDir files{"pki-files"};
  std::filesystem::path server_cert_file;
  std::filesystem::path server_key_file;
};

inline std::unique_ptr<TestPki> make_test_pki() {
  auto pki = std::make_unique<TestPki>();
  auto made = [](auto result) {
    if (!result) throw std::runtime_error(result.error());
    return std::move(result).value();
  };
  pki->ca = made(feed::ThrowawayPki::create());
  pki->other = made(feed::ThrowawayPki::create());
  constexpr std::string_view kNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
  auto server = made(pki->ca->issue("localhost", kNames));
  auto stranger = made(pki->other->issue("localhost", kNames));
  pki->ca_file = pki->ca->ca_file();
  pki->ca_pem = read_text_file(pki->ca_file);
  pki->server_cert_pem = std::move(server.certificate_chain_pem);
  pki->server_key_pem = std::move(server.private_key_pem);
  pki->stranger_cert_pem = std::move(stranger.certificate_chain_pem);
  pki->stranger_key_pem = std::move(stranger.private_key_pem);
  pki->server_cert_file = pki->files / "server-cert.pem";
  std::ofstream(pki->server_cert_file) << pki->server_cert_pem;
  pki->server_key_file = pki->files.write_private("server-key.pem", pki->server_key_pem);
  return pki;
}

using vantrelle::testing::run_coroutine;

}  // namespace orvalen::test
