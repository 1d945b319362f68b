/*
 * Runs the WebSocket alert source against a local peer and compares three views of the same run:
 * the events it emits, the frames the service receives and the lines it logs. A typical test
 * starts a peer, starts a ConsumerRunner on the peer's URL, waits for a connection or a log line,
 * then acts and compares. Parameterised suites repeat one body over ws and wss, over the ways a
 * service ends a connection, and over attempts that fail before the connection is up. Tests that
 * check the log install the capture before the source starts, so that its first line is seen too.
 */
#include "ws_consumer/ws_consumer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "support/hung_resolver.h"
#include "types/peer_text.h"
#include "ws_harness.h"

namespace orvalen::core {
namespace {

using namespace testing_support;
using feed::ClientFrame;
using feed::WsServiceConfig;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Line = LogCapture::Line;
using Level = spdlog::level::level_enum;

// The URLs in the Failures table spell this key out again. Change both together, or the check
// there that no log line holds the key would search for the wrong text.
constexpr std::string_view kApiKey = "k3y-0f-the-trader";
constexpr std::string_view kPath = "/api/ws/alerts";

// Doubled braces are fmt escapes for single ones, so the closing run of four yields two. The
// symbol goes in without JSON escaping and must not contain quotes or backslashes. Tests see it
// again as Row(symbol).
std::string alert(std::string_view symbol) {
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2025-03-14T13:05:09Z","symbol":"{}",)"
      R"("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
      R"("price":4.25,"move_amount":0.15,"move_percent":3.6,"volume":1250000,)"
      R"("volume_display":"1.3M","volume_ratio":4.2,"tier":"A","tier_display":"A",)"
      R"("details":"Lvl: $4.10","recommendation":"TAKE","confidence_score":0.82,)"
      R"("reasoning":["fresh high"]}}}})",
      symbol);
}

// One article is enough here: the tests look for a single News(symbol) event per message, whatever
// the articles hold.
std::string news(std::string_view symbol) {
  return fmt::format(
      R"({{"type":"NewsContext","data":{{"symbol":"{}","timestamp":"2025-03-14T13:05:00Z",)"
      R"("has_breaking_news":true,"articles":[{{"provider":"wire","article_id":"a1",)"
      R"("headline":"Contract won","article_time":"2025-03-14T13:00:00Z",)"
      R"("matched_keywords":["contract"]}}],"lookback_minutes":60,"keywords":["contract"]}}}})",
      symbol);
}

// fmt prints a bool as true or false, which are also the JSON literals. The message with false is
// expected to produce a Disconnected event and the one with true a Connected event, although the
// socket stays up.
std::string status(bool connected) {
  return fmt::format(R"({{"type":"Status","data":{{"connected":{}}}}})", connected);
}

// Without tls the field keeps its default and the service speaks plain ws.
WsServiceConfig service_config(bool tls) {
  WsServiceConfig config;
  config.path = std::string(kPath);
  config.api_key = std::string(kApiKey);
  if (tls) config.tls = TestPki::get().service;
  return config;
}

// The CA file is set for ws URLs too, so that one set of settings serves both schemes. Tests that
// need other values change the returned copy before starting the source.
WsSourceSettings source_settings(const std::string& url) {
  WsSourceSettings settings;
  settings.url = url;
  settings.tls_ca_file = TestPki::get().ca_file();
  // The default is five seconds, which each reconnecting test would otherwise have to sit through.
  settings.reconnect_delay = 50ms;
  return settings;
}

// The key travels in the query, which is why the tests also check that the query stays out of the
// log.
std::string url_with_key(feed::WsService& service) {
  return service.url(fmt::format("{}?api_key={}", kPath, kApiKey));
}

// Matches level and full text together, so a right message at the wrong level fails.
auto line(Level level, const std::string& text) {
  return AllOf(Field(&Line::level, level), Field(&Line::text, text));
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& l : lines) out.push_back(l.text);
  return out;
}

// Has the shape of a wait_until predicate: it is given the frames received so far and can be
// called again as more arrive.
bool has_close(const std::vector<ClientFrame>& frames) {
  for (const ClientFrame& f : frames) {
    if (f.kind == ClientFrame::Kind::Close) return true;
  }
  return false;
}

// The parameter selects the scheme: false runs a test over ws, true over wss.
class WsSource : public testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  // A fixture member is initialised before the test body runs, and so before a source can log.
  std::shared_ptr<LogCapture> log_ = LogCapture::install();
};

INSTANTIATE_TEST_SUITE_P(Schemes, WsSource, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// The message table end to end, then a stop while connected.
TEST_P(WsSource, TurnsMessagesIntoEventsAndClosesOnShutdown) {
  // Declared before the source and therefore destroyed after it, so the source does not lose its
  // peer during teardown.
  ServiceRunner service(service_config(tls()));
  ConsumerRunner source(source_settings(url_with_key(*service)));
  auto connection = service->wait_for_connection(kPatience);
  ASSERT_TRUE(connection);

  std::vector<std::string> names;
  for (const auto& [name, value] : connection->request().headers) names.push_back(name);
  // The match is exact in both directions: an extra header such as Origin or User-Agent fails it,
  // as does a missing one.
  EXPECT_THAT(names, UnorderedElementsAre("Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version"));
  // Host and version have predictable values. The key is random for each handshake, so its
  // presence above is all that is checked.
  for (const auto& [name, value] : connection->request().headers) {
    if (name == "Host") {
      EXPECT_EQ(value, fmt::format("127.0.0.1:{}", service->port()));
    } else if (name == "Sec-WebSocket-Version") {
      EXPECT_EQ(value, "13");
    }
  }
  EXPECT_EQ(connection->request().method, "GET");
  EXPECT_EQ(connection->request().target, fmt::format("{}?api_key={}", kPath, kApiKey));

  // JSON cut off in the middle: it has to give one warning and no event, and leave the connection
  // up.
  const std::string broken = R"({"type":"Alert","data":)";
  connection->send_text(alert("ABCD"));
  connection->send_text(news("ABCD"));
  connection->send_text(status(false));
  connection->send_text(status(true));
  // No Row(BIN) is expected below: an alert in a binary frame is not turned into an event, even
  // though its text would parse.
  connection->send_binary(alert("BIN"));
  connection->send_text(broken);
  connection->send_text(std::string(feed::kAppPing));
  connection->send_ping("hb-1");
  // Messages arrive in order, so once Row(LAST) is seen the source has dealt with everything sent
  // before it.
  connection->send_text(alert("LAST"));

  // The first Connected comes from the handshake, the Disconnected and second Connected from the
  // two Status messages. The binary frame, the broken text and both pings add nothing, which
  // leaves six.
  EXPECT_THAT(source.events(6), ElementsAre("Connected", "Row(ABCD)", "News(ABCD)", "Disconnected",
                                            "Connected", "Row(LAST)"));
  // Waits for both pongs before the stop; otherwise the shutdown could overtake them and the frame
  // list would vary from run to run.
  ASSERT_TRUE(
      connection->wait_until([](const auto& frames) { return frames.size() >= 2; }, kPatience));

  source.stop();
  ASSERT_TRUE(source.wait_finished());
  ASSERT_TRUE(connection->wait_until(has_close, kPatience));
  const auto frames = connection->received();
  // Exactly two pongs and a Close: neither the broken message nor the binary one is answered.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, ClientFrame::Kind::Text);
  EXPECT_EQ(frames[0].payload, R"({"type":"Pong"})");
  EXPECT_EQ(frames[0].payload.size(), 15u);
  EXPECT_EQ(frames[1].kind, ClientFrame::Kind::Pong);
  EXPECT_EQ(frames[1].payload, "hb-1");
  EXPECT_EQ(frames[2].kind, ClientFrame::Kind::Close);
  // The source closes with an empty body, so there is neither a code nor a reason.
  EXPECT_EQ(frames[2].close_code, std::nullopt);
  EXPECT_EQ(frames[2].payload, "");

  // The log shows the URL without its query; this is the same address with the key left off.
  const std::string shown = service->url(std::string(kPath));
  const auto lines = log_->lines();
  // Connecting, connected, the parse warning, two ping lines and the shutdown line. The binary
  // message leaves no line among these.
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(texts(lines));
  EXPECT_THAT(lines[0], line(Level::info, "Connecting to WebSocket: " + shown));
  EXPECT_THAT(lines[1], line(Level::info,
                             "WebSocket connected (status: 101 Switching Protocols, "
                             "TCP keepalive: enabled)"));
  EXPECT_EQ(lines[2].level, Level::warn);
  EXPECT_THAT(lines[2].text, ::testing::StartsWith("Failed to parse WebSocket message: "));
  EXPECT_THAT(lines[2].text, ::testing::EndsWith(" - " + broken));
  EXPECT_THAT(lines[3], line(Level::info, "Received app-level ping, sending text pong"));
  EXPECT_THAT(lines[4], line(Level::info, "Received WS ping, sending WS pong"));
  EXPECT_THAT(lines[5], line(Level::info, "Shutdown signal received, closing WebSocket"));
  for (const Line& l : log_->all_lines()) EXPECT_THAT(l.text, Not(HasSubstr(kApiKey)));

  // Nothing after the stop: no Disconnected.
  EXPECT_EQ(source.events_now().size(), 6u);
}

// A stop while connecting to a peer that never answers ends the source at once,
// long before any connect timeout.
TEST_P(WsSource, StopsWhileConnectingToAPeerThatNeverAnswers) {
  // Accepts the TCP connection and then stays silent, so the attempt hangs in the WebSocket
  // handshake for ws and in the TLS handshake for wss.
  Blackhole peer;
  WsSourceSettings settings =
      source_settings(fmt::format("{}://127.0.0.1:{}/", tls() ? "wss" : "ws", peer.port()));
  // Far beyond the patience of the test, so that the stop and not a timeout is what ends the
  // attempt.
  settings.connect_timeout = std::chrono::hours(1);
  ConsumerRunner source(settings);
  // The stop has to fall inside the attempt. A stop before the start takes another path and logs a
  // different line.
  ASSERT_TRUE(peer.wait_accepted());

  source.stop();
  ASSERT_TRUE(source.wait_finished());
  EXPECT_THAT(
      texts(log_->lines()),
      ElementsAre(fmt::format("Connecting to WebSocket: {}", settings.url),
                  "Shutdown signal received while connecting, stopping WebSocket consumer"));
  // An attempt cut short by a stop is not a failed one, so it emits no Disconnected.
  EXPECT_THAT(source.events_now(), ::testing::IsEmpty());
}

// A message of the largest size read is taken like any other.
TEST_P(WsSource, ReadsAMessageOfExactlyTheLimit) {
  ServiceRunner service(service_config(tls()));
  ConsumerRunner source(source_settings(url_with_key(*service)));
  auto connection = service->wait_for_connection(kPatience);
  ASSERT_TRUE(connection);
  std::string largest = alert("EXACT");
  // Spaces after the closing brace leave the JSON valid, so only the size is special. One byte
  // more is the case kOneByteTooMany covers.
  largest.resize(kWsMaxMessageBytes, ' ');
  connection->send_text(largest);
  // Shows that the connection is still in use after the largest message.
  connection->send_text(alert("AFTER"));
  EXPECT_THAT(source.events(3), ElementsAre("Connected", "Row(EXACT)", "Row(AFTER)"));
}

// A hostile message reaches the log as one line of bounded length that sends nothing
// to a terminal showing the log.
TEST_P(WsSource, LogsAnUndecodableMessageEscapedAndCut) {
  ServiceRunner service(service_config(tls()));
  ConsumerRunner source(source_settings(url_with_key(*service)));
  auto connection = service->wait_for_connection(kPatience);
  ASSERT_TRUE(connection);
  // Holds a terminal title sequence, a bell and a line break followed by text that looks like a
  // log line of its own.
  const std::string head = "\x1b]0;owned\x07\n2026-01-01T00:00:00.000000Z  INFO forged";
  std::string hostile = head;
  // Filled up to the limit, so that the message is still read, fails in the parser and has to be
  // cut for the log.
  hostile.resize(kWsMaxMessageBytes, 'x');
  connection->send_text(hostile);
  connection->send_text(alert("AFTER"));
  EXPECT_THAT(source.events(2), ElementsAre("Connected", "Row(AFTER)"));

  const auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(texts(lines));
  EXPECT_EQ(lines[2].level, Level::warn);
  // The cut counts characters of the message before escaping: a line break counts as one although
  // it is shown as two. The x run therefore fills kPeerTextChars minus the size of head. An
  // ellipsis in UTF-8 and the full size of the message follow.
  const std::string shown = "\\x1b]0;owned\\x07\\n2026-01-01T00:00:00.000000Z  INFO forged" +
                            std::string(kPeerTextChars - head.size(), 'x') +
                            "\xE2\x80\xA6 (1000000 bytes)";
  EXPECT_THAT(lines[2].text, ::testing::StartsWith("Failed to parse WebSocket message: "));
  EXPECT_THAT(lines[2].text, ::testing::EndsWith(" - " + shown));
  EXPECT_LT(lines[2].text.size(), 2000u);
  // Looks for the raw control bytes themselves; their escaped forms consist of printable
  // characters and do not match.
  EXPECT_EQ(lines[2].text.find_first_of("\x1b\x07\n"), std::string::npos);
}

// How the service ends a connection, and the lines the source writes for it.
struct EndingCase {
  std::string description;
  bool tls;
  // Called with the first connection once it is up; whatever it does has to make the source
  // connect a second time.
  std::function<void(feed::WsServiceConnection&)> end;
  std::vector<std::string> lines;  // between the connected line and the next attempt
  // True demands that the source answers with a Close carrying code 1001. False skips that check
  // and does not demand that no Close was sent.
  bool close_echoed;
};

class ServiceEnds : public testing::TestWithParam<EndingCase> {
 protected:
  std::shared_ptr<LogCapture> log_ = LogCapture::install();
};

TEST_P(ServiceEnds, FailsTheAttemptAndReconnects) {
  const EndingCase& c = GetParam();
  ServiceRunner service(service_config(c.tls));
  ConsumerRunner source(source_settings(url_with_key(*service)));
  auto first = service->wait_for_connection(kPatience);
  ASSERT_TRUE(first);
  c.end(*first);

  // A second connection is proof of the retry, and it means the failure of the first has been
  // handled.
  auto second = service->wait_for_connection(kPatience);
  ASSERT_TRUE(second);
  EXPECT_THAT(source.events(3), ElementsAre("Connected", "Disconnected", "Connected"));
  const std::string connecting = "Connecting to WebSocket: " + service->url(std::string(kPath));
  std::vector<std::string> expected = {connecting,
                                       "WebSocket connected (status: 101 Switching Protocols, "
                                       "TCP keepalive: enabled)"};
  // The lines of the row sit between two fixed parts. For a dropped connection that makes 2 + 1 +
  // 2 = 5 lines, for a Close frame 2 + 2 + 2 = 6.
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  expected.push_back("Reconnecting to WebSocket...");
  expected.push_back(connecting);
  ASSERT_TRUE(log_->wait_for([&](const auto& lines) { return lines.size() >= expected.size(); }));
  auto seen = texts(log_->lines());
  // The second attempt may already have logged its connected line, so anything after the expected
  // lines is cut off before comparing.
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);

  if (c.close_echoed) {
    ASSERT_TRUE(first->wait_until(has_close, kPatience));
    // The answer repeats the code the service sent, and nothing may follow it, hence the last
    // frame.
    EXPECT_EQ(first->received().back().close_code, std::optional<std::uint16_t>(1001));
  }
  // Holds for every ending, also those without a Close frame: the source must not keep the old
  // socket open beside the new one.
  EXPECT_TRUE(first->wait_closed(kPatience));
}

const auto kCloseWithReason = [](feed::WsServiceConnection& c) {
  c.send_close(1001, "going away");
};
// Ends the connection without a Close frame, which the source reports as an ended stream and not
// as a close by the server.
const auto kDrop = [](feed::WsServiceConnection& c) { c.drop(); };
// The smallest size that is refused. The blanks never reach the JSON parser, so the expected error
// is about size and not about content.
const auto kOneByteTooMany = [](feed::WsServiceConnection& c) {
  c.send_text(std::string(kWsMaxMessageBytes + 1, ' '));
};
// The limit is written out as a number, so a change to kWsMaxMessageBytes fails here until this
// text follows.
const std::string kTooBig =
    "WebSocket error: WebSocket receive error: message larger than 1000000 bytes";

// Code 0 with no reason stands for a Close without a body, logged as None. In CloseReasonEscaped
// the bytes C2 9B are one control character in UTF-8 and are shown escaped byte by byte; the raw
// string literals make the expected backslashes literal.
INSTANTIATE_TEST_SUITE_P(
    Endings, ServiceEnds,
    testing::Values(
        EndingCase{"WsCloseFrame",
                   false,
                   kCloseWithReason,
                   {R"(Alert WS: received Close frame from server: code 1001, reason "going away")",
                    "WebSocket error: Connection closed by server"},
                   true},
        EndingCase{"WssCloseFrame",
                   true,
                   kCloseWithReason,
                   {R"(Alert WS: received Close frame from server: code 1001, reason "going away")",
                    "WebSocket error: Connection closed by server"},
                   true},
        EndingCase{"CloseFrameWithoutBody",
                   false,
                   [](feed::WsServiceConnection& c) { c.send_close(0, ""); },
                   {"Alert WS: received Close frame from server: None",
                    "WebSocket error: Connection closed by server"},
                   false},
        EndingCase{"WsDropped", false, kDrop, {"WebSocket error: WebSocket stream ended"}, false},
        EndingCase{"WssDropped", true, kDrop, {"WebSocket error: WebSocket stream ended"}, false},
        EndingCase{"WsMessageOverTheLimit", false, kOneByteTooMany, {kTooBig}, false},
        EndingCase{"CloseReasonEscaped",
                   false,
                   [](feed::WsServiceConnection& c) { c.send_close(1001, "bye\n\x1b[2J\xC2\x9B"); },
                   {R"(Alert WS: received Close frame from server: code 1001, reason )"
                    R"("bye\n\x1b[2J\xc2\x9b")",
                    "WebSocket error: Connection closed by server"},
                   true},
        EndingCase{"WssMessageOverTheLimit", true, kOneByteTooMany, {kTooBig}, false}),
    [](const auto& info) { return info.param.description; });

// Attempts that fail before the connection is up: each failure is one ERROR line and
// one Disconnected, then the source tries again.
struct FailingCase {
  std::string description;
  // Stranger and Elsewhere run the same service as Service but with another certificate. None is a
  // port with no listener, and Blackhole accepts without answering.
  enum class Peer { None, Service, Stranger, Elsewhere, Blackhole } peer;
  std::string url;  // {port} stands for the peer's port
  std::string error;
  // Does nothing by default, so that a row names it only when it needs other settings.
  std::function<void(WsSourceSettings&)> adjust = [](WsSourceSettings&) {};
};

class FailingAttempts : public testing::TestWithParam<FailingCase> {
 protected:
  std::shared_ptr<LogCapture> log_ = LogCapture::install();
};

TEST_P(FailingAttempts, AreLoggedOnceAndRetried) {
  const FailingCase& c = GetParam();
  using Peer = FailingCase::Peer;
  // Both peers live outside the switch because they must last until the source has finished; at
  // most one of them is filled.
  std::optional<ServiceRunner> service;
  std::optional<Blackhole> blackhole;
  std::uint16_t port = 0;
  switch (c.peer) {
    case Peer::None:
      port = closed_port();
      break;
    case Peer::Service:
    case Peer::Stranger:
    case Peer::Elsewhere: {
      // The scheme in the row decides whether the service speaks TLS, so the two cannot disagree.
      WsServiceConfig config = service_config(c.url.starts_with("wss"));
      // The source still trusts the usual test CA, so replacing the certificate on the service
      // side alone makes verification fail.
      if (c.peer == Peer::Stranger) config.tls = TestPki::get().stranger;
      if (c.peer == Peer::Elsewhere) config.tls = TestPki::get().elsewhere;
      service.emplace(std::move(config));
      port = (*service)->port();
      break;
    }
    case Peer::Blackhole:
      blackhole.emplace();
      port = blackhole->port();
      break;
  }
  // The format string comes from the table, so fmt has to check it at run time. Rows whose error
  // has no {port} work as well, since fmt ignores an unused argument; a literal brace in a row
  // would need doubling.
  const std::string url = fmt::format(fmt::runtime(c.url), fmt::arg("port", port));
  WsSourceSettings settings = source_settings(url);
  // Runs after the shared settings are filled in, so that a row can override them.
  c.adjust(settings);
  const std::string error =
      "WebSocket error: " + fmt::format(fmt::runtime(c.error), fmt::arg("port", port));

  ConsumerRunner source(settings);
  // The same error twice means that one attempt failed and another was made after it.
  ASSERT_TRUE(log_->wait_for_text(error, 2));
  source.stop();
  ASSERT_TRUE(source.wait_finished());

  const std::string connecting = "Connecting to WebSocket: " + std::string(url_without_query(url));
  const auto lines = log_->lines();
  // With a delay of 50 ms a third attempt may begin before the stop takes effect, so only the
  // first five lines are fixed.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_THAT(std::vector<Line>(lines.begin(), lines.begin() + 5),
              ElementsAre(line(Level::info, connecting), line(Level::err, error),
                          line(Level::info, "Reconnecting to WebSocket..."),
                          line(Level::info, connecting), line(Level::err, error)));
  const auto events = source.events_now();
  // At least one event for each of the two failures; a Connected anywhere would mean that an
  // attempt got further than it should.
  EXPECT_GE(events.size(), 2u);
  EXPECT_THAT(events, ::testing::Each("Disconnected"));
  for (const Line& l : log_->all_lines()) EXPECT_THAT(l.text, Not(HasSubstr(kApiKey)));
}

// UnsupportedScheme points at a closed port, so a source that tried to connect anyway would report
// a refused connection instead. CertificateForAnAddressOnly reaches the usual service as
// localhost, a name its certificate lacks. The two timeout rows differ in scheme, which decides
// the stage named in the error; 250 ms is printed as 0.25 s.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailingAttempts,
    testing::Values(
        FailingCase{"RefusedPort", FailingCase::Peer::None,
                    "ws://127.0.0.1:{port}/api/ws/alerts?api_key=k3y-0f-the-trader",
                    "Failed to connect to 127.0.0.1:{port}: Connection refused"},
        FailingCase{"UnsupportedScheme", FailingCase::Peer::None,
                    "https://127.0.0.1:{port}/api/ws/alerts?api_key=k3y-0f-the-trader",
                    "Unsupported URL scheme: https"},
        FailingCase{"WrongApiKey", FailingCase::Peer::Service,
                    "ws://127.0.0.1:{port}/api/ws/alerts?api_key=wrong",
                    "WebSocket handshake refused: HTTP 401 Unauthorized"},
        FailingCase{"WrongPath", FailingCase::Peer::Service,
                    "ws://127.0.0.1:{port}/elsewhere?api_key=k3y-0f-the-trader",
                    "WebSocket handshake refused: HTTP 404 Not Found"},
        FailingCase{"UnknownCa", FailingCase::Peer::Stranger,
                    "wss://127.0.0.1:{port}/api/ws/alerts?api_key=k3y-0f-the-trader",
                    "TLS handshake failed: certificate verify failed: unable to get local issuer "
                    "certificate"},
        FailingCase{"CertificateForAnotherName", FailingCase::Peer::Elsewhere,
                    "wss://127.0.0.1:{port}/api/ws/alerts?api_key=k3y-0f-the-trader",
                    "TLS handshake failed: certificate verify failed: IP address mismatch"},
        FailingCase{"CertificateForAnAddressOnly", FailingCase::Peer::Service,
                    "wss://localhost:{port}/api/ws/alerts?api_key=k3y-0f-the-trader",
                    "TLS handshake failed: certificate verify failed: hostname mismatch"},
        FailingCase{"CaFileMissing", FailingCase::Peer::Service,
                    "wss://127.0.0.1:{port}/api/ws/alerts?api_key=k3y-0f-the-trader",
                    "Failed to read TLS CA file /nonexistent/ca.pem: No such file or directory",
                    [](WsSourceSettings& s) { s.tls_ca_file = "/nonexistent/ca.pem"; }},
        FailingCase{"HandshakeTimeout", FailingCase::Peer::Blackhole, "ws://127.0.0.1:{port}/",
                    "Connection timed out after 0.25 s (WebSocket handshake)",
                    [](WsSourceSettings& s) { s.connect_timeout = 250ms; }},
        FailingCase{"TlsHandshakeTimeout", FailingCase::Peer::Blackhole, "wss://127.0.0.1:{port}/",
                    "Connection timed out after 0.25 s (TLS handshake)",
                    [](WsSourceSettings& s) { s.connect_timeout = 250ms; }}),
    [](const auto& info) { return info.param.description; });

TEST(WsSourceShutdown, DuringTheWaitEndsAtOnceWithoutAnotherLine) {
  auto log = LogCapture::install();
  WsSourceSettings settings = source_settings(fmt::format("ws://127.0.0.1:{}/", closed_port()));
  // Keeps the source in its wait between attempts, where the stop is meant to find it.
  settings.reconnect_delay = std::chrono::hours(1);
  ConsumerRunner source(settings);
  // The two lines are the connecting line and its error. Having both means that the attempt is
  // over.
  ASSERT_TRUE(log->wait_for([](const auto& lines) { return lines.size() == 2; }));
  ASSERT_EQ(source.events(1), std::vector<std::string>{"Disconnected"});

  source.stop();
  ASSERT_TRUE(source.wait_finished());
  // Unlike a stop during an attempt, one during the wait adds no line, so the error stays the
  // last.
  EXPECT_EQ(log->lines().size(), 2u);
  EXPECT_EQ(log->lines().back().level, Level::err);
  EXPECT_EQ(source.events_now(), std::vector<std::string>{"Disconnected"});
}

// A stop while the system resolver waits for its answer ends the source, and the
// runtime after it, without waiting for the lookup.
TEST(WsSourceShutdown, WhileTheResolverWaitsEndsTheSourceAndTheRuntime) {
  // Made here: the certificates' files belong to this process, not to the child.
  WsSourceSettings settings = source_settings("ws://alerts.orvalen.test/");
  // Rules out the connect timeout as the reason the source ends.
  settings.connect_timeout = std::chrono::hours(1);
  // The body runs in a child process and reports through its exit code: 0 if the source ended, 1
  // if it did not, and kCannotHangResolver if the stalled resolver could not be set up.
  expect_child_passes(
      [settings] {
        // Lives outside the inner block so that it is read after the io_context is gone.
        // Destroying the io_context is part of the test: if that waited for the lookup, the child
        // would overrun its time limit.
        bool ended = false;
        {
          boost::asio::io_context ioc;
          HungResolver dns(ioc);
          if (!dns.ready()) return kCannotHangResolver;
          ShutdownSender shutdown;
          auto [sender, receiver] = make_alert_channel();
          boost::asio::co_spawn(
              boost::asio::make_strand(ioc),
              run_ws_consumer(settings, std::move(sender), ShutdownReceiver(shutdown)),
              [&](std::exception_ptr) { ended = true; });
          boost::asio::co_spawn(
              ioc,
              [&]() -> boost::asio::awaitable<void> {
                // Holds the stop back until a query has gone out, so that it arrives while the
                // lookup is pending and not before it.
                co_await dns.first_query();
                shutdown.send(true);
              },
              boost::asio::detached);
          ioc.run_for(std::chrono::seconds(20));
        }
        return ended ? 0 : 1;
      },
      std::chrono::seconds(20));
}

TEST(WsSourceShutdown, RequestedBeforeStartLogsOneLine) {
  auto log = LogCapture::install();
  // With the stop already requested no attempt is made, so nothing has to listen on the port and
  // no connecting line appears.
  ConsumerRunner source(source_settings("ws://127.0.0.1:1/"), /*stop_at_once=*/true);
  ASSERT_TRUE(source.wait_finished());
  EXPECT_THAT(texts(log->lines()), ElementsAre("Shutdown requested, stopping WebSocket consumer"));
  EXPECT_THAT(source.events_now(), ::testing::IsEmpty());
}

// The shared settings in this file replace the delay and the CA file, so the defaults are checked
// here on an untouched object.
TEST(WsSourceSettingsDefaults, WaitFiveSecondsAndTimeOutAfterTen) {
  const WsSourceSettings settings;
  EXPECT_EQ(settings.reconnect_delay, std::chrono::seconds(5));
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(settings.tls_ca_file, std::nullopt);
}

}  // namespace
}  // namespace orvalen::core
