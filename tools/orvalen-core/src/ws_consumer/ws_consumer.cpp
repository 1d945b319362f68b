/*
 * Runs the WebSocket alert source: it connects, turns text messages into events on the sender, and
 * answers app-level pings. A reconnect loop calls one attempt after another; each attempt parses
 * the URL, opens a connection and reads from it until it fails or shutdown is signalled.
 * Connecting and receiving each race against the shutdown signal, so neither can hold up a stop.
 * The settings, decoder and client live in one object for the whole run and are shared by its
 * attempts.
 */
#include "ws_consumer/ws_consumer.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "messages/server_message.h"
#include "source/message_events.h"
#include "types/log_target.h"
#include "types/peer_text.h"
#include "types/url_mask.h"
#include "ws_consumer/ws_url.h"

namespace orvalen::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr ReconnectTexts kTexts{
    .shutdown_requested = "Shutdown requested, stopping WebSocket consumer",
    .error_prefix = "WebSocket error: ",
    .reconnecting = "Reconnecting to WebSocket...",
};

constexpr MessageLogTexts kMessageTexts{
    .news = "Received NewsContext for {}",
    .status = "Received status: connected={}",
};

// A frame without a body gives "None"; code 1000 with the reason bye gives: code 1000, reason
// "bye". The reason comes from the server and so goes through PeerText before it is logged.
std::string close_frame_text(const std::optional<WsCloseFrame>& frame) {
  if (!frame) return "None";
  return fmt::format("code {}, reason \"{}\"", frame->code, PeerText(frame->reason));
}

// Makes the activity pointer non-null, so the code below can use it without a check. An object
// given by the caller is kept, which lets the caller watch the same marks.
WsSourceSettings with_activity(WsSourceSettings settings) {
  if (!settings.activity) settings.activity = std::make_shared<SourceActivity>();
  return settings;
}

// What one run of the source keeps across its attempts.
class Source {
 public:
  // client_ is built from settings_, not from the moved-from parameter, so settings_ has to stay
  // declared before client_.
  Source(WsSourceSettings settings, AlertSender sender, ShutdownReceiver shutdown)
      : settings_(with_activity(std::move(settings))),
        sender_(std::move(sender)),
        shutdown_(std::move(shutdown)),
        log_(log_target("orvalen_core::ws_consumer")),
        client_(WsClientOptions{.tls_ca_file = settings_.tls_ca_file,
                                .connect_timeout = settings_.connect_timeout}) {}

  // The lambda captures this, so the Source must live until the loop has ended.
  asio::awaitable<void> run() {
    co_await run_reconnect_loop(
        log_, kTexts, sender_, shutdown_, [this] { return attempt(); }, settings_.reconnect_delay);
  }

 private:
  // Makes one connection and uses it up. AttemptFailed carries the reason why it could not be
  // opened or was lost; AttemptStopped means that shutdown was signalled.
  asio::awaitable<AttemptOutcome> attempt() {
    // The log gets the masked URL without its query, as the query may hold the api_key; the
    // connection itself uses the full URL.
    log_.info("Connecting to WebSocket: {}", url_without_query(mask_url(settings_.url)));
    auto url = parse_ws_url(settings_.url);
    if (!url) co_return AttemptFailed{std::move(url).error()};

    // A service that never answers must not hold up a stop.
    auto opened = co_await (client_.connect(*url) || shutdown_.until_true());
    // The signal won the race, and the connection being opened has been cancelled.
    if (opened.index() == 1) {
      log_.info("Shutdown signal received while connecting, stopping WebSocket consumer");
      co_return AttemptStopped{};
    }
    auto result = std::get<0>(std::move(opened));
    if (!result) co_return AttemptFailed{std::move(result).error()};
    WsConnection connection = std::move(result).value();

    // A failure here is not fatal and only changes the log line below.
    const bool keepalive = connection.set_tcp_options();
    log_.info("WebSocket connected (status: {} {}, TCP keepalive: {})", connection.status_code(),
              PeerText(connection.status_reason()), keepalive ? "enabled" : "unavailable");
    // Sent only after the whole handshake, so a refused upgrade gives no Connected event.
    sender_.send(event::Connected{});
    connection.set_control_handler({
        .on_ping =
            [this](std::string_view) {
              // A ping is handled inside read(), which does not return for it, so receive() cannot
              // mark it. This way a connection that carries only pings still counts as active.
              settings_.activity->mark();
              log_.info("Received WS ping, sending WS pong");
            },
        .on_pong = [this](std::string_view) { log_.debug("Received WebSocket pong"); },
    });

    // One race for the whole connection: a race built for each message would cost
    // more than the message.
    auto streamed = co_await (receive(connection) || shutdown_.until_true());
    // Index 0 with an empty optional means that receive() itself saw the signal. That case falls
    // through to the same shutdown path as index 1.
    if (streamed.index() == 0 && std::get<0>(streamed)) {
      // A change that left the signal false is taken here, not by the next pause.
      if (shutdown_.has_changed() && !shutdown_.current()) shutdown_.mark_seen();
      co_return std::move(*std::get<0>(streamed));
    }
    // The signal may have cancelled a read halfway, after which the connection is good only for
    // send_close(). Its result is ignored because the connection is dropped either way.
    log_.info("Shutdown signal received, closing WebSocket");
    (void)co_await connection.send_close();
    co_return AttemptStopped{};
  }

  // Reads and handles messages until the connection fails (the reason) or the
  // signal is true (nothing).
  asio::awaitable<std::optional<AttemptFailed>> receive(WsConnection& connection) {
    SourceActivity& activity = *settings_.activity;
    for (;;) {
      // Looked at first, so a pending stop wins over pending messages.
      if (shutdown_.current()) co_return std::nullopt;
      // The payload is a view into the connection's buffer, so it has to be used up before the
      // next turn of the loop reads again.
      const WsReceived received = co_await connection.read();
      activity.mark();
      switch (received.kind) {
        case WsReceived::Kind::Text:
          if (handle_text(received.payload)) {
            log_.info("Received app-level ping, sending text pong");
            (void)co_await connection.send_text(kWebSocketPong);
          }
          break;
        case WsReceived::Kind::Binary:
          log_.debug("Received binary message (ignored)");
          break;
        case WsReceived::Kind::Close:
          log_.info("Alert WS: received Close frame from server: {}",
                    close_frame_text(received.close));
          // An orderly close by the server also counts as a failed attempt, so it leads to a
          // reconnect and not to the end of the source.
          co_return AttemptFailed{"Connection closed by server"};
        case WsReceived::Kind::Error:
          co_return AttemptFailed{"WebSocket receive error: " + received.error};
        case WsReceived::Kind::End:
          co_return AttemptFailed{"WebSocket stream ended"};
      }
    }
  }

  // Decodes one text message and sends what it carries; true for an app-level ping,
  // which the caller answers.
  bool handle_text(std::string_view text) {
    auto decoded = decoder_.decode(text);
    // A message that cannot be decoded is logged and skipped; the connection stays open.
    if (!decoded) {
      log_.warn("Failed to parse WebSocket message: {} - {}",
                PeerText(decoded.error(), kPeerQuotingChars), PeerText(text));
      return false;
    }
    return send_message_events(std::move(*decoded), sender_, log_, kMessageTexts);
  }

  WsSourceSettings settings_;
  AlertSender sender_;
  ShutdownReceiver shutdown_;
  spdlog::logger& log_;
  WsClient client_;
  ServerMessageDecoder decoder_;
};

}  // namespace

asio::awaitable<void> run_ws_consumer(WsSourceSettings settings, AlertSender sender,
                                      ShutdownReceiver shutdown) {
  // The Source lives in this coroutine's frame, which keeps it alive for as long as run() and its
  // attempts refer to it.
  Source source(std::move(settings), std::move(sender), std::move(shutdown));
  co_await source.run();
}

}  // namespace orvalen::core
