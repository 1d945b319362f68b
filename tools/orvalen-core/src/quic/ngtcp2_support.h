#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Pieces shared by the QUIC client and the QUIC alert service.
namespace orvalen::core::quic {

// TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
inline constexpr const char* kTls13Priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 timestamps are nanoseconds of the steady clock, so an expiry maps
// straight onto a steady_timer time point.
ngtcp2_tstamp quic_now();

// Cryptographically random bytes; false when the generator fails.
bool fill_random(std::uint8_t* data, std::size_t size);

// rand callback of ngtcp2.
void random_callback(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx* ctx);

// "No supported application protocol could be negotiated" and the like.
std::string tls_alert_text(std::uint8_t alert);

// The error carried by a CONNECTION_CLOSE, e.g. "application error 0: shutdown".
std::string describe_close_error(const ngtcp2_connection_close_error& error);

}  // namespace orvalen::core::quic
