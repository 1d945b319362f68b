#pragma once

// Helpers shared by the QUIC tests: a throwaway PKI made with the openssl CLI and
// a way to run one test coroutine on an io_context with a safety limit.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvalen::test {

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Certificates for 127.0.0.1 / localhost signed by a test CA, and their odd cousins.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_file;
  std::string ca_pem;
  std::string server_cert_pem;  // SAN: DNS:localhost, IP:127.0.0.1
  std::string server_key_pem;
  std::string stranger_cert_pem;  // same names, signed by a CA nobody trusts
  std::string stranger_key_pem;

  ~TestPki() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

inline std::unique_ptr<TestPki> make_test_pki() {
  auto pki = std::make_unique<TestPki>();
  std::string templ = (std::filesystem::temp_directory_path() / "orvalen-pki-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  pki->dir = templ;
  const std::string d = pki->dir.string();
  const std::string script =
      "set -e\ncd '" + d +
      "'\n"
      "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out \"$1\"; }\n"
      "ca() {\n"
      "  key $1.key\n"
      "  openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj \"/CN=$2\" \\\n"
      "    -addext basicConstraints=critical,CA:TRUE -addext "
      "keyUsage=critical,keyCertSign,cRLSign\n"
      "}\n"
      "leaf() {\n"
      "  key $1.key\n"
      "  openssl req -new -key $1.key -out $1.csr -subj /CN=localhost\n"
      "  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n"
      "keyUsage=critical,digitalSignature\\nextendedKeyUsage=serverAuth\\n' > $1.ext\n"
      "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 2 \\\n"
      "    -extfile $1.ext -out $1.pem\n"
      "}\n"
      "ca ca 'Orvalen Test CA'\n"
      "ca other 'Orvalen Stranger CA'\n"
      "leaf server ca\n"
      "leaf stranger other\n";
  const auto script_path = pki->dir / "make.sh";
  std::ofstream(script_path) << script;
  const std::string command = "sh '" + script_path.string() + "' > '" + d + "/make.log' 2>&1";
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + read_text_file(pki->dir / "make.log"));
  }
  pki->ca_file = pki->dir / "ca.pem";
  pki->ca_pem = read_text_file(pki->ca_file);
  pki->server_cert_pem = read_text_file(pki->dir / "server.pem");
  pki->server_key_pem = read_text_file(pki->dir / "server.key");
  pki->stranger_cert_pem = read_text_file(pki->dir / "stranger.pem");
  pki->stranger_key_pem = read_text_file(pki->dir / "stranger.key");
  return pki;
}

// Runs |body| to completion on |ioc|, failing the test if it throws or is still
// running after |limit| (a hang must not stall the suite).
inline void run_coroutine(boost::asio::io_context& ioc, boost::asio::awaitable<void> body,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(body), [&](std::exception_ptr e) {
    done = true;
    error = e;
    ioc.stop();
  });
  ioc.run_for(limit);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "test coroutine threw: " << e.what();
    }
  }
  EXPECT_TRUE(done) << "test coroutine still running after " << limit.count() << " s";
}

}  // namespace orvalen::test
