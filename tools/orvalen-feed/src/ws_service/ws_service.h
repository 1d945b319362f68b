#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pki/tls_identity.h"
#include "types/result.h"

namespace orvalen::feed {

class WsServiceConnection;

struct WsServiceConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;          // 0: a free port, see WsService::port()
  std::optional<TlsIdentity> tls;  // serves wss when set
  // When set, a handshake for another path gets HTTP 404.
  std::optional<std::string> path;
  // When set, a handshake whose "api_key" query parameter differs gets HTTP 401.
  std::optional<std::string> api_key;
  // Runs on the connection's strand right after each upgrade.
  std::function<void(WsServiceConnection&)> on_open;
};

// A frame the client sent.
struct ClientFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;  // the data of Text, Binary, Ping and Pong; the reason of Close
  std::optional<std::uint16_t> close_code;  // Close: nullopt for a frame without a body
};

// The client's upgrade request as received.
struct HandshakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
};

// One upgraded connection. Thread-safe: sends are queued and go out in order.
class WsServiceConnection {
 public:
  struct State;
  explicit WsServiceConnection(std::shared_ptr<State> state);

  const HandshakeRequest& request() const;

  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping(std::string payload);
  // Runs the closing handshake with this code and reason.
  void send_close(std::uint16_t code, std::string reason);
  // Ends the TCP connection without a close frame.
  void drop();

  // What the client has sent so far, in order.
  std::vector<ClientFrame> received() const;
  // Blocks until |done| holds for what was received, or |timeout| passes. Never call
  // it from the service's own threads.
  bool wait_until(const std::function<bool(const std::vector<ClientFrame>&)>& done,
                  std::chrono::milliseconds timeout) const;
  // True once the connection is gone.
  bool closed() const;
  bool wait_closed(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

// The WebSocket alert service: accepts ws or wss connections and lets its owner
// script what each connection is sent.
class WsService {
 public:
  struct State;
  // Listens at once; the service's tasks run on |ex|.
  static Result<std::unique_ptr<WsService>, std::string> start(boost::asio::any_io_executor ex,
                                                               WsServiceConfig config);
  explicit WsService(std::shared_ptr<State> state);
  WsService(const WsService&) = delete;
  WsService& operator=(const WsService&) = delete;
  // Stops, as stop() does.
  ~WsService();

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss) followed by |path_and_query|.
  std::string url(std::string_view path_and_query) const;

  // Answers later handshakes with |status| instead of upgrading; nullopt upgrades again.
  void refuse_handshakes(std::optional<unsigned> status);

  // The next upgraded connection not yet handed out, in accept order; null after
  // |timeout|. Never call it from the service's own threads.
  std::shared_ptr<WsServiceConnection> wait_for_connection(std::chrono::milliseconds timeout);
  // Every upgraded connection so far.
  std::vector<std::shared_ptr<WsServiceConnection>> connections() const;

  // Sends |text| on every open connection.
  void broadcast_text(const std::string& text);

  // Closes the listening socket (later connects are refused) and drops every connection.
  void stop();

 private:
  std::shared_ptr<State> state_;
};

// The application-level ping envelope.
inline constexpr std::string_view kAppPing = R"({"type":"Ping"})";

}  // namespace orvalen::feed
