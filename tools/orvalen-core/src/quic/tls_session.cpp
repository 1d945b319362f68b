/*
 * Builds GnuTLS credentials from PEM input and uses them to prepare client or server sessions that
 * ngtcp2 can drive. Both start methods go through init(), which creates the session and attaches
 * the credentials and the connection reference, and then add what differs per side: ALPN, server
 * name and certificate check. Setup errors come back as text in the Result. The handshake itself
 * runs elsewhere; selected_alpn_is() and certificate_failure() read what it left in the session.
 */
#include "quic/tls_session.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <utility>

#include "quic/ngtcp2_support.h"
#include "tls/trusted_roots.h"

namespace orvalen::core::quic {

namespace {

bool is_ip_literal(const std::string& name) {
  // Sized for an IPv6 address, so the shorter IPv4 form fits the same buffer.
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

std::string gnutls_failure(std::string_view what, int rv) {
  return fmt::format("{}: {}", what, gnutls_strerror(rv));
}

// GnuTLS takes const input through non-const pointers.
gnutls_datum_t datum_of(std::string_view text) {
  // The datum only borrows the text, which must stay alive for as long as the datum is used.
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

// Without this a client offering only other protocols would still be served.
int require_alpn(gnutls_session_t session, unsigned int, unsigned, unsigned int,
                 const gnutls_datum_t*) {
  gnutls_datum_t selected{};
  // This fails when no protocol was agreed, which includes a client that sent no ALPN extension.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

}  // namespace

Result<TlsCredentials, std::string> TlsCredentials::for_client(const ClientTlsConfig& config) {
  // Once the handle is allocated, every early return below frees it through the destructor of out.
  TlsCredentials out;
  if (int rv = gnutls_certificate_allocate_credentials(&out.cred_); rv != 0) {
    return fail(gnutls_failure("TLS credentials", rv));
  }
  auto roots = datum_of(mozilla_roots_pem());
  if (int rv = gnutls_certificate_set_x509_trust_mem(out.cred_, &roots, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return fail(gnutls_failure("cannot load the trusted roots", rv));
  }
  if (config.extra_ca_file) {
    int rv = gnutls_certificate_set_x509_trust_file(out.cred_, config.extra_ca_file->c_str(),
                                                    GNUTLS_X509_FMT_PEM);
    if (rv < 0) {
      return fail(
          gnutls_failure(fmt::format("cannot load CA file '{}'", *config.extra_ca_file), rv));
    }
    // The trust loaders return the number of certificates they took, so zero is not a GnuTLS error
    // but means that nothing was added. Going on would hide a wrong file until a handshake failed.
    if (rv == 0) return fail(fmt::format("no certificate in CA file '{}'", *config.extra_ca_file));
  }
  if (config.extra_ca_pem) {
    auto pem = datum_of(*config.extra_ca_pem);
    int rv = gnutls_certificate_set_x509_trust_mem(out.cred_, &pem, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return fail(gnutls_failure("cannot load the extra CA certificates", rv));
    if (rv == 0) return fail(std::string("no certificate in the extra CA text"));
  }
  return out;
}

Result<TlsCredentials, std::string> TlsCredentials::for_server(std::string_view certificate_pem,
                                                               std::string_view private_key_pem) {
  TlsCredentials out;
  if (int rv = gnutls_certificate_allocate_credentials(&out.cred_); rv != 0) {
    return fail(gnutls_failure("TLS credentials", rv));
  }
  auto cert = datum_of(certificate_pem);
  auto key = datum_of(private_key_pem);
  if (int rv = gnutls_certificate_set_x509_key_mem(out.cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return fail(gnutls_failure("cannot load the certificate and key", rv));
  }
  return out;
}

TlsCredentials::TlsCredentials(TlsCredentials&& other) noexcept
    : cred_(std::exchange(other.cred_, nullptr)) {}

TlsCredentials& TlsCredentials::operator=(TlsCredentials&& other) noexcept {
  // On a self-move the handle would be freed and then stored again, leaving cred_ dangling.
  if (this != &other) {
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
    cred_ = std::exchange(other.cred_, nullptr);
  }
  return *this;
}

TlsCredentials::~TlsCredentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// The session goes first: members are destroyed after this body, so credentials_ still holds the
// credentials while GnuTLS tears the session down.
TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

Result<void, std::string> TlsSession::init(bool client,
                                           std::shared_ptr<const TlsCredentials> credentials,
                                           ngtcp2_crypto_conn_ref* conn_ref) {
  // An object can be started once. A failure after gnutls_init also leaves session_ set, so a
  // retry needs a new TlsSession; the destructor frees the half-configured one.
  if (session_ != nullptr) return fail(std::string("TLS session already set up"));
  // GnuTLS stores only a pointer to the credentials, so this shared reference is what keeps them
  // valid.
  credentials_ = std::move(credentials);
  // QUIC does not use the TLS EndOfEarlyData message, so GnuTLS is told to leave it out.
  const unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&session_, flags); rv != 0) {
    session_ = nullptr;
    return fail(gnutls_failure("TLS session", rv));
  }
  const int configured = client ? ngtcp2_crypto_gnutls_configure_client_session(session_)
                                : ngtcp2_crypto_gnutls_configure_server_session(session_);
  if (configured != 0) return fail(std::string("TLS session cannot be used for QUIC"));
  if (int rv = gnutls_priority_set_direct(session_, kTls13Priority, nullptr); rv != 0) {
    return fail(gnutls_failure("TLS priorities", rv));
  }
  // The ngtcp2 crypto callbacks get only the GnuTLS session and reach the connection through this
  // pointer.
  gnutls_session_set_ptr(session_, conn_ref);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->get());
      rv != 0) {
    return fail(gnutls_failure("TLS credentials", rv));
  }
  return {};
}

Result<void, std::string> TlsSession::start_client(
    std::shared_ptr<const TlsCredentials> credentials, std::string_view alpn,
    const std::string& server_name, ngtcp2_crypto_conn_ref* conn_ref) {
  if (auto r = init(true, std::move(credentials), conn_ref); !r) return r;
  auto protocol = datum_of(alpn);
  if (int rv = gnutls_alpn_set_protocols(session_, &protocol, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    return fail(gnutls_failure("TLS ALPN", rv));
  }
  // SNI must not carry an IP literal (RFC 6066); the certificate check still applies.
  if (!is_ip_literal(server_name)) {
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv != 0) {
      return fail(gnutls_failure("TLS server name", rv));
    }
  }
  // This makes GnuTLS verify the chain and the name during the handshake, for IP literals too. It
  // keeps the pointer rather than a copy, so the caller's server_name string must stay alive and
  // unchanged until the handshake is over.
  gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  return {};
}

Result<void, std::string> TlsSession::start_server(
    std::shared_ptr<const TlsCredentials> credentials, const std::optional<std::string>& alpn,
    ngtcp2_crypto_conn_ref* conn_ref) {
  if (auto r = init(false, std::move(credentials), conn_ref); !r) return r;
  if (alpn) {
    auto protocol = datum_of(*alpn);
    if (int rv = gnutls_alpn_set_protocols(session_, &protocol, 1, GNUTLS_ALPN_MANDATORY);
        rv != 0) {
      return fail(gnutls_failure("TLS ALPN", rv));
    }
    // The hook runs after the ClientHello has been processed, when the protocol choice is already
    // known, and its error code ends the handshake.
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       &require_alpn);
  }
  return {};
}

bool TlsSession::selected_alpn_is(std::string_view alpn) const {
  gnutls_datum_t selected{};
  // The selected name carries a length and no terminating NUL, hence the sized view. Without a
  // negotiated protocol the answer is false, even for an empty alpn.
  return gnutls_alpn_get_selected_protocol(session_, &selected) == 0 &&
         std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

std::optional<std::string> TlsSession::certificate_failure() const {
  unsigned status = gnutls_session_get_verify_cert_status(session_);
  // GnuTLS reports -1 when no verification took place and 0 when it passed. Both give nullopt
  // here, as does a failed print below, so nullopt alone does not prove that a certificate was
  // accepted.
  if (status == static_cast<unsigned>(-1) || status == 0) return std::nullopt;
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) {
    return std::nullopt;
  }
  // GnuTLS allocated the text, so it is copied before being released with gnutls_free.
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace orvalen::core::quic
