// The QUIC alert source against the QUIC alert service on 127.0.0.1.

#include "quic_consumer/quic_consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messages/server_message.h"
#include "quic/endpoint_text.h"
#include "quic_service/quic_alert_service.h"
#include "support/hung_resolver.h"
#include "support/quic_test_support.h"
#include "types/log_target.h"

namespace orvalen::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs the whole QUIC alert source against an in-process service and checks three things: the
// events it sends, the lines it logs and how it stops. The fixture spawns the source on a strand
// of its io_context; events come back through a channel read by next_event(), and log lines
// through a capturing sink. Most tests start a service, start the source, follow the events in a
// coroutine, end with stop_source(), and inspect the log afterwards. The resolver and two-address
// tests do their work in a child process instead. These constants are the messages the service
// sends.
constexpr std::string_view kAlert =
    R"({"type":"Alert","data":{"timestamp":"2024-03-01T14:30:00-05:00","symbol":"ABCD",)"
    R"("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
    R"("price":3.5,"move_amount":0.25,"move_percent":7.7,"volume":1200000,)"
    R"("volume_display":"1.2M","volume_ratio":3.1,"tier":"A","tier_display":"A",)"
    R"("details":"new high","recommendation":"TAKE","confidence_score":0.8,"reasoning":["r1"]}})";
constexpr std::string_view kNews =
    R"({"type":"NewsContext","data":{"symbol":"WXYZ","timestamp":"2024-03-01T14:30:00Z",)"
    R"("has_breaking_news":true,"articles":[],"lookback_minutes":60,"keywords":["fda"]}})";
// A status message becomes a Connected or Disconnected event, the same kinds the source sends when
// its own connection comes up or fails.
constexpr std::string_view kStatusUp = R"({"type":"Status","data":{"connected":true}})";
constexpr std::string_view kStatusDown = R"({"type":"Status","data":{"connected":false}})";

// Builds a frame's length prefix, most significant byte first: 1'000'001 is 0x000F4241 and gives
// 00 0f 42 41. Each cast keeps the low eight bits, and the braces make a four-character string
// even when some bytes are zero.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string kind(const std::optional<ConsumerEvent>& event) {
  if (!event) return "<none>";
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::Row>) return "Row:" + e.row.symbol;
        if constexpr (std::is_same_v<T, event::News>) return "News:" + e.news.symbol;
        if constexpr (std::is_same_v<T, event::Connected>) return "Connected";
        if constexpr (std::is_same_v<T, event::Disconnected>) return "Disconnected";
        if constexpr (std::is_same_v<T, event::Error>) return "Error";
        return "Evaluated";
      },
      *event);
}

// Keeps "level|message" of the source's log lines.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy made under the base class's mutex, so the caller can go through it while
  // logging continues.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // The base class calls this with mutex_ already held; locking it again here would deadlock.
  // Lines from other loggers are dropped so that tests can compare exact lists. The payload is not
  // zero-terminated, hence the explicit size.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.logger_name != "orvalen_core::quic_consumer") return;
    lines_.push_back(fmt::format("{}|{}", spdlog::level::to_string_view(msg.level),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Holds one source and what it leaves behind. GoogleTest makes a new fixture for each test, so the
// sink, channel and flags start empty, while the certificates are shared by the suite.
class QuicConsumerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = test::make_test_pki().release(); }
  static void TearDownTestSuite() { delete pki_; }
  // Logging is set up for the whole process, so TearDown has to take this test's sink out again
  // before the next test installs its own.
  void SetUp() override { install_log_sinks({sink_}); }
  void TearDown() override { install_log_sinks({}); }

  feed::QuicServiceConfig service_config() const {
    feed::QuicServiceConfig config;
    config.certificate_pem = pki_->server_cert_pem;
    config.private_key_pem = pki_->server_key_pem;
    return config;
  }
  std::shared_ptr<feed::QuicAlertService> start_service(feed::QuicServiceConfig config) {
    auto service = feed::QuicAlertService::start(ioc_.get_executor(), std::move(config));
    if (!service) throw std::runtime_error(service.error());
    return *service;
  }
  // The timeouts keep the defaults of the settings type; a test that depends on one sets it
  // afterwards. A missing api_key is passed on as missing.
  QuicSourceSettings settings_for(std::uint16_t port, std::optional<std::string> api_key) const {
    QuicSourceSettings settings;
    settings.url = "quic://127.0.0.1:" + std::to_string(port);
    settings.api_key = std::move(api_key);
    settings.tls_ca_file = pki_->ca_file.string();
    return settings;
  }

  // Must be called once, before next_event(), which reads the receiver stored here. The source
  // gets the sending end, so the channel can close when the source ends. Nothing of it runs until
  // the test runs ioc_.
  void start_source(QuicSourceSettings settings) {
    auto [sender, receiver] = make_alert_channel();
    receiver_.emplace(std::move(receiver));
    // The handler records that the source ended and whether an exception ended it; stop_source()
    // checks both flags.
    asio::co_spawn(
        asio::make_strand(ioc_),
        run_quic_consumer(std::move(settings), std::move(sender), ShutdownReceiver(shutdown_)),
        [this](std::exception_ptr e) {
          source_done_ = true;
          source_threw_ = e != nullptr;
        });
  }

  // The next event, or nullopt once the source has ended (or nothing came in time).
  asio::awaitable<std::optional<ConsumerEvent>> next_event(
      std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Whichever finishes first cancels the other. as_tuple turns the timer's result into a value,
    // so a cancelled wait does not throw.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got =
        co_await (receiver_->receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means that the timer won. The caller gets the same nullopt as for an ended source,
    // and source_done_ tells the two apart.
    if (got.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(got));
  }

  // Stops the source and checks that it ends without another event.
  asio::awaitable<void> stop_source() {
    shutdown_.send(true);
    auto rest = co_await next_event();
    EXPECT_EQ(kind(rest), "<none>");
    EXPECT_TRUE(source_done_);
    EXPECT_FALSE(source_threw_);
  }

  // Picks the lines logged at error level, so a test can demand an exact set of failures whatever
  // else was logged.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& line : sink_->lines()) {
      if (line.starts_with("error|")) out.push_back(line);
    }
    return out;
  }

  static inline test::TestPki* pki_ = nullptr;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  asio::io_context ioc_;
  ShutdownSender shutdown_;
  std::optional<AlertReceiver> receiver_;
  bool source_done_ = false;
  bool source_threw_ = false;
};

// Follows one connection from authentication to shutdown. Every event is awaited before the next
// message is sent, so a wrong or extra event fails at the step that caused it.
TEST_F(QuicConsumerTest, AuthenticatesStreamsMessagesAnswersPingsAndClosesOnShutdown) {
  auto service = start_service(service_config());
  start_source(settings_for(service->port(), "k1"));
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto session = co_await service->next_session();
    // The service stores the line without its newline, so it is added back before comparing with
    // the full message.
    EXPECT_EQ(session->auth_line() + "\n", quic_auth_message("k1"));
    auto connected = co_await next_event();
    EXPECT_EQ(kind(connected), "Connected");

    session->send_message(kAlert);
    auto row = co_await next_event();
    EXPECT_EQ(kind(row), "Row:ABCD");
    if (row && std::holds_alternative<event::Row>(*row)) {
      EXPECT_EQ(std::get<event::Row>(*row).row.price, 3.5);
    }
    session->send_message(kNews);
    auto news = co_await next_event();
    EXPECT_EQ(kind(news), "News:WXYZ");
    // This reports the state of the service's own feed and must not end the connection: the next
    // status message goes over the same session.
    session->send_message(kStatusDown);
    auto down = co_await next_event();
    EXPECT_EQ(kind(down), "Disconnected");
    session->send_message(kStatusUp);
    auto up = co_await next_event();
    EXPECT_EQ(kind(up), "Connected");

    session->send_ping();
    // The answer to a ping travels on the control stream, as a line like the auth request.
    auto pong = co_await session->next_control_line();
    EXPECT_EQ(pong, "{\"action\":\"pong\"}");

    // Bad frames are handled in place; the connection stays up for the next one.
    session->send_message("");                              // does not decode
    // The prefix announces one byte more than the limit, and the warning checked below gives that
    // announced size, not the few bytes sent.
    session->send_raw_stream(be32(1'000'001) + "ignored");  // over the limit
    session->send_raw_stream(be32(10) + "abc");             // ends early
    session->send_message("\xff\xfe");                      // not UTF-8
    // The trailing spaces are legal JSON whitespace, so a frame of exactly 1'000'000 bytes must
    // still decode. With the case above, this fixes the limit from both sides.
    std::string largest(kStatusUp);
    largest.resize(1'000'000, ' ');  // exactly the limit, padded with whitespace
    session->send_message(largest);
    // This Connected comes from the padded status. As it is the next event, the four bad frames
    // before it produced none.
    auto after = co_await next_event();
    EXPECT_EQ(kind(after), "Connected");
    EXPECT_FALSE(session->is_closed());

    co_await stop_source();
    auto closed = co_await session->closed();
    EXPECT_TRUE(closed.by_client);
    EXPECT_TRUE(closed.application);
    EXPECT_EQ(closed.code, 0u);
    EXPECT_EQ(closed.reason, "shutdown");
  }());

  auto lines = sink_->lines();
  // Five lines for all of this means that the frame that ended early and the one that was not
  // UTF-8 put nothing in the captured log. The size is asserted first because the checks below
  // index into the list.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "info|QUIC alerts: connected to 127.0.0.1:" + std::to_string(service->port()));
  EXPECT_EQ(lines[1], "info|QUIC alerts: authenticated");
  EXPECT_THAT(lines[2], StartsWith("warning|QUIC alert: failed to parse message: "));
  EXPECT_THAT(lines[2], EndsWith(" - "));  // the empty payload
  EXPECT_EQ(lines[3], "warning|QUIC alert: payload too large: 1000001 bytes");
  EXPECT_EQ(lines[4], "info|QUIC alerts: shutdown signal");
}

// One answer to the auth line and the outcome it must have. Rows are filled by position. With no
// expected_api_key the service takes the key it is given.
struct AuthCase {
  std::string description;
  std::string response;  // bytes the service answers with
  bool finish_after_response = false;
  std::optional<std::string> expected_api_key;  // the service's
  std::optional<std::string> api_key;           // the source's
  std::string error;                            // of the attempt; empty when authenticated
};

class QuicAuthTest : public QuicConsumerTest, public ::testing::WithParamInterface<AuthCase> {};

// The response is the one thing that decides between Connected and Disconnected, and in both cases
// the source must still stop cleanly afterwards.
TEST_P(QuicAuthTest, ResponseLineDecidesTheAttempt) {
  const auto& c = GetParam();
  auto config = service_config();
  config.auth_response = c.response;
  config.finish_control_after_response = c.finish_after_response;
  config.expected_api_key = c.expected_api_key;
  auto service = start_service(config);
  start_source(settings_for(service->port(), c.api_key));
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto session = co_await service->next_session();
    // A source without a key is expected to send an empty one instead of leaving the field out.
    EXPECT_EQ(session->auth_line() + "\n", quic_auth_message(c.api_key.value_or("")));
    auto event = co_await next_event();
    EXPECT_EQ(kind(event), c.error.empty() ? "Connected" : "Disconnected");
    co_await stop_source();
  }());
  // Looked at after the source has ended, so its lines are complete. A refused attempt must log
  // exactly one error; stopping before the reconnect delay is over keeps a second attempt from
  // adding another.
  if (c.error.empty()) {
    EXPECT_THAT(sink_->lines(), Contains("info|QUIC alerts: authenticated"));
    EXPECT_THAT(errors(), IsEmpty());
  } else {
    EXPECT_THAT(errors(), ElementsAre("error|QUIC alert error: " + c.error));
  }
}

// Acceptance needs "ok" with its quotes, but not valid JSON. The line may hold 4096 bytes before
// its newline: 4092 + 4 passes, 4093 + 4 does not. The cut refusal is 11 + 300 = 311 bytes, of
// which 200 are kept (11 + 189), counted before escaping makes the text longer. The UTF-8 check
// and the missing newline win even though those answers contain "ok". WrongKeyRefused gives no
// response text; the refusal is the service's own.
INSTANTIATE_TEST_SUITE_P(
    Responses, QuicAuthTest,
    ::testing::Values(
        AuthCase{"StatusOk", "{\"status\":\"ok\"}\n", false, {}, "k1", ""},
        AuthCase{"NoKeyConfiguredSendsAnEmptyOne", "{\"status\":\"ok\"}\n", false, "", {}, ""},
        AuthCase{"LongestLine", std::string(4092, 'a') + "\"ok\"\n", false, {}, "k1", ""},
        AuthCase{"StatusError",
                 "{\"status\":\"error\"}\n",
                 false,
                 {},
                 "k1",
                 "QUIC auth failed: {\"status\":\"error\"}"},
        AuthCase{
            "OkWithoutQuotes", "status: ok\n", false, {}, "k1", "QUIC auth failed: status: ok"},
        AuthCase{"WrongKeyRefused", "", false, "right", "wrong",
                 "QUIC auth failed: {\"status\":\"error\",\"message\":\"invalid api key\"}"},
        AuthCase{"RefusalEscapedAndCut",
                 "\x1b]0;owned\x07\r" + std::string(300, 'r') + "\n",
                 false,
                 {},
                 "k1",
                 "QUIC auth failed: \\x1b]0;owned\\x07\\r" + std::string(189, 'r') +
                     "\xE2\x80\xA6 (311 bytes)"},
        AuthCase{"LineTooLong",
                 std::string(4093, 'a') + "\"ok\"\n",
                 false,
                 {},
                 "k1",
                 "Response too large"},
        AuthCase{"NotUtf8",
                 "\xff\"ok\"\n",
                 false,
                 {},
                 "k1",
                 "invalid utf-8 sequence of 1 bytes from index 0"},
        AuthCase{"EndsBeforeNewline",
                 "{\"status\":\"ok\"}",
                 true,
                 {},
                 "k1",
                 "read_line failed: stream finished early"}),
    [](const auto& info) { return info.param.description; });

// A row's alpn is what the service offers. error_part is matched as a substring, so it may leave
// out the end of a long library message.
struct TlsCase {
  std::string description;
  bool stranger_certificate = false;
  std::optional<std::string> alpn;
  std::string error_part;
};

class QuicSourceTlsTest : public QuicConsumerTest, public ::testing::WithParamInterface<TlsCase> {};

// The first event must be Disconnected, with no Connected before it, because that one is sent
// after authentication.
TEST_P(QuicSourceTlsTest, HandshakeFailureIsLoggedAndRetried) {
  const auto& c = GetParam();
  auto config = service_config();
  if (c.stranger_certificate) {
    config.certificate_pem = pki_->stranger_cert_pem;
    config.private_key_pem = pki_->stranger_key_pem;
  }
  config.alpn = c.alpn;
  auto service = start_service(config);
  start_source(settings_for(service->port(), "k1"));
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto event = co_await next_event();
    EXPECT_EQ(kind(event), "Disconnected");
    co_await stop_source();
  }());
  auto errs = errors();
  // One error line for one attempt; the source is stopped while it waits to try again.
  ASSERT_EQ(errs.size(), 1u) << ::testing::PrintToString(errs);
  EXPECT_THAT(errs[0], StartsWith("error|QUIC alert error: "));
  EXPECT_THAT(errs[0], HasSubstr(c.error_part));
}

// The two failures are found on different sides. The client rejects the certificate itself, while
// the ALPN mismatch is found by the service and reaches the client as a close by its peer with
// alert 120.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicSourceTlsTest,
    ::testing::Values(TlsCase{"UntrustedCertificate", true, "vantrelle-alerts",
                              "TLS handshake failed: certificate verification failed for "
                              "'127.0.0.1': The certificate is NOT trusted. The certificate "
                              "issuer is unknown."},
                      TlsCase{"ServiceWithoutTheAlpn", false, "h3",
                              "handshake failed: closed by peer: TLS alert 120"}),
    [](const auto& info) { return info.param.description; });

// Uses the default delay on purpose, so this test takes about five seconds; the 20 seconds that
// next_event() allows leave room for it.
TEST_F(QuicConsumerTest, ServiceGoingAwayIsFollowedByAReconnectFiveSecondsLater) {
  auto service = start_service(service_config());
  start_source(settings_for(service->port(), "k1"));
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto first = co_await service->next_session();
    auto connected = co_await next_event();
    EXPECT_EQ(kind(connected), "Connected");
    // The service closes with an application code, which must turn up in the source's log with its
    // reason.
    first->close(0, "going away");
    auto lost = co_await next_event();
    EXPECT_EQ(kind(lost), "Disconnected");
    auto second = co_await service->next_session();  // the default 5 s later
    EXPECT_NE(second, nullptr);
    auto again = co_await next_event();
    EXPECT_EQ(kind(again), "Connected");
    co_await stop_source();
  }());
  // The same cause is logged twice: once where accepting a stream fails, and once as the outcome
  // of the whole attempt.
  const std::string cause = "closed by peer: application error 0: going away";
  auto lines = sink_->lines();
  EXPECT_THAT(lines, Contains("error|QUIC alert: uni stream accept error: " + cause));
  EXPECT_THAT(lines, Contains("error|QUIC alert error: QUIC uni stream error: " + cause));
  EXPECT_THAT(lines, Contains("info|Reconnecting to QUIC alerts..."));
  // Two authentications prove that the second session was a full new login.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info|QUIC alerts: authenticated"), 2);
}

// A host that swallows packets: the handshake can only end by timeout or shutdown.
class DeadHost {
 public:
  // Port 0 lets the system choose a free one. As the socket stays bound, packets are taken in
  // without an answer and the client is not told that the port is closed.
  explicit DeadHost(asio::io_context& ioc)
      : socket_(ioc, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // Returns once a datagram has arrived, which shows that the client has started its handshake.
  // The contents are not looked at.
  asio::awaitable<void> first_packet() {
    std::array<char, 2048> buf{};
    udp::endpoint from;
    co_await socket_.async_receive_from(asio::buffer(buf), from,
                                        asio::as_tuple(asio::use_awaitable));
  }

 private:
  udp::socket socket_;
};

// With a one-hour timeout the stop is the only thing that can end the handshake in time.
TEST_F(QuicConsumerTest, ShutdownDuringTheHandshakeEndsTheSourceAtOnce) {
  DeadHost dead(ioc_);
  auto settings = settings_for(dead.port(), "k1");
  settings.connect_timeout = std::chrono::hours(1);
  start_source(settings);
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    co_await dead.first_packet();  // the handshake is under way
    co_await stop_source();
  }());
  // The connected line comes after the handshake, and a stop at this stage must log nothing, not
  // even an error.
  EXPECT_THAT(sink_->lines(), IsEmpty());
}

// Nothing sends a stop before the event, so the 300 ms limit must end the attempt by itself; the
// message gives it as 0.3 s.
TEST_F(QuicConsumerTest, HandshakeTimeoutFailsTheAttempt) {
  DeadHost dead(ioc_);
  auto settings = settings_for(dead.port(), "k1");
  settings.connect_timeout = std::chrono::milliseconds(300);
  start_source(settings);
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto event = co_await next_event();
    EXPECT_EQ(kind(event), "Disconnected");
    co_await stop_source();
  }());
  EXPECT_THAT(errors(), ElementsAre("error|QUIC alert error: handshake timed out after 0.3 s"));
}

// Where a source can wait long: each row stops it there, with every time limit of
// the source set far beyond the test's own, so only the stop can end the wait.
enum class Waiting { Handshake, Authentication, Streams, Reconnect };

// One row per enumerator; a new waiting state needs a row in the table and a case in the test's
// switch.
struct StopCase {
  std::string description;
  Waiting waiting;
};

class QuicStopTest : public QuicConsumerTest, public ::testing::WithParamInterface<StopCase> {};

// First brings the source into the chosen state and waits for proof that it got there, then stops
// it. A stop sent earlier could hit a different wait and leave the named one untested.
TEST_P(QuicStopTest, ShutdownEndsTheSourceWhereverItWaits) {
  const auto& c = GetParam();
  DeadHost dead(ioc_);
  auto config = service_config();
  if (c.waiting == Waiting::Authentication) config.auth_response.clear();  // never answers
  auto service = start_service(config);
  // The handshake case is pointed at the silent socket; the service is started all the same but
  // sees no client.
  auto settings =
      settings_for(c.waiting == Waiting::Handshake ? dead.port() : service->port(), "k1");
  // This attempt has to fail at once, after which the source sits in its one-hour reconnect delay.
  if (c.waiting == Waiting::Reconnect) settings.url = "quic://nowhere";
  settings.connect_timeout = std::chrono::hours(1);
  settings.reconnect_delay = std::chrono::hours(1);
  start_source(settings);
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    switch (c.waiting) {
      case Waiting::Handshake:
        co_await dead.first_packet();
        break;
      case Waiting::Authentication:
        (void)co_await service->next_session();  // the authentication line is in
        break;
      case Waiting::Streams: {
        auto connected = co_await next_event();
        EXPECT_EQ(kind(connected), "Connected");
        break;
      }
      // Disconnected marks the end of the failed attempt, so what follows is the delay.
      case Waiting::Reconnect: {
        auto failed = co_await next_event();
        EXPECT_EQ(kind(failed), "Disconnected");
        break;
      }
    }
    co_await stop_source();
  }());
}

INSTANTIATE_TEST_SUITE_P(States, QuicStopTest,
                         ::testing::Values(StopCase{"Handshake", Waiting::Handshake},
                                           StopCase{"Authentication", Waiting::Authentication},
                                           StopCase{"Streams", Waiting::Streams},
                                           StopCase{"Reconnect", Waiting::Reconnect}),
                         [](const auto& info) { return info.param.description; });

// A stop while the system resolver waits for its answer ends the source, and the
// runtime after it, without waiting for the lookup.
TEST(QuicSourceResolving, ShutdownWhileTheResolverWaitsEndsTheSourceAndTheRuntime) {
  // The body runs in a child process under a time limit, so a hang there fails this test without
  // blocking the rest. It reports by return value: 0 is a pass.
  testing_support::expect_child_passes(
      [] {
        // Declared outside the inner block because it is read after the io_context is gone.
        // Destroying the io_context is part of the test: if that waited for the lookup, the child
        // would be stuck before its return.
        bool ended = false;
        {
          asio::io_context ioc;
          testing_support::HungResolver dns(ioc);
          if (!dns.ready()) return testing_support::kCannotHangResolver;
          ShutdownSender shutdown;
          auto [sender, receiver] = make_alert_channel();
          QuicSourceSettings settings;
          settings.url = "quic://alerts.orvalen.test:4433";
          // Keeps a failed lookup from being followed by a new attempt during the test.
          settings.reconnect_delay = std::chrono::hours(1);
          asio::co_spawn(
              asio::make_strand(ioc),
              run_quic_consumer(std::move(settings), std::move(sender), ShutdownReceiver(shutdown)),
              [&](std::exception_ptr) { ended = true; });
          asio::co_spawn(
              ioc,
              [&]() -> asio::awaitable<void> {
                // The stop is held back until the resolver has sent its query, so the lookup is
                // known to be waiting for an answer.
                co_await dns.first_query();
                shutdown.send(true);
              },
              asio::detached);
          ioc.run_for(std::chrono::seconds(20));
        }
        return ended ? 0 : 1;
      },
      std::chrono::seconds(20));
}

// Covers the IPv6 path: the URL needs brackets around the address, the log prints them too, and
// the certificate must be valid for ::1.
TEST_F(QuicConsumerTest, ServiceOnIpv6LoopbackIsReachedAndItsAddressChecked) {
  auto config = service_config();
  config.listen = udp::endpoint(asio::ip::address_v6::loopback(), 0);
  auto service = start_service(config);
  auto settings = settings_for(service->port(), "k1");
  settings.url = "quic://[::1]:" + std::to_string(service->port());
  start_source(settings);
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto session = co_await service->next_session();
    auto connected = co_await next_event();
    EXPECT_EQ(kind(connected), "Connected");
    co_await stop_source();
  }());
  auto lines = sink_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "info|QUIC alerts: connected to [::1]:" + std::to_string(service->port()));
  EXPECT_THAT(errors(), IsEmpty());
}

// "localhost" names ::1 and 127.0.0.1 (a hosts file of the test's own, in a private
// mount namespace); the service listens on the one the resolver gives second, so the
// first address's handshake times out and the second is tried.
TEST_F(QuicConsumerTest, NameWithTwoAddressesTriesThemInOrder) {
  const auto* pki = pki_;
  testing_support::expect_child_passes(
      [pki] {
        // The namespace keeps the replaced hosts file inside the child. Where the system refuses,
        // the child returns the code for an environment that cannot run the test.
        if (unshare(CLONE_NEWNS) != 0) return testing_support::kCannotHangResolver;
        // Marks all mounts private, since a shared mount would pass the change below back to the
        // parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return testing_support::kCannotHangResolver;
        std::string hosts =
            (std::filesystem::temp_directory_path() / "orvalen-hosts-XXXXXX").string();
        // mkstemp replaces the X characters in place, so it needs the string's own writable
        // buffer.
        const int fd = mkstemp(hosts.data());
        if (fd < 0) return testing_support::kCannotHangResolver;
        const std::string text = "::1 localhost\n127.0.0.1 localhost\n";
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        const bool mounted =
            written && mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        // Removed whether or not the mount worked. A successful bind mount keeps the file's
        // contents reachable through /etc/hosts without this name.
        unlink(hosts.c_str());
        if (!mounted) return testing_support::kCannotHangResolver;

        asio::io_context ioc;
        udp::resolver resolver(ioc);
        boost::system::error_code ec;
        // Asks the resolver for its order instead of assuming one, because either address may come
        // first. Without exactly two addresses the test makes no sense and the child returns 2.
        auto found = resolver.resolve("localhost", "0", ec);
        std::vector<asio::ip::address> order;
        for (const auto& entry : found) order.push_back(entry.endpoint().address());
        if (ec || order.size() != 2) return 2;

        feed::QuicServiceConfig config;
        config.certificate_pem = pki->server_cert_pem;
        config.private_key_pem = pki->server_key_pem;
        // Listening on the second address alone leaves the first without a service on this port.
        config.listen = udp::endpoint(order[1], 0);
        auto service = feed::QuicAlertService::start(ioc.get_executor(), std::move(config));
        if (!service) return 3;
        auto sink = std::make_shared<CaptureSink>();
        install_log_sinks({sink});
        ShutdownSender shutdown;
        auto [sender, receiver] = make_alert_channel();
        QuicSourceSettings settings;
        settings.url = "quic://localhost:" + std::to_string((*service)->port());
        settings.api_key = "k1";
        settings.tls_ca_file = pki->ca_file.string();
        // Half a second per handshake keeps the step to the second address short. The one-hour
        // reconnect delay means that Connected can only come from the first attempt, not from a
        // later retry.
        settings.connect_timeout = std::chrono::milliseconds(500);
        settings.reconnect_delay = std::chrono::hours(1);
        std::string first;
        asio::co_spawn(
            asio::make_strand(ioc),
            run_quic_consumer(std::move(settings), std::move(sender), ShutdownReceiver(shutdown)),
            asio::detached);
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
              // Just the first event counts: a Disconnected here would mean that the source gave
              // up before trying the second address.
              auto event = co_await receiver.receive();
              first = kind(event);
              shutdown.send(true);
              (*service)->stop();
            },
            asio::detached);
        // Returns early once the source and the service have stopped and no work is left;
        // otherwise `first` may still be empty and the check below returns 4.
        ioc.run_for(std::chrono::seconds(15));
        install_log_sinks({});
        const std::string expected =
            "info|QUIC alerts: connected to " +
            quic::endpoint_text(udp::endpoint(order[1], (*service)->port()));
        const auto lines = sink->lines();
        // Separate return codes show which check failed: 4 for the event, 5 for the address in the
        // log.
        if (first != "Connected") return 4;
        if (lines.empty() || lines[0] != expected) return 5;
        return 0;
      },
      std::chrono::seconds(20));
}

// The scheme is matched with regard to case, so capitals are refused. No service is needed, and
// the failure must look like any other: one Disconnected event, one error line, and a source that
// can still be stopped.
TEST_F(QuicConsumerTest, BadUrlIsLoggedAndRetriedLikeAnyFailure) {
  QuicSourceSettings settings;
  settings.url = "QUIC://127.0.0.1:4433";
  start_source(settings);
  test::run_coroutine(ioc_, [&]() -> asio::awaitable<void> {
    auto event = co_await next_event();
    EXPECT_EQ(kind(event), "Disconnected");
    co_await stop_source();
  }());
  EXPECT_THAT(errors(), ElementsAre("error|QUIC alert error: QUIC URL must start with quic://"));
}

}  // namespace
}  // namespace orvalen::core
