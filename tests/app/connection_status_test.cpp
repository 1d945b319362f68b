/*
 * Checks the text and tone that ConnectionStatus shows after a scripted series of steps. Each case
 * lists events, messages and ticks with their times; the test replays them on a made-up clock,
 * updates the status after each step and compares only the final state. Nothing sleeps, so cases
 * spanning hours finish at once.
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
enum class Step { Tick, Connected, Disconnected, Error, Message };

// Times count from the start, not from the step before, and a case lists them in rising order.
struct At {
  Clock::duration at;
  Step step;
};

struct StatusCase {
  const char* name;
  // Seconds of silence allowed on a live connection before it is shown as quiet; 0 turns that off.
  std::uint64_t quiet_after_s;
  std::vector<At> steps;
  const char* text;
  StatusTone tone;
};

// GoogleTest finds this by argument lookup and prints a failing case by its name instead of its
// raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ConnectionStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ConnectionStatusTest, ShowsTheStateAtTheLastStep) {
  const StatusCase& c = GetParam();
  // Shared with the status: the test marks messages on it the way a source would, without going
  // through on_event().
  auto activity = std::make_shared<core::SourceActivity>();
  // The clock's zero point serves as the start, since only differences between times matter.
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
        status.on_event(core::event::Disconnected{}, now);
        break;
      case Step::Error:
        status.on_event(core::event::Error{"channel closed"}, now);
        break;
      case Step::Message:
        // The mark carries no time, so the status can only date the message by the update() that
        // follows.
        activity->mark();
        break;
    }
    // Runs after events too, as a tick would. For QuietCountsTheSilence, connected at 1s, the
    // update at 61.001s finds just over 60 seconds of silence, and the one at 76.5s finds 75.5,
    // shown as 75.
    status.update(now);
  }
  // Seconds are cut, not rounded: lost at 2s and looked at 9.5s makes 7.5, shown as "down 7s".
  EXPECT_EQ(status.text(), c.text);
  EXPECT_EQ(status.tone(), c.tone);
}

// Silence must exceed the limit: at 61s exactly 60 seconds have passed since the connection, which
// is still live. Down time runs from the first loss, so failures at 7s and 12s leave 13 - 2 = 11
// seconds. Before the first connection silence doesn't count, hence "connecting" after 90s. In
// MessagesKeepItLive no gap is longer than 9 seconds, under the limit of 10; in
// ReconnectStartsTheSilenceAfresh 39 - 30 is 9 as well. A limit of 2^62 seconds doesn't fit a
// 64-bit count of nanoseconds, so converting it carelessly would overflow.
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
                   "down 11s",
                   StatusTone::Bad},
        StatusCase{"ErrorIsDown",
                   60,
                   {{1s, Step::Connected}, {3s, Step::Error}},
                   "down 0s",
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
        StatusCase{"AHugeLimitNeverOverflows",
                   std::uint64_t{1} << 62,
                   {{1s, Step::Connected}, {9000s, Step::Tick}},
                   "live",
                   StatusTone::Good}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvalen::app
