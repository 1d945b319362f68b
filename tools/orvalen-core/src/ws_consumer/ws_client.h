#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"
#include "ws_consumer/ws_url.h"

namespace orvalen::core {

struct WsTlsContext;

// The largest message read, as for a QUIC frame: a larger one fails the read.
inline constexpr std::size_t kWsMaxMessageBytes = 1'000'000;

// Resolving, TCP, TLS and the WebSocket handshake together must finish within this.
inline constexpr std::chrono::seconds kWsConnectTimeout{10};

struct WsClientOptions {
  // A PEM file of further trusted CA certificates, besides the compiled-in roots.
  std::optional<std::string> tls_ca_file;
  std::chrono::steady_clock::duration connect_timeout = kWsConnectTimeout;
};

struct WsCloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// The next thing read from a connection.
struct WsReceived {
  enum class Kind { Text, Binary, Close, Error, End };
  Kind kind = Kind::End;
  // Text and Binary: the payload, valid until the next read.
  std::string_view payload;
  // Close: the frame's code and reason; nullopt for a frame without a body.
  std::optional<WsCloseFrame> close;
  // Error: the read error's description.
  std::string error;
};

// Control frames are handled inside read(): a ping is answered with a pong of the
// same payload right after on_ping returns.
struct WsControlHandler {
  std::function<void(std::string_view payload)> on_ping;
  std::function<void(std::string_view payload)> on_pong;
};

// One open WebSocket connection. Reads and writes must come from one task, one at
// a time; every operation may be cancelled (the connection is then only good for
// send_close()).
class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  WsConnection(WsConnection&&) noexcept;
  WsConnection& operator=(WsConnection&&) noexcept;
  ~WsConnection();

  // The handshake response's status line, e.g. 101 and "Switching Protocols".
  unsigned status_code() const;
  std::string_view status_reason() const;

  // Sets no-delay and keep-alive (30 s idle, 10 s between probes); true when
  // keep-alive was set without error.
  bool set_tcp_options();

  void set_control_handler(WsControlHandler handler);

  boost::asio::awaitable<WsReceived> read();
  boost::asio::awaitable<Result<void, std::string>> send_text(std::string_view text);

  // Sends a close frame without code or reason and does not wait for the answer.
  boost::asio::awaitable<Result<void, std::string>> send_close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens WebSocket connections over TCP or TLS. The TLS trust store is built at the
// first wss connection and kept.
class WsClient {
 public:
  explicit WsClient(WsClientOptions options);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  ~WsClient();

  // Resolves, connects, runs TLS for wss and the handshake. Fails with a
  // description on any error or after the connect timeout.
  boost::asio::awaitable<Result<WsConnection, std::string>> connect(const WsUrl& url);

 private:
  WsClientOptions options_;
  std::shared_ptr<WsTlsContext> tls_;
};

}  // namespace orvalen::core
