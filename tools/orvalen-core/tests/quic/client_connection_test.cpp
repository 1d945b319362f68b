// The QUIC client transport against the QUIC alert service on 127.0.0.1.

#include "quic/client_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quic_service/quic_alert_service.h"
#include "support/quic_test_support.h"

namespace orvalen::core::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the QUIC client transport against a live alert service over loopback UDP and compares what
// each side sees. Client and service share the fixture's io_context, so both make progress while a
// test's coroutine is run on it. A typical test starts the service, binds and connects a client,
// writes the auth line on a bidirectional control stream, takes the matching session from the
// service, and then reads length-prefixed messages, one per stream the service opens. The
// parameterized suite and the last two tests cover handshakes and connects that must fail.
const udp::endpoint kAnyV4{asio::ip::address_v4::any(), 0};

class QuicClientTest : public ::testing::Test {
 protected:
  // The raw static pointer owns the certificates from here to TearDownTestSuite. The derived
  // parameterized suite inherits both hooks, so it makes and deletes a set of its own.
  static void SetUpTestSuite() { pki_ = test::make_test_pki().release(); }
  static void TearDownTestSuite() { delete pki_; }

  // Returned by value so that a test can swap the certificate or ALPN before the service starts.
  feed::QuicServiceConfig service_config() const {
    feed::QuicServiceConfig config;
    config.certificate_pem = pki_->server_cert_pem;
    config.private_key_pem = pki_->server_key_pem;
    return config;
  }
  ClientTlsConfig tls() const {
    return ClientTlsConfig{"vantrelle-alerts", pki_->ca_file.string(), std::nullopt};
  }
  // Throws instead of using ASSERT, which cannot leave a function that returns a value; the
  // exception fails the calling test.
  std::shared_ptr<feed::QuicAlertService> start_service(feed::QuicServiceConfig config) {
    auto service = feed::QuicAlertService::start(ioc_.get_executor(), std::move(config));
    if (!service) throw std::runtime_error(service.error());
    return *service;
  }

  // Puts a read error into the returned text, so a caller can compare success and failure with the
  // same string check. The stream is held by reference and must outlive the await.
  static asio::awaitable<std::string> read_text(QuicStream& stream, std::size_t n) {
    std::string text(n, '\0');
    auto r = co_await stream.read_exact(
        std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!r) co_return "<error: " + r.error() + ">";
    co_return text;
  }

  // Reads a four-byte big-endian length and then that many bytes: 00 00 00 05 is followed by five.
  // A zero length gives an empty string, while an error in either read gives the "<error: ...>"
  // text.
  static asio::awaitable<std::string> read_frame(QuicStream& stream) {
    std::array<std::uint8_t, 4> prefix{};
    if (auto r = co_await stream.read_exact(prefix); !r) co_return "<error: " + r.error() + ">";
    // Each byte is widened before its shift; a plain uint8_t would promote to int, where 0x80 <<
    // 24 no longer fits.
    std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                        (std::uint32_t{prefix[2]} << 8) | prefix[3];
    co_return co_await read_text(stream, len);
  }

  static inline test::TestPki* pki_ = nullptr;
  asio::io_context ioc_;
};

TEST_F(QuicClientTest, ControlStreamUniStreamsAndCloseReachTheService) {
  auto service = start_service(service_config());
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = ClientConnection::bind(ex, kAnyV4);
    // The checks inside these coroutines are EXPECT rather than ASSERT, because ASSERT expands to
    // a plain return, which a coroutine may not contain.
    EXPECT_TRUE(conn) << conn.error();
    auto started = conn->connect(service->local_endpoint(), "127.0.0.1", tls());
    EXPECT_TRUE(started) << started.error();
    auto hs = co_await conn->handshake();
    EXPECT_TRUE(hs) << hs.error();

    auto control = co_await conn->open_bidi_stream();
    EXPECT_TRUE(control) << control.error();
    auto wrote = co_await control->write_all("{\"action\":\"auth\",\"api_key\":\"k1\"}\n");
    EXPECT_TRUE(wrote) << wrote.error();
    // Taken after the auth line is written, since the session is expected to hold that line,
    // without its newline, as soon as it is handed over.
    auto session = co_await service->next_session();
    EXPECT_EQ(session->auth_line(), "{\"action\":\"auth\",\"api_key\":\"k1\"}");
    EXPECT_EQ(session->api_key(), "k1");
    // The response is 15 characters and a newline. An exact count is needed because the control
    // stream stays open, so there is no end of stream to read up to.
    const auto response = co_await read_text(*control, 16);
    EXPECT_EQ(response, "{\"status\":\"ok\"}\n");

    session->send_message("first");
    session->send_message("");
    // The explicit length 7 keeps the leading zero bytes, at which a plain C string would stop.
    // The literal is split because "\x0a" directly followed by "abc" would be read as one longer
    // hex escape. The prefix announces 10 bytes and three follow.
    session->send_raw_stream(
        std::string("\0\0\0\x0a"
                    "abc",
                    7));  // ends before its length
    session->send_message("last");
    // Frames arrive one per stream, in the order the service opened the streams.
    std::vector<std::string> frames;
    std::vector<std::int64_t> ids;
    // A failed accept leaves the list short, and the ElementsAre check below then reports it.
    for (int i = 0; i < 4; ++i) {
      auto stream = co_await conn->accept_uni_stream();
      if (!stream) break;
      ids.push_back(stream->id());
      frames.push_back(co_await read_frame(*stream));
    }
    EXPECT_THAT(frames,
                ::testing::ElementsAre("first", "", "<error: stream finished early>", "last"));
    // QUIC numbers streams of one type upwards as they are opened, so ascending ids mean that
    // accept order was opening order.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

    const auto pong = co_await control->write_all("{\"action\":\"pong\"}\n");
    EXPECT_TRUE(pong);
    const auto line = co_await session->next_control_line();
    EXPECT_EQ(line, "{\"action\":\"pong\"}");
    EXPECT_EQ(session->pongs_received(), 1u);

    // The code and reason given here must come out unchanged in the service's view of the close.
    conn->close(0, "shutdown");
    auto info = co_await session->closed();
    EXPECT_TRUE(info.by_client);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "shutdown");
    // Accepting on a closed connection has to return an error; a wait without end would hang the
    // test.
    auto after = co_await conn->accept_uni_stream();
    EXPECT_FALSE(after);
  }());
}

// More streams than the client's initial limit of 100, and one frame of the
// largest accepted size: both need credit handed back while reading.
TEST_F(QuicClientTest, CreditIsExtendedForManyStreamsAndLargeFrames) {
  auto service = start_service(service_config());
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = ClientConnection::bind(ex, kAnyV4);
    EXPECT_TRUE(conn->connect(service->local_endpoint(), "localhost", tls()));
    // handshake() is not awaited here, so opening the stream right after connect() must cope with
    // a handshake still in progress.
    auto control = co_await conn->open_bidi_stream();
    const auto auth = co_await control->write_all("{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_TRUE(auth);
    auto session = co_await service->next_session();

    constexpr int kCount = 250;
    // Everything is queued before the first accept, so the service runs into the stream limit and
    // can finish only as the client reads and grants more.
    for (int i = 0; i < kCount; ++i) session->send_message(std::to_string(i));
    const std::string big(1'000'000, 'x');
    session->send_message(big);
    session->send_message(big);
    for (int i = 0; i < kCount; ++i) {
      auto stream = co_await conn->accept_uni_stream();
      if (!stream) {
        ADD_FAILURE() << stream.error();
        co_return;
      }
      const auto frame = co_await read_frame(*stream);
      EXPECT_EQ(frame, std::to_string(i));
    }
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await conn->accept_uni_stream();
      if (!stream) {
        ADD_FAILURE() << stream.error();
        co_return;
      }
      const auto frame = co_await read_frame(*stream);
      EXPECT_EQ(frame.size(), big.size());
      // Compared as a bool so that a mismatch does not print two strings of a million bytes.
      EXPECT_TRUE(frame == big);
    }
  }());
}

// A stream's state goes once its frame has been read, whatever the library reports
// later, and every finished stream lets the service open another: far more streams
// than the client's limit of 100 pass, some of them released before their end.
TEST_F(QuicClientTest, NoStreamStateOutlivesItsFrame) {
  auto service = start_service(service_config());
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = ClientConnection::bind(ex, kAnyV4);
    EXPECT_TRUE(conn->connect(service->local_endpoint(), "localhost", tls()));
    auto control = co_await conn->open_bidi_stream();
    const auto auth = co_await control->write_all("{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_TRUE(auth);
    auto session = co_await service->next_session();

    constexpr int kRounds = 200;
    // The length 4 keeps the zero bytes of the prefix, which announces the five bytes of "hello".
    const std::string frame = std::string("\0\0\0\x05", 4) + "hello";
    for (int i = 0; i < kRounds; ++i) {
      session->send_message(std::string(1000, 'x'));
      // Seven bytes are the prefix and "hel", so the reader meets the end two bytes short.
      session->send_raw_stream(frame.substr(0, 7));                 // ends early
      // The reader takes nine bytes, prefix and "hello", and drops the stream with "not read"
      // still pending and no end sent.
      session->send_raw_stream(frame + "not read", /*fin=*/false);  // released before its end
    }
    std::vector<std::int64_t> whole;  // streams read to their end
    // Three streams a round make 600. Each `stream` goes out of scope at the end of its iteration,
    // and that alone has to free its state.
    for (int i = 0; i < 3 * kRounds; ++i) {
      auto stream = co_await conn->accept_uni_stream();
      if (!stream) {
        ADD_FAILURE() << "stream " << i << ": " << stream.error();
        co_return;
      }
      const auto id = stream->id();
      // Records just the 1000-byte messages; the short frame yields an error text and the
      // unfinished one "hello".
      if (co_await read_frame(*stream) == std::string(1000, 'x')) whole.push_back(id);
    }
    EXPECT_EQ(conn->stream_count(), 1u);  // the control stream
    // Nor does the library keep the streams whose messages were read whole.
    EXPECT_EQ(whole.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(std::count_if(whole.begin(), whole.end(),
                            [&](std::int64_t id) { return conn->library_holds_stream(id); }),
              0);

    // One more message shows that the service can still open streams after 600 of them.
    session->send_message("still open");
    auto stream = co_await conn->accept_uni_stream();
    EXPECT_TRUE(stream);
    if (stream) {
      const auto last = co_await read_frame(*stream);
      EXPECT_EQ(last, "still open");
    }
    stream->release();
    EXPECT_EQ(conn->stream_count(), 1u);

    // The service forgets each stream once the client has acknowledged or stopped it.
    asio::steady_timer pause(ex);
    // Polls because the client's packets still have to reach the service: at most 500 pauses of 10
    // ms, about 5 s, and fewer once only one stream is left.
    for (int i = 0; i < 500 && session->stream_count() > 1; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_EQ(session->stream_count(), 1u);  // the control stream
  }());
}

// The table fills this by position, so a change in field order must be made there too. The
// defaults describe a handshake that would succeed.
struct TlsFailureCase {
  std::string description;
  bool stranger_certificate = false;      // signed by a CA the client doesn't trust
  std::string server_name = "127.0.0.1";  // what the client expects
  std::optional<std::string> service_alpn = "vantrelle-alerts";
  std::string expected;  // part of the error
};

class QuicTlsFailureTest : public QuicClientTest,
                           public ::testing::WithParamInterface<TlsFailureCase> {};

// connect() is expected to succeed in every case, since it just starts the attempt; the failure
// has to surface from handshake().
TEST_P(QuicTlsFailureTest, HandshakeFailsWithAClearError) {
  const auto& c = GetParam();
  auto config = service_config();
  // Certificate and key are replaced together, as the key must belong to the certificate the
  // service presents.
  if (c.stranger_certificate) {
    config.certificate_pem = pki_->stranger_cert_pem;
    config.private_key_pem = pki_->stranger_key_pem;
  }
  config.alpn = c.service_alpn;
  auto service = start_service(config);
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = ClientConnection::bind(ex, kAnyV4);
    EXPECT_TRUE(conn->connect(service->local_endpoint(), c.server_name, tls()));
    auto hs = co_await conn->handshake();
    EXPECT_FALSE(hs);
    // error() may be read only when there is no value, so an unexpected success must not reach it.
    if (!hs) {
      EXPECT_THAT(hs.error(), HasSubstr(c.expected));
    }
  }());
}

// Each row departs from a working setup in one respect: issuer, expected name, or ALPN. The
// description becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicTlsFailureTest,
    ::testing::Values(TlsFailureCase{"UnknownCa", true, "127.0.0.1", "vantrelle-alerts",
                                     "The certificate issuer is unknown"},
                      TlsFailureCase{"WrongHostName", false, "alerts.example", "vantrelle-alerts",
                                     "The name in the certificate does not match the expected"},
                      TlsFailureCase{
                          "ServiceRefusesTheAlpn", false, "127.0.0.1", "other-protocol",
                          "closed by peer: TLS alert 120 (No supported application protocol"},
                      TlsFailureCase{"ServiceSelectsNoAlpn", false, "localhost", std::nullopt,
                                     "server did not select ALPN \"vantrelle-alerts\""}),
    [](const auto& info) { return info.param.description; });

// The refusal comes straight from connect(), so neither a service nor a running io_context is
// needed.
TEST_F(QuicClientTest, Ipv6ServerIsRefusedByTheIpv4Endpoint) {
  auto conn = ClientConnection::bind(ioc_.get_executor(), kAnyV4);
  auto started = conn->connect(udp::endpoint(asio::ip::make_address("::1"), 4433), "::1", tls());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "invalid remote address [::1]:4433: the local endpoint is IPv4 only");
}

TEST_F(QuicClientTest, UnreadableCaFileIsReported) {
  auto conn = ClientConnection::bind(ioc_.get_executor(), kAnyV4);
  auto started =
      conn->connect(udp::endpoint(asio::ip::make_address("127.0.0.1"), 4433), "127.0.0.1",
                    ClientTlsConfig{"vantrelle-alerts", "/nonexistent/ca.pem", {}});
  ASSERT_FALSE(started);
  // Only the start is compared; the cause after the colon is left open.
  EXPECT_THAT(started.error(), StartsWith("cannot load CA file '/nonexistent/ca.pem': "));
}

}  // namespace
}  // namespace orvalen::core::quic
