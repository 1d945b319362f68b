#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

// The QUIC alert service (ngtcp2 server side + GnuTLS): it authenticates each
// client on the client's control stream, then sends one length-prefixed
// ServerMessage per unidirectional stream. All calls must come from the
// executor given to start().
namespace orvalen::feed {

inline constexpr std::string_view kQuicAlertsAlpn = "vantrelle-alerts";

struct QuicServiceConfig {
  std::string certificate_pem;  // the server's certificate, then any intermediates
  std::string private_key_pem;
  boost::asio::ip::udp::endpoint listen{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  // The one application protocol accepted; nullopt negotiates none at all.
  std::optional<std::string> alpn = std::string(kQuicAlertsAlpn);
  // Sent as is in answer to the authentication line (so it carries its newline).
  std::string auth_response = "{\"status\":\"ok\"}\n";
  // When set, a different (or missing) key gets refused_response instead.
  std::optional<std::string> expected_api_key;
  std::string refused_response = "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";
  // Ends the control stream's sending half right after the answer.
  bool finish_control_after_response = false;
};

// How a connection ended.
struct QuicCloseInfo {
  bool by_client = false;    // the client sent CONNECTION_CLOSE
  bool application = false;  // an application close (not a transport error)
  std::uint64_t code = 0;
  std::string reason;
  std::string description;
};

namespace detail {
class ServiceState;
class ServiceConnection;
}  // namespace detail

// One client connection, handed out once its authentication line arrived.
class QuicServiceSession {
 public:
  explicit QuicServiceSession(std::shared_ptr<detail::ServiceConnection> conn);

  // The first line the client sent on its control stream, without the newline.
  const std::string& auth_line() const;
  // "api_key" of that line when it is a JSON object holding one.
  const std::optional<std::string>& api_key() const;
  // Whether the service answered with auth_response (and so sends it broadcasts).
  bool accepted() const;

  // One frame on a new unidirectional stream: 4-byte big-endian length, payload, FIN.
  void send_message(std::string_view payload);
  // Arbitrary bytes on a new unidirectional stream, for malformed frames.
  void send_raw_stream(std::string bytes, bool fin = true);
  void send_ping();

  // Lines the client sent after its authentication line (pongs), one per call;
  // nullopt once the connection has ended and none are left.
  boost::asio::awaitable<std::optional<std::string>> next_control_line();
  std::size_t pongs_received() const;
  // Streams whose state the service still holds, the control stream included.
  std::size_t stream_count() const;

  // CONNECTION_CLOSE with an application error.
  void close(std::uint64_t code, std::string_view reason);
  // Forgets the connection without a word, as a crashed service would.
  void drop();
  boost::asio::awaitable<QuicCloseInfo> closed();
  bool is_closed() const;

 private:
  std::shared_ptr<detail::ServiceConnection> conn_;
};

class QuicAlertService {
 public:
  static Result<std::shared_ptr<QuicAlertService>, std::string> start(
      const boost::asio::any_io_executor& ex, QuicServiceConfig config);

  explicit QuicAlertService(std::shared_ptr<detail::ServiceState> state);
  ~QuicAlertService();
  QuicAlertService(const QuicAlertService&) = delete;
  QuicAlertService& operator=(const QuicAlertService&) = delete;

  boost::asio::ip::udp::endpoint local_endpoint() const;
  std::uint16_t port() const;

  // The next connection whose client sent its authentication line.
  boost::asio::awaitable<std::shared_ptr<QuicServiceSession>> next_session();
  // Sends |payload| as one frame to every accepted session still open.
  void broadcast(std::string_view payload);
  // Completed TLS handshakes so far.
  std::size_t handshakes() const;

  // Closes every connection with |code| and |reason| and stops listening.
  void stop(std::uint64_t code = 0, std::string_view reason = "service stopping");

 private:
  std::shared_ptr<detail::ServiceState> state_;
};

}  // namespace orvalen::feed
