/*
 * Makes a short-lived certificate authority with OpenSSL and issues server certificates signed by
 * it. create() builds the self-signed CA and keeps its key and certificate in memory; issue()
 * makes a fresh key for each server certificate and signs with the CA's key. Both go through the
 * same steps: key, bare certificate, issuer name, extensions, and the signature last, since it
 * covers everything set before it. A peer can verify an issued certificate once it has the CA
 * certificate, as PEM text or through ca_file(). OpenSSL failures come back as error text, not as
 * exceptions.
 */
#include "pki/throwaway_pki.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>

namespace orvalen::feed {

namespace fs = std::filesystem;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A short day or two: long enough for a test run or a demo, never worth keeping.
constexpr long kLifetimeSeconds = 2 * 24 * 60 * 60;

// The library's last error, for a message; its queue is left empty.
std::string openssl_error(std::string_view what) {
  // This takes the oldest entry in the queue, the first thing that went wrong. The rest is cleared
  // so that it cannot turn up in the message of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("{} failed", what);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{} failed: {}", what, text);
}

Result<Key, std::string> new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(openssl_error("Making a P-256 key"));
  return key;
}

// A version 3 certificate for |subject_cn| and |key|, valid from now, with a random
// positive serial, before its extensions and signature.
Result<Cert, std::string> new_certificate(std::string_view subject_cn, EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return fail(openssl_error("Making a certificate"));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // At 159 bits the number fits the 20 bytes X.509 allows for a serial with the sign bit clear; a
  // 160th bit could push the encoding to 21 bytes.
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail(openssl_error("Making a serial number"));
  }
  // A string_view need not end in a zero byte, and the length of -1 passed below makes OpenSSL
  // look for one.
  const std::string cn(subject_cn);
  // Points into the certificate, so the entry added below changes the certificate itself and the
  // name must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kLifetimeSeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return fail(openssl_error("Filling in the certificate"));
  }
  return cert;
}

// Adds one extension written as in an openssl configuration file ("critical,CA:TRUE").
Result<void, std::string> add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // "hash" is worked out from the subject's key and "keyid" is read from the issuer, so both
  // certificates go into the context. For the CA they are the same one.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return fail(openssl_error(fmt::format("The extension {}", value)));
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so this one is freed whether or not adding it worked.
  X509_EXTENSION_free(extension);
  if (added != 1) return fail(openssl_error(fmt::format("Adding the extension {}", value)));
  return {};
}

// Runs |write| on a memory BIO and returns what it wrote. |write| must return 1 on success, as the
// PEM_write_bio functions do.
Result<std::string, std::string> pem_of(const auto& write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return fail(openssl_error("Writing PEM"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // |data| points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string, std::string> certificate_pem(X509* cert) {
  return pem_of([cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// PKCS#8, unencrypted.
Result<std::string, std::string> key_pem(EVP_PKEY* key) {
  return pem_of([key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. The destructor has to be in this file
// too, as unique_ptr can delete only a complete type.
struct ThrowawayPki::Authority {
  Key key;
  Cert cert;
};

ThrowawayPki::ThrowawayPki(std::unique_ptr<Authority> authority, std::string ca_pem)
    : authority_(std::move(authority)), ca_pem_(std::move(ca_pem)) {}

ThrowawayPki::~ThrowawayPki() {
  if (dir_.empty()) return;
  // The error_code form does not throw on a failed removal, which matters in a destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Result<std::unique_ptr<ThrowawayPki>, std::string> ThrowawayPki::create() {
  auto key = new_key();
  if (!key) return fail(std::move(key).error());
  auto cert = new_certificate("Orvalen throwaway CA", key->get());
  if (!cert) return fail(std::move(cert).error());
  X509* ca = cert->get();
  // Issuer and subject are the same name, as a self-signed root requires.
  if (X509_set_issuer_name(ca, X509_get_subject_name(ca)) != 1)
    return fail(openssl_error("Naming the issuer"));
  // The key identifier first: the authority key identifier of a self-signed
  // certificate is read from it.
  for (auto [nid, value] : {std::pair{NID_subject_key_identifier, "hash"},
                            {NID_authority_key_identifier, "keyid:always"},
                            {NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
    auto added = add_extension(ca, ca, nid, value);
    if (!added) return fail(std::move(added).error());
  }
  // X509_sign returns the signature's size, so 0 is the failure. A field changed after this point
  // would no longer match the signature.
  if (X509_sign(ca, key->get(), EVP_sha256()) == 0)
    return fail(openssl_error("Signing the CA certificate"));
  auto pem = certificate_pem(ca);
  if (!pem) return fail(std::move(pem).error());
  auto authority = std::make_unique<Authority>(
      Authority{.key = std::move(key).value(), .cert = std::move(cert).value()});
  return std::unique_ptr<ThrowawayPki>(
      new ThrowawayPki(std::move(authority), std::move(pem).value()));
}

const fs::path& ThrowawayPki::ca_file() {
  // Set only after a complete write, so a path returned from here names a finished file.
  if (!ca_file_.empty()) return ca_file_;
  std::string pattern = (fs::temp_directory_path() / "orvalen-pki-XXXXXX").string();
  // mkdtemp replaces the X's in place and makes a directory that only the current user can enter.
  if (mkdtemp(pattern.data()) == nullptr) return ca_file_;
  // Noted before the file is written, so the destructor removes the directory even if the write
  // fails.
  dir_ = pattern;
  const fs::path file = dir_ / "ca.pem";
  std::ofstream out(file, std::ios::binary);
  out << ca_pem_;
  // Closing flushes the stream, so a write error that shows up only then is still caught by the
  // check below.
  out.close();
  if (out) ca_file_ = file;
  return ca_file_;
}

Result<TlsIdentity, std::string> ThrowawayPki::issue(std::string_view name,
                                                     std::string_view alt_names) {
  auto key = new_key();
  if (!key) return fail(std::move(key).error());
  auto cert = new_certificate(name, key->get());
  if (!cert) return fail(std::move(cert).error());
  X509* leaf = cert->get();
  X509* ca = authority_->cert.get();
  if (X509_set_issuer_name(leaf, X509_get_subject_name(ca)) != 1)
    return fail(openssl_error("Naming the issuer"));
  // The loop passes a plain C string, so this copy must live until the extensions are added.
  const std::string names(alt_names);
  // The alternative names are what clients match the host against. "keyid:always" fails if the
  // issuer has no key identifier, so it relies on the one create() put into the CA.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()},
                            {NID_basic_constraints, "CA:FALSE"},
                            {NID_key_usage, "digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_authority_key_identifier, "keyid:always"}}) {
    auto added = add_extension(leaf, ca, nid, value);
    if (!added) {
      return fail(fmt::format("Failed to issue the certificate {}: {}", name, added.error()));
    }
  }
  // Signed with the CA's key, not the new one; the new key's public half is already in the
  // certificate.
  if (X509_sign(leaf, authority_->key.get(), EVP_sha256()) == 0)
    return fail(openssl_error(fmt::format("Signing the certificate {}", name)));
  auto cert_pem = certificate_pem(leaf);
  if (!cert_pem) return fail(std::move(cert_pem).error());
  auto private_pem = key_pem(key->get());
  if (!private_pem) return fail(std::move(private_pem).error());
  // The chain is the server certificate alone. The CA is not part of it, so a peer must be given
  // the CA certificate separately.
  return TlsIdentity{.certificate_chain_pem = std::move(cert_pem).value(),
                     .private_key_pem = std::move(private_pem).value()};
}

}  // namespace orvalen::feed
