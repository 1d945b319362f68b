/*
 * Supplies the clock and random bytes ngtcp2 needs, and turns close errors into one-line text.
 * describe_close_error() sorts an error by type first, then splits transport errors into TLS
 * alerts, named codes and bare numbers. The functions keep no state of their own.
 */
#include "quic/ngtcp2_support.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <chrono>
#include <string_view>

#include "types/peer_text.h"

namespace orvalen::core::quic {

// Must stay on steady_clock: Connection::update_timer() turns ngtcp2's expiry back into a time
// point of the same clock without any offset.
ngtcp2_tstamp quic_now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool fill_random(std::uint8_t* data, std::size_t size) {
  // gnutls_rnd returns 0 on success and a negative code on failure; after false, the buffer must
  // not be used.
  return gnutls_rnd(GNUTLS_RND_RANDOM, data, size) == 0;
}

void random_callback(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) {
  // Used for packet-number skipping and the like: no secrecy needed.
  (void)gnutls_rnd(GNUTLS_RND_NONCE, dest, destlen);
}

std::string tls_alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS returns null for an alert it does not know, so the number alone is printed.
  if (name == nullptr) return fmt::format("TLS alert {}", alert);
  return fmt::format("TLS alert {} ({})", alert, name);
}

namespace {

std::string_view transport_error_name(std::uint64_t code) {
  switch (code) {
    case 0x0:
      return "NO_ERROR";
    case 0x1:
      return "INTERNAL_ERROR";
    case 0x2:
      return "CONNECTION_REFUSED";
    case 0x3:
      return "FLOW_CONTROL_ERROR";
    case 0x4:
      return "STREAM_LIMIT_ERROR";
    case 0x5:
      return "STREAM_STATE_ERROR";
    case 0x6:
      return "FINAL_SIZE_ERROR";
    case 0x7:
      return "FRAME_ENCODING_ERROR";
    case 0x8:
      return "TRANSPORT_PARAMETER_ERROR";
    case 0x9:
      return "CONNECTION_ID_LIMIT_ERROR";
    case 0xa:
      return "PROTOCOL_VIOLATION";
    case 0xb:
      return "INVALID_TOKEN";
    case 0xc:
      return "APPLICATION_ERROR";
    case 0xd:
      return "CRYPTO_BUFFER_EXCEEDED";
    case 0xe:
      return "KEY_UPDATE_ERROR";
    case 0xf:
      return "AEAD_LIMIT_REACHED";
    case 0x10:
      return "NO_VIABLE_PATH";
    default:
      // An empty name tells describe_close_error() to print the code in hex.
      return {};
  }
}

// The peer picks the reason phrase: escaped and bounded so that the error stays one
// line and sends nothing to a terminal.
std::string reason_text(std::string_view reason) { return ": " + peer_text(reason); }

}  // namespace

std::string describe_close_error(const ngtcp2_connection_close_error& error) {
  std::string reason;
  // An absent reason leaves the string empty, so no dangling colon follows the text.
  if (error.reason != nullptr && error.reasonlen > 0) {
    reason =
        reason_text(std::string_view(reinterpret_cast<const char*>(error.reason), error.reasonlen));
  }
  switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("application error {}{}", error.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "no QUIC version in common";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "idle timeout";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      // Only this type needs its code decoded further, which happens below the switch.
      break;
  }
  // TLS alerts occupy 0x100 to 0x1ff, with the alert in the low byte. For 0x178 the mask leaves
  // 0x100, and the low byte 0x78 gives alert 120.
  if ((error.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return fmt::format("{}{}", tls_alert_text(static_cast<std::uint8_t>(error.error_code & 0xff)),
                       reason);
  }
  auto name = transport_error_name(error.error_code);
  // Code 0x11, for example, has no name here and becomes "transport error 0x11", followed by the
  // reason if there is one.
  if (name.empty()) return fmt::format("transport error {:#x}{}", error.error_code, reason);
  return fmt::format("transport error {}{}", name, reason);
}

}  // namespace orvalen::core::quic
