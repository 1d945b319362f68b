#include "quic_consumer/quic_consumer.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "messages/server_message.h"
#include "quic/endpoint_text.h"
#include "quic_consumer/quic_url.h"
#include "quic_consumer/utf8_check.h"
#include "source/message_events.h"
#include "types/log_target.h"
#include "types/peer_text.h"

namespace orvalen::core {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using quic::ClientConnection;
using quic::QuicStream;

constexpr std::string_view kTarget = "orvalen_core::quic_consumer";
constexpr std::size_t kMaxResponseLine = 4096;
constexpr MessageLogTexts kMessageTexts{
    .news = "QUIC alert: received NewsContext for {}",
    .status = "QUIC alert: status connected={}",
};

constexpr std::uint32_t kMaxPayload = 1'000'000;

constexpr ReconnectTexts kTexts{
    .shutdown_requested = "Shutdown requested, stopping QUIC alert consumer",
    .error_prefix = "QUIC alert error: ",
    .reconnecting = "Reconnecting to QUIC alerts...",
};

std::span<std::uint8_t> bytes_of(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// One connection: handshake, authentication and the stream loop. Every result of
// a co_await goes into a named local first (g++ 12 miscompiles a co_await inside
// an if condition).
class Attempt {
 public:
  Attempt(const QuicSourceSettings& settings, const AlertSender& sender, ShutdownReceiver& shutdown,
          ServerMessageDecoder& decoder, spdlog::logger& log)
      : settings_(settings), sender_(sender), shutdown_(shutdown), decoder_(decoder), log_(log) {}

  // Every wait below is raced with the shutdown signal, so a stop never waits on
  // the resolver or on a mute service.
  asio::awaitable<AttemptOutcome> run() {
    auto url = parse_quic_url(settings_.url);
    if (!url) co_return AttemptFailed{url.error()};
    auto resolved = co_await (shutdown_.until_true() || resolve_quic_url(std::move(*url)));
    if (resolved.index() == 0) co_return AttemptStopped{};
    auto& target = std::get<1>(resolved);
    if (!target) co_return AttemptFailed{target.error()};

    const quic::ClientTlsConfig tls{std::string(kQuicAlertsAlpn), settings_.tls_ca_file, {}};
    // Each address in turn until one completes the handshake; the last failure is the
    // attempt's.
    std::optional<ClientConnection> conn;
    udp::endpoint connected_to;
    std::string failure;
    for (const auto& address : target->addresses) {
      auto tried = co_await connect(address, target->server_name, tls);
      if (tried.index() == 0) co_return AttemptStopped{};
      auto& opened = std::get<1>(tried);
      if (!opened) {
        failure = std::move(opened).error();
        continue;
      }
      conn.emplace(std::move(*opened));
      connected_to = address;
      break;
    }
    if (!conn) co_return AttemptFailed{std::move(failure)};
    log_.info("QUIC alerts: connected to {}", quic::endpoint_text(connected_to));

    auto authenticated = co_await (shutdown_.until_true() || authenticate(*conn));
    if (authenticated.index() == 0) co_return stop(*conn);
    auto& control = std::get<1>(authenticated);
    if (!control) co_return AttemptFailed{control.error()};
    log_.info("QUIC alerts: authenticated");
    sender_.send(event::Connected{});

    // One race for the whole connection: a race built for each message would cost
    // more than the message.
    auto streamed = co_await (receive(*conn, *control) || shutdown_.until_true());
    if (streamed.index() == 1 || !std::get<0>(streamed)) co_return stop(*conn);
    // A change that left the signal false is taken here, not by the next pause.
    if (shutdown_.has_changed() && !shutdown_.current()) shutdown_.mark_seen();
    co_return std::move(*std::get<0>(streamed));
  }

 private:
  // A client endpoint in |address|'s family, connected to it once the handshake is
  // done; a stop request ends the handshake at once, the signal looked at first.
  asio::awaitable<std::variant<AttemptStopped, Result<ClientConnection, std::string>>> connect(
      const udp::endpoint& address, const std::string& server_name,
      const quic::ClientTlsConfig& tls) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = ClientConnection::bind(ex, udp::endpoint(address.protocol(), 0));
    if (!conn) co_return fail(std::move(conn).error());
    auto started = conn->connect(address, server_name, tls, settings_.connect_timeout);
    if (!started) co_return fail(std::move(started).error());
    for (;;) {
      if (shutdown_.current()) co_return AttemptStopped{};
      auto outcome = co_await (shutdown_.wait_changed() || conn->handshake());
      if (outcome.index() == 0) {
        if (shutdown_.mark_seen()) co_return AttemptStopped{};
        continue;  // changed but still false: the handshake goes on
      }
      auto& handshake = std::get<1>(outcome);
      if (!handshake) co_return fail(std::move(handshake).error());
      co_return std::move(*conn);
    }
  }

  // Takes the service's streams, one message each, until the connection fails (the
  // reason) or the signal is true (nothing).
  asio::awaitable<std::optional<AttemptFailed>> receive(ClientConnection& conn,
                                                        QuicStream& control) {
    for (;;) {
      if (shutdown_.current()) co_return std::nullopt;
      auto stream = co_await conn.accept_uni_stream();
      if (!stream) {
        // Cut off by the stop, which the race reports.
        if (shutdown_.current()) co_return std::nullopt;
        log_.error("QUIC alert: uni stream accept error: {}", stream.error());
        co_return AttemptFailed{fmt::format("QUIC uni stream error: {}", stream.error())};
      }
      co_await read_message(std::move(*stream), control);
    }
  }

  AttemptOutcome stop(ClientConnection& conn) {
    log_.info("QUIC alerts: shutdown signal");
    conn.close(0, "shutdown");
    return AttemptStopped{};
  }

  // Opens the control stream, sends the authentication message and checks the answer.
  asio::awaitable<Result<QuicStream, std::string>> authenticate(ClientConnection& conn) {
    auto control = co_await conn.open_bidi_stream();
    if (!control) co_return fail(std::move(control).error());
    auto wrote = co_await control->write_all(quic_auth_message(settings_.api_key.value_or("")));
    if (!wrote) co_return fail(std::move(wrote).error());
    auto line = co_await read_response_line(*control);
    if (!line) co_return fail(std::move(line).error());
    if (auto bad = utf8_error(*line)) co_return fail(std::move(*bad));
    if (line->find("\"ok\"") == std::string::npos) {
      co_return fail(fmt::format("QUIC auth failed: {}", PeerText(*line)));
    }
    co_return std::move(*control);
  }

  asio::awaitable<Result<std::string, std::string>> read_response_line(QuicStream& control) {
    std::string line;
    line.reserve(256);
    for (;;) {
      std::uint8_t byte = 0;
      auto got = co_await control.read_exact(std::span(&byte, 1));
      if (!got) co_return fail(fmt::format("read_line failed: {}", got.error()));
      if (byte == '\n') co_return line;
      line.push_back(static_cast<char>(byte));
      if (line.size() > kMaxResponseLine) co_return fail(std::string("Response too large"));
    }
  }

  // One frame: a 4-byte big-endian length and that many bytes of payload.
  asio::awaitable<void> read_message(QuicStream stream, QuicStream& control) {
    std::array<std::uint8_t, 4> prefix{};
    auto got = co_await stream.read_exact(prefix);
    if (!got) co_return;
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length > kMaxPayload) {
      log_.warn("QUIC alert: payload too large: {} bytes", length);
      co_return;
    }
    // One buffer for the connection's messages: its capacity is kept between them.
    std::string& payload = payload_;
    payload.resize(length);
    got = co_await stream.read_exact(bytes_of(payload));
    if (!got) co_return;
    stream.release();
    settings_.activity->mark();

    if (auto bad = utf8_error(payload)) {
      log_.debug("QUIC alert: invalid UTF-8: {}", *bad);
      co_return;
    }
    auto message = decoder_.decode(payload);
    if (!message) {
      log_.warn("QUIC alert: failed to parse message: {} - {}",
                PeerText(message.error(), kPeerQuotingChars), PeerText(payload));
      co_return;
    }
    const bool ping = send_message_events(std::move(*message), sender_, log_, kMessageTexts);
    if (ping) {
      auto pong = co_await control.write_all(kQuicPong);
      (void)pong;  // a lost pong is not worth the connection
    }
  }

  const QuicSourceSettings& settings_;
  const AlertSender& sender_;
  ShutdownReceiver& shutdown_;
  ServerMessageDecoder& decoder_;
  spdlog::logger& log_;
  std::string payload_;
};

}  // namespace

asio::awaitable<void> run_quic_consumer(QuicSourceSettings settings, AlertSender sender,
                                        ShutdownReceiver shutdown) {
  auto& log = log_target(kTarget);
  if (!settings.activity) settings.activity = std::make_shared<SourceActivity>();
  ServerMessageDecoder decoder;
  Attempt attempt(settings, sender, shutdown, decoder, log);
  co_await run_reconnect_loop(
      log, kTexts, sender, shutdown, [&attempt] { return attempt.run(); },
      settings.reconnect_delay);
}

}  // namespace orvalen::core
