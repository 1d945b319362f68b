/*
 * Makes a short-lived certificate authority and server certificates by running openssl in a fresh
 * temporary directory. create() makes the directory and the CA, issue() then signs a certificate
 * with the CA's key, and the destructor deletes the directory. The identities come back as
 * strings, so they outlive the files.
 */
#include "pki/throwaway_pki.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace orvalen::feed {

namespace fs = std::filesystem;

namespace {

// Runs an openssl command; its own output is not wanted.
bool run_openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

Result<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Streaming an empty file sets the fail bit, so an empty file is reported as a failure too.
  if (!file || !(text << file.rdbuf())) return fail("Failed to read " + path.string());
  return std::move(text).str();
}

// -nodes leaves the key unencrypted, so openssl asks for no passphrase.
constexpr std::string_view kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";

}  // namespace

// The two file paths are built from dir_, so dir_ must stay declared before them.
ThrowawayPki::ThrowawayPki(fs::path dir)
    : dir_(std::move(dir)), ca_file_(dir_ / "ca.pem"), ca_key_(dir_ / "ca.key") {}

ThrowawayPki::~ThrowawayPki() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

Result<std::unique_ptr<ThrowawayPki>, std::string> ThrowawayPki::create() {
  std::string pattern = (fs::temp_directory_path() / "orvalen-pki-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return fail(std::string("Failed to create a temporary directory"));
  // Owns the directory from here on, so a failure below removes it again.
  std::unique_ptr<ThrowawayPki> pki(new ThrowawayPki(pattern));
  const bool made = run_openssl(fmt::format(
      "req -x509 {} -keyout {} -out {} -days 2 -subj '/CN=Orvalen throwaway CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
      kNewKey, quoted(pki->ca_key_), quoted(pki->ca_file_)));
  if (!made) return fail(std::string("openssl failed to create the CA"));
  return pki;
}

Result<TlsIdentity, std::string> ThrowawayPki::issue(std::string_view name,
                                                     std::string_view alt_names) {
  const fs::path key = dir_ / fmt::format("{}.key", name);
  const fs::path request = dir_ / fmt::format("{}.csr", name);
  const fs::path cert = dir_ / fmt::format("{}.pem", name);
  const fs::path extensions = dir_ / fmt::format("{}.ext", name);
  {
    // The inner scope closes the file before openssl reads it. The names go into subjectAltName
    // because TLS clients match the host against that.
    std::ofstream ext(extensions);
    ext << "subjectAltName=" << alt_names << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
    if (!ext) return fail("Failed to write " + extensions.string());
  }
  if (!run_openssl(fmt::format("req -new {} -keyout {} -out {} -subj '/CN={}'", kNewKey,
                               quoted(key), quoted(request), name)) ||
      !run_openssl(fmt::format("x509 -req -in {} -CA {} -CAkey {} -days 2 -out {} -extfile {}",
                               quoted(request), quoted(ca_file_), quoted(ca_key_), quoted(cert),
                               quoted(extensions)))) {
    return fail(fmt::format("openssl failed to issue the certificate {}", name));
  }
  auto cert_pem = read_text(cert);
  if (!cert_pem) return fail(std::move(cert_pem).error());
  auto key_pem = read_text(key);
  if (!key_pem) return fail(std::move(key_pem).error());
  // The chain holds the server certificate alone; a client needs ca_file() to verify it.
  return TlsIdentity{.certificate_chain_pem = std::move(cert_pem).value(),
                     .private_key_pem = std::move(key_pem).value()};
}

}  // namespace orvalen::feed
