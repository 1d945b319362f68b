#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quic/client_tls_config.h"
#include "types/result.h"

// A QUIC (RFC 9000) client on ngtcp2 + GnuTLS, driven by Asio: one UDP socket,
// one timer, one connection. Errors are one-line descriptions.
namespace orvalen::core::quic {

// How long the handshake may take by default before it is given up.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

namespace detail {
class ClientState;
}

// One stream of a ClientConnection. Releasing it (or destroying the handle)
// discards anything unread and asks the peer to stop sending.
class QuicStream {
 public:
  QuicStream() = default;
  QuicStream(std::shared_ptr<detail::ClientState> conn, std::int64_t id);
  QuicStream(QuicStream&& other) noexcept;
  QuicStream& operator=(QuicStream&& other) noexcept;
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;
  ~QuicStream();

  std::int64_t id() const { return id_; }

  // Fills |out| completely; fails when the stream or the connection ends first.
  boost::asio::awaitable<Result<void, std::string>> read_exact(std::span<std::uint8_t> out);

  // Completes once every byte has been handed to the transport for sending.
  boost::asio::awaitable<Result<void, std::string>> write_all(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Result<void, std::string>> write_all(std::string_view text);

  void release();

 private:
  std::shared_ptr<detail::ClientState> conn_;
  std::int64_t id_ = -1;
};

// All calls must come from the executor given to bind() (a strand when the
// io_context runs on several threads).
class ClientConnection {
 public:
  // Creates the client endpoint: a UDP socket bound to |local| (e.g. 0.0.0.0:0).
  static Result<ClientConnection, std::string> bind(const boost::asio::any_io_executor& ex,
                                                    const boost::asio::ip::udp::endpoint& local);

  ClientConnection(ClientConnection&&) noexcept;
  ClientConnection& operator=(ClientConnection&&) noexcept;
  // Closes the connection (application error 0, no reason) if still open.
  ~ClientConnection();

  // Starts the handshake with |server|. |server_name| goes into SNI unless it is an
  // IP literal, and the certificate must match it either way.
  Result<void, std::string> connect(
      const boost::asio::ip::udp::endpoint& server, std::string_view server_name,
      const ClientTlsConfig& tls,
      std::chrono::steady_clock::duration handshake_timeout = kHandshakeTimeout);

  // Completes when the handshake is confirmed (ALPN checked) or has failed.
  boost::asio::awaitable<Result<void, std::string>> handshake();

  boost::asio::awaitable<Result<QuicStream, std::string>> open_bidi_stream();

  // The next unidirectional stream opened by the peer, lowest stream ID first.
  boost::asio::awaitable<Result<QuicStream, std::string>> accept_uni_stream();

  // Sends CONNECTION_CLOSE with an application error code and reason; the
  // connection is unusable afterwards.
  void close(std::uint64_t app_error_code, std::string_view reason);

  boost::asio::ip::udp::endpoint local_endpoint() const;

  // Streams whose state the connection holds: waiting to be accepted, or handed
  // out and not yet released.
  std::size_t stream_count() const;
  // Whether ngtcp2 still keeps its own state of stream |id| (false where that
  // cannot be asked of the library).
  bool library_holds_stream(std::int64_t id) const;

 private:
  explicit ClientConnection(std::shared_ptr<detail::ClientState> state);
  std::shared_ptr<detail::ClientState> state_;
};

}  // namespace orvalen::core::quic
