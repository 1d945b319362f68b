#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quic/client_tls_config.h"
#include "types/result.h"

// GnuTLS credentials and sessions set up for QUIC, for either end.
namespace orvalen::core::quic {

class TlsCredentials {
 public:
  // The roots a client trusts: Mozilla's and those |config| adds.
  static Result<TlsCredentials, std::string> for_client(const ClientTlsConfig& config);
  // A server's certificate chain and private key.
  static Result<TlsCredentials, std::string> for_server(std::string_view certificate_pem,
                                                        std::string_view private_key_pem);

  TlsCredentials() = default;
  TlsCredentials(TlsCredentials&& other) noexcept;
  TlsCredentials& operator=(TlsCredentials&& other) noexcept;
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  ~TlsCredentials();

  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// One TLS 1.3 session carrying a QUIC handshake; it keeps its credentials alive.
// |conn_ref| leads GnuTLS back to the ngtcp2 connection and must outlive the session.
class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // Offers |alpn| and checks the certificate against |server_name|, which goes into
  // SNI unless it is an IP literal.
  Result<void, std::string> start_client(std::shared_ptr<const TlsCredentials> credentials,
                                         std::string_view alpn, const std::string& server_name,
                                         ngtcp2_crypto_conn_ref* conn_ref);
  // Accepts |alpn| only; nullopt negotiates no application protocol at all.
  Result<void, std::string> start_server(std::shared_ptr<const TlsCredentials> credentials,
                                         const std::optional<std::string>& alpn,
                                         ngtcp2_crypto_conn_ref* conn_ref);

  gnutls_session_t get() const { return session_; }

  bool selected_alpn_is(std::string_view alpn) const;

  // Why the peer's certificate was refused, e.g. "The certificate issuer is unknown";
  // nullopt when it was not checked or passed.
  std::optional<std::string> certificate_failure() const;

 private:
  Result<void, std::string> init(bool client, std::shared_ptr<const TlsCredentials> credentials,
                                 ngtcp2_crypto_conn_ref* conn_ref);

  std::shared_ptr<const TlsCredentials> credentials_;
  gnutls_session_t session_ = nullptr;
};

}  // namespace orvalen::core::quic
