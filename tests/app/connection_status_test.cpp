/*
 * Drives a ConnectionStatus through scripted events, messages and ticks, then checks the text and
 * tone it ends with. Time is made up: each step carries an offset from a fixed start and is handed
 * in as a time point, so a case spanning 9000 s runs at once. The status and the test share one
 * SourceActivity, through which messages are reported, while events go straight to the status. A
 * second table checks the function that turns a logged error into a short phrase like those the
 * status shows after "down". Both tables name their cases, and these names become the test names.
 */
#include "app/connection_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace orvalen::app {
namespace {

using namespace std::chrono_literals;
using display::StatusTone;
using Clock = ConnectionStatus::Clock;

// One step at |at| after the start: an event, a message read by the source, or
// neither; then the state is looked at, as on a tick.
// Refused and Unauthorized are losses with the errors a source logs for them.
enum class Step { Tick, Connected, Disconnected, Error, Message, Refused, Unauthorized };

struct At {
  // Offset from the start of the case, not from the step before: {1s, Connected}, {9s, Tick}
  // leaves 8 s between the two.
  Clock::duration at;
  Step step;
};

struct StatusCase {
  const char* name;
  // Silence in seconds that a live connection may reach before it is called quiet; 0 turns the
  // check off.
  std::uint64_t quiet_after_s;
  std::vector<At> steps;
  // Compared with the whole text, so an expected "down 0s" also says that no reason follows it.
  const char* text;
  StatusTone tone;
};

// GoogleTest finds this overload through the namespace of StatusCase, so it must stay beside the
// type; without it a failing case would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ConnectionStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ConnectionStatusTest, ShowsTheStateAtTheLastStep) {
  const StatusCase& c = GetParam();
  // Held by both sides: the test marks messages on the same object that the status was given at
  // construction.
  auto activity = std::make_shared<core::SourceActivity>();
  // A value-initialised time point is the clock's epoch. The real clock is not read here, so the
  // expected seconds are exact.
  const Clock::time_point start{};
  ConnectionStatus status(c.quiet_after_s, activity, start);
  for (const At& step : c.steps) {
    Clock::time_point now = start + step.at;
    switch (step.step) {
      case Step::Tick:
        break;
      case Step::Connected:
        status.on_event(core::event::Connected{}, now);
        break;
      case Step::Disconnected:
        // Carries no error text. A reason from an earlier failure then stays: Refused at 1 s and
        // this at 6 s give "down 5s: connection refused".
        status.on_event(core::event::Disconnected{}, now);
        break;
      case Step::Error:
        status.on_event(core::event::Error{"channel closed"}, now);
        break;
      case Step::Message:
        // No time is passed with the mark; the step's time reaches the status only through the
        // update below. A message at 80 s after a quiet spell therefore has to show as "live" in
        // that same update.
        activity->mark();
        break;
      case Step::Refused:
        // The text is the full logged form, so these cases also cover its shortening: only
        // "connection refused" is expected on screen.
        status.on_event(
            core::event::Disconnected{"Failed to connect to 127.0.0.1:9: Connection refused"}, now);
        break;
      case Step::Unauthorized:
        status.on_event(
            core::event::Disconnected{"WebSocket handshake refused: HTTP 401 Unauthorized"}, now);
        break;
    }
    // Runs after every kind of step, with the same time the event was given. A loss at 2 s is thus
    // first shown as "down 0s", and a later Tick changes nothing but the time.
    status.update(now);
  }
  // Only the state after the last step is checked. The steps before it still matter, since each
  // one has been through update and may have left a quiet or down state behind.
  EXPECT_EQ(status.text(), c.text);
  EXPECT_EQ(status.tone(), c.tone);
}

// Down time counts whole seconds from the first loss: lost at 2 s, failing again at 7 s and 12 s,
// looked at at 13 s gives 11 s, with the latest reason. Quiet needs more than the limit: connected
// at 1 s with limit 60, 61 s is still live, 61.001 s is not, and 76.5 s shows 75. With limit 10
// and messages at 9 s and 17 s, 26 s is only 9 s of silence. A limit of 2^62 s would not fit 64
// bits once turned into milliseconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionStatusTest,
    ::testing::Values(
        StatusCase{
            "ConnectingFromTheStart", 60, {{90s, Step::Tick}}, "connecting", StatusTone::Waiting},
        StatusCase{"LiveAfterConnected", 60, {{1s, Step::Connected}}, "live", StatusTone::Good},
        StatusCase{"DownCountsWholeSeconds",
                   60,
                   {{1s, Step::Connected}, {2s, Step::Disconnected}, {2s + 999ms, Step::Tick}},
                   "down 0s",
                   StatusTone::Bad},
        StatusCase{"DownCountsOnLaterTicks",
                   60,
                   {{1s, Step::Connected}, {2s, Step::Disconnected}, {9s + 500ms, Step::Tick}},
                   "down 7s",
                   StatusTone::Bad},
        StatusCase{"FailedReconnectsKeepTheTimeFirstLost",
                   60,
                   {{1s, Step::Connected},
                    {2s, Step::Disconnected},
                    {7s, Step::Disconnected},
                    {12s, Step::Error},
                    {13s, Step::Tick}},
                   "down 11s: channel closed",
                   StatusTone::Bad},
        StatusCase{"ErrorIsDown",
                   60,
                   {{1s, Step::Connected}, {3s, Step::Error}},
                   "down 0s: channel closed",
                   StatusTone::Bad},
        StatusCase{"NeverConnectedIsDownAfterAFailure",
                   60,
                   {{5s, Step::Disconnected}},
                   "down 0s",
                   StatusTone::Bad},
        StatusCase{"LiveAgainAfterReconnect",
                   60,
                   {{1s, Step::Connected}, {2s, Step::Disconnected}, {8s, Step::Connected}},
                   "live",
                   StatusTone::Good},
        StatusCase{"QuietOnlyAfterMoreThanTheLimit",
                   60,
                   {{1s, Step::Connected}, {61s, Step::Tick}},
                   "live",
                   StatusTone::Good},
        StatusCase{"QuietCountsTheSilence",
                   60,
                   {{1s, Step::Connected}, {61s + 1ms, Step::Tick}, {76s + 500ms, Step::Tick}},
                   "live, quiet 75s",
                   StatusTone::Waiting},
        StatusCase{"AnyMessageEndsTheQuiet",
                   60,
                   {{1s, Step::Connected}, {70s, Step::Tick}, {80s, Step::Message}},
                   "live",
                   StatusTone::Good},
        StatusCase{
            "MessagesKeepItLive",
            10,
            {{1s, Step::Connected}, {9s, Step::Message}, {17s, Step::Message}, {26s, Step::Tick}},
            "live",
            StatusTone::Good},
        StatusCase{"ReconnectStartsTheSilenceAfresh",
                   10,
                   {{1s, Step::Connected},
                    {5s, Step::Disconnected},
                    {30s, Step::Connected},
                    {39s, Step::Tick}},
                   "live",
                   StatusTone::Good},
        StatusCase{"ZeroTurnsQuietOff",
                   0,
                   {{1s, Step::Connected}, {9000s, Step::Tick}},
                   "live",
                   StatusTone::Good},
        StatusCase{"DownCarriesTheReason",
                   60,
                   {{1s, Step::Connected}, {2s, Step::Unauthorized}, {14s, Step::Tick}},
                   "down 12s: HTTP 401 Unauthorized",
                   StatusTone::Bad},
        StatusCase{"NeverConnectedCarriesTheReason",
                   60,
                   {{1s, Step::Refused}, {2s, Step::Tick}},
                   "down 1s: connection refused",
                   StatusTone::Bad},
        StatusCase{"TheLastFailureGivesTheReason",
                   60,
                   {{1s, Step::Unauthorized}, {6s, Step::Refused}, {7s, Step::Tick}},
                   "down 6s: connection refused",
                   StatusTone::Bad},
        StatusCase{"ALossWithoutCauseKeepsTheEarlierReason",
                   60,
                   {{1s, Step::Refused}, {6s, Step::Disconnected}},
                   "down 5s: connection refused",
                   StatusTone::Bad},
        StatusCase{"ConnectingAgainDropsTheReason",
                   60,
                   {{1s, Step::Refused}, {6s, Step::Connected}, {7s, Step::Disconnected}},
                   "down 0s",
                   StatusTone::Bad},
        StatusCase{"AHugeLimitNeverOverflows",
                   std::uint64_t{1} << 62,
                   {{1s, Step::Connected}, {9000s, Step::Tick}},
                   "live",
                   StatusTone::Good}),
    [](const auto& info) { return std::string(info.param.name); });

// A source's error as logged, and the footer's phrase for it.
struct PhraseCase {
  const char* name;
  // An owning string, because one case joins its text at run time; a plain pointer into that
  // temporary would dangle.
  std::string error;
  const char* phrase;
};

void PrintTo(const PhraseCase& c, std::ostream* os) { *os << c.name; }

class FailurePhraseTest : public ::testing::TestWithParam<PhraseCase> {};

TEST_P(FailurePhraseTest, IsOneShortPrintablePhrase) {
  const PhraseCase& c = GetParam();
  const std::string phrase = failure_phrase(c.error);
  EXPECT_EQ(phrase, c.phrase);
  // The limit includes the dots that mark a cut, so the long HTTP 503 case has to fit with its
  // "..." counted.
  EXPECT_LE(phrase.size(), kMaxReasonLength);
  // Both bounds are needed whether char is signed or not: a byte such as 0xc3 is negative in one
  // case and above 0x7e in the other. The cast prints a bad byte as a number instead of sending it
  // to the terminal.
  for (char ch : phrase) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(ch);
}

// Known failures map to fixed phrases, with differently worded errors sharing one, as the two
// unknown-issuer texts do. Others keep what follows the last ": ", so "Consumer error: channel 1:
// frame error" gives "frame error", though the URL errors keep their prefix. Unprintable input is
// replaced byte by byte: the escape character becomes one "?" and the two-byte letter two. A
// password inside a URL becomes "****" while the user name stays.
INSTANTIATE_TEST_SUITE_P(
    Errors, FailurePhraseTest,
    ::testing::Values(
        PhraseCase{"Empty", "", ""},
        PhraseCase{"HttpStatus", "WebSocket handshake refused: HTTP 401 Unauthorized",
                   "HTTP 401 Unauthorized"},
        PhraseCase{"HttpNotFound", "WebSocket handshake refused: HTTP 404 Not Found",
                   "HTTP 404 Not Found"},
        PhraseCase{"HttpReasonFromThePeerIsMadePrintable",
                   "WebSocket handshake refused: HTTP 403 No\x1b[2J\xc3\xa9"
                   " way",
                   "HTTP 403 No?[2J?? way"},
        PhraseCase{"HttpReasonIsCut",
                   "WebSocket handshake refused: HTTP 503 " + std::string(80, 'x'),
                   "HTTP 503 xxxxxxxxxxxxxxxxxxxxxxxxxxxx..."},
        PhraseCase{"TcpRefused", "Failed to connect to 127.0.0.1:9: Connection refused",
                   "connection refused"},
        PhraseCase{"QuicRefused", "handshake failed: connection refused", "connection refused"},
        PhraseCase{"UnknownIssuer",
                   "TLS handshake failed: certificate verify failed: unable to get local issuer "
                   "certificate",
                   "certificate not trusted"},
        PhraseCase{"QuicUnknownIssuer",
                   "TLS handshake failed: certificate verification failed for 'localhost': The "
                   "certificate is NOT trusted. The certificate issuer is unknown. ",
                   "certificate not trusted"},
        PhraseCase{"HostnameMismatch",
                   "TLS handshake failed: certificate verify failed: Hostname mismatch",
                   "certificate name mismatch"},
        PhraseCase{"QuicNameMismatch",
                   "TLS handshake failed: certificate verification failed for 'h': The name in "
                   "the certificate does not match the expected. ",
                   "certificate name mismatch"},
        PhraseCase{"QuicNoAnswer", "handshake timed out after 10 s", "no answer"},
        PhraseCase{"WsTimeoutNamesTheStage", "Connection timed out after 10 s (TCP connect)",
                   "timed out (TCP connect)"},
        PhraseCase{"MissingCaFile",
                   "Failed to read TLS CA file /nonexistent.pem: No such file or directory",
                   "cannot read tls_ca_file"},
        PhraseCase{"QuicKeyRefused",
                   R"(QUIC auth failed: {"status":"error","message":"invalid api key"})",
                   "API key refused"},
        PhraseCase{"UnsupportedScheme", "Unsupported URL scheme: http",
                   "unsupported URL scheme: http"},
        PhraseCase{"InvalidUrl", "Invalid URL: missing scheme", "invalid URL: missing scheme"},
        PhraseCase{"Unresolved", "Failed to resolve nowhere.invalid: Host not found",
                   "host not found"},
        PhraseCase{"ServiceSaysDown", "service reports disconnected",
                   "service reports disconnected"},
        PhraseCase{"BrokerAccessRefused",
                   "Failed to connect: ACCESS_REFUSED - Login was refused using authentication "
                   "mechanism PLAIN",
                   "access refused"},
        PhraseCase{"BrokerClosedTheConnection",
                   "Connection lost: CONNECTION_FORCED - Closed via management plugin",
                   "closed by the broker"},
        PhraseCase{"OtherErrorsGiveTheInnermostCause", "Consumer error: channel 1: frame error",
                   "frame error"},
        PhraseCase{"UrlsInTheCauseAreMasked", "cannot reach amqp://u:secret@h:5672/",
                   "cannot reach amqp://u:****@h:5672/"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen::app
