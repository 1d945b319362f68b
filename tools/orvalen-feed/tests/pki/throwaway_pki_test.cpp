// The throwaway CA's certificates, checked with OpenSSL's own verifier.
#include "pki/throwaway_pki.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace orvalen::feed {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert parse_certificate(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// OpenSSL's chain verification of |leaf| against |ca| alone, as a TLS server
// certificate.
bool verifies(X509* leaf, X509* ca) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

std::unique_ptr<ThrowawayPki> make_pki() {
  auto pki = ThrowawayPki::create();
  EXPECT_TRUE(pki) << (pki ? "" : pki.error());
  return pki ? std::move(pki).value() : nullptr;
}

TEST(ThrowawayPki, CaIsASelfSignedAuthorityForSigningCertificates) {
  auto pki = make_pki();
  ASSERT_TRUE(pki);
  Cert ca = parse_certificate(pki->ca_pem());
  ASSERT_TRUE(ca) << pki->ca_pem();
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_issued(ca.get(), ca.get()), X509_V_OK);
  EXPECT_TRUE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);
  const int constraints = X509_get_ext_by_NID(ca.get(), NID_basic_constraints, -1);
  ASSERT_GE(constraints, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), constraints)), 1);
  char name[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca.get()), NID_commonName, name, sizeof name);
  EXPECT_STREQ(name, "Orvalen throwaway CA");
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(ca.get())), EVP_PKEY_EC);
  // Good from now for a while, and not for ever.
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(ca.get())), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(ca.get())), 0);
  std::time_t in_three_days = std::time(nullptr) + 3 * 24 * 60 * 60;
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(ca.get()), &in_three_days), 0);
}

struct NamesCase {
  const char* description;
  const char* alt_names;
  std::vector<const char*> hosts;      // names the certificate is good for
  std::vector<const char*> addresses;  // addresses it is good for
  std::vector<const char*> not_for;    // hosts or addresses it is not good for (the
                                       // subject name aside, as TLS clients do)
};

class IssuedCertificates : public testing::TestWithParam<NamesCase> {};

TEST_P(IssuedCertificates, VerifyForTheirNamesOnlyAgainstTheirOwnCa) {
  auto pki = make_pki();
  auto other = make_pki();
  ASSERT_TRUE(pki && other);
  auto identity = pki->issue("localhost", GetParam().alt_names);
  ASSERT_TRUE(identity) << identity.error();
  Cert leaf = parse_certificate(identity->certificate_chain_pem);
  ASSERT_TRUE(leaf) << identity->certificate_chain_pem;
  Cert ca = parse_certificate(pki->ca_pem());
  Cert stranger = parse_certificate(other->ca_pem());

  EXPECT_TRUE(verifies(leaf.get(), ca.get()));
  EXPECT_FALSE(verifies(leaf.get(), stranger.get()));
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  for (const char* host : GetParam().hosts) {
    EXPECT_EQ(X509_check_host(leaf.get(), host, 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 1)
        << host;
  }
  for (const char* address : GetParam().addresses) {
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), address, 0), 1) << address;
  }
  for (const char* name : GetParam().not_for) {
    EXPECT_NE(X509_check_host(leaf.get(), name, 0, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 1)
        << name;
    EXPECT_NE(X509_check_ip_asc(leaf.get(), name, 0), 1) << name;
  }

  // The key is the certificate's, PKCS#8 and unencrypted, as TLS libraries load it.
  EXPECT_EQ(identity->private_key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(identity->private_key_pem.data(), int(identity->private_key_pem.size())),
      BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Names, IssuedCertificates,
    testing::Values(NamesCase{"FeedDefault",
                              "IP:127.0.0.1,IP:::1,DNS:localhost",
                              {"localhost"},
                              {"127.0.0.1", "::1"},
                              {"127.0.0.2", "example.com"}},
                    NamesCase{"AddressOnly", "IP:127.0.0.1", {}, {"127.0.0.1"}, {"localhost"}},
                    NamesCase{"AnotherName",
                              "DNS:alerts.example",
                              {"alerts.example"},
                              {},
                              {"localhost", "127.0.0.1"}}),
    [](const auto& info) { return std::string(info.param.description); });

TEST(ThrowawayPki, MalformedNamesAreAnErrorNotACertificate) {
  auto pki = make_pki();
  ASSERT_TRUE(pki);
  auto identity = pki->issue("localhost", "NOT-A-KIND:localhost");
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().rfind("Failed to issue the certificate localhost: ", 0), 0u)
      << identity.error();
}

TEST(ThrowawayPki, WritesOnlyTheCaCertificateAndOnlyWhenAskedRemovingItAfter) {
  fs::path file;
  {
    auto pki = make_pki();
    ASSERT_TRUE(pki);
    ASSERT_TRUE(pki->issue("localhost", "DNS:localhost"));
    file = pki->ca_file();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(pki->ca_file(), file);
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), pki->ca_pem());
    std::vector<fs::path> present;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      present.push_back(entry.path().filename());
    }
    EXPECT_EQ(present, std::vector<fs::path>{"ca.pem"});
  }
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

}  // namespace
}  // namespace orvalen::feed
