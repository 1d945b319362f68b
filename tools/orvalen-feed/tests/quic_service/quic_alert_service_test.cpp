// The QUIC alert service's own duties, seen through the QUIC client transport.

#include "quic_service/quic_alert_service.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <string>

#include "support/quic_test_support.h"
#include "quic/client_connection.h"

namespace orvalen::feed {
namespace {

namespace asio = boost::asio;
using core::quic::ClientConnection;
using core::quic::ClientTlsConfig;
using core::quic::QuicStream;

// One client's end of a session. conn is empty until bind has produced a connection, and response
// stays empty when the control stream can't be opened.
struct Client {
  std::optional<ClientConnection> conn;
  QuicStream control;
  std::string response;
};

// Reads a byte at a time so that nothing after the newline is taken from the stream. The newline
// is dropped, and a failed read returns whatever came before it.
asio::awaitable<std::string> read_line(QuicStream& stream) {
  std::string line;
  for (;;) {
    std::uint8_t byte = 0;
    auto got = co_await stream.read_exact(std::span(&byte, 1));
    if (!got || byte == '\n') co_return line;
    line.push_back(static_cast<char>(byte));
  }
}

// Reads one length-prefixed message. The length comes from the last two prefix bytes, high byte
// first: 0, 0, 1, 2 means 258 bytes. A failed read gives "<error>", which matches none of the
// expected payloads.
asio::awaitable<std::string> read_frame(QuicStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  auto got = co_await stream.read_exact(prefix);
  if (!got) co_return "<error>";
  std::string payload((std::uint32_t{prefix[2]} << 8) | prefix[3], '\0');
  got = co_await stream.read_exact(
      std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));
  co_return got ? payload : "<error>";
}

TEST(QuicAlertServiceTest, BroadcastReachesOnlyClientsWhoseKeyWasAccepted) {
  auto pki = test::make_test_pki();
  asio::io_context ioc;
  QuicServiceConfig config;
  config.certificate_pem = pki->server_cert_pem;
  config.private_key_pem = pki->server_key_pem;
  config.expected_api_key = "right";
  auto service = QuicAlertService::start(ioc.get_executor(), config);
  ASSERT_TRUE(service) << service.error();
  // The clients connect to the service's local endpoint below, so it needs a real port.
  ASSERT_NE((*service)->port(), 0);

  test::run_coroutine(ioc, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto connect = [&](std::string key) -> asio::awaitable<Client> {
      Client c;
      // Port 0 lets the system pick a free port, so both clients can be bound at once.
      auto bound = ClientConnection::bind(ex, {asio::ip::address_v4::any(), 0});
      c.conn.emplace(std::move(*bound));
      auto started =
          c.conn->connect((*service)->local_endpoint(), "localhost",
                          ClientTlsConfig{"vantrelle-alerts", pki->ca_file.string(), {}});
      EXPECT_TRUE(started);
      auto control = co_await c.conn->open_bidi_stream();
      // The empty response then fails the comparison in the test body.
      if (!control) co_return c;
      c.control = std::move(*control);
      // The newline ends the request. The key is inserted unescaped, so it must not hold quotes or
      // backslashes.
      auto wrote =
          co_await c.control.write_all("{\"action\":\"auth\",\"api_key\":\"" + key + "\"}\n");
      EXPECT_TRUE(wrote);
      c.response = co_await read_line(c.control);
      co_return c;
    };
    // Connecting one after the other fixes the order of the sessions taken below: accepted first,
    // refused second.
    auto accepted = co_await connect("right");
    auto refused = co_await connect("wrong");
    EXPECT_EQ(accepted.response, "{\"status\":\"ok\"}");
    EXPECT_EQ(refused.response, "{\"status\":\"error\",\"message\":\"invalid api key\"}");
    // A refused client still yields a session, which keeps the key it sent.
    auto first = co_await (*service)->next_session();
    auto second = co_await (*service)->next_session();
    EXPECT_TRUE(first->accepted());
    EXPECT_FALSE(second->accepted());
    EXPECT_EQ(second->api_key(), "wrong");
    EXPECT_EQ((*service)->handshakes(), 2u);

    (*service)->broadcast("{\"type\":\"Ping\"}");
    // Works on a refused session too. It is sent after the broadcast, so a Ping that wrongly went
    // to this client would be expected ahead of it.
    second->send_message("direct");
    auto to_accepted = co_await accepted.conn->accept_uni_stream();
    auto broadcast = co_await read_frame(*to_accepted);
    EXPECT_EQ(broadcast, "{\"type\":\"Ping\"}");
    auto to_refused = co_await refused.conn->accept_uni_stream();
    auto direct = co_await read_frame(*to_refused);
    EXPECT_EQ(direct, "direct");  // the broadcast did not come first

    (*service)->stop(7, "maintenance");
    // Stopping the service ends this wait with an error, whose text carries the code and the
    // reason given to stop().
    auto gone = co_await accepted.conn->accept_uni_stream();
    EXPECT_FALSE(gone);
    if (!gone) {
      EXPECT_EQ(gone.error(), "closed by peer: application error 7: maintenance");
    }
  }());
}

}  // namespace
}  // namespace orvalen::feed
