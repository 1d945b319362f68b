/*
 * Checks the offsets from the start at which a Pacer lets messages go, both at a fixed rate and
 * when replaying recorded times. next() is called once per message and in order, because the pacer
 * carries state from one call to the next.
 */
#include "feed/pacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvalen::feed {
namespace {

using namespace std::chrono_literals;
using Offsets = std::vector<Pacer::Offset>;

TEST(PacingTest, RateSpacesMessagesFromTheStart) {
  Pacer three = Pacer::at_rate(3);
  Offsets got;
  for (int i = 0; i < 4; ++i) got.push_back(three.next(std::nullopt));
  // Rounded from the start each time: 1/3 s steps never drift.
  EXPECT_EQ(got, (Offsets{0ns, 333'333'333ns, 666'666'667ns, 1s}));

  // A rate of 0 sets no spacing: each message is due at offset 0.
  Pacer unlimited = Pacer::at_rate(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(unlimited.next(std::nullopt), 0ns);
}

struct ReplayCase {
  const char* description;
  double speed;
  std::vector<std::optional<std::int64_t>> record_ms;  // record times, ms after an origin
  // May be shorter than record_ms; records past its end count as false.
  std::vector<bool> first_of_pass;
  Offsets expected;
  Pacer::Offset max_gap = Pacer::kMaxReplayGap;
};

class Replay : public testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, FollowsTheRecordedGaps) {
  const ReplayCase& c = GetParam();
  Pacer pacer = Pacer::replay(c.speed, c.max_gap);
  Offsets got;
  for (std::size_t i = 0; i < c.record_ms.size(); ++i) {
    std::optional<UtcTime> t;
    if (c.record_ms[i]) {
      // The origin is a whole second, so 250 becomes 1'741'957'509 s and 250'000'000 ns.
      const std::int64_t ms = 1'741'957'509'000 + *c.record_ms[i];
      t = UtcTime{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000};
    }
    got.push_back(pacer.next(t, i < c.first_of_pass.size() && c.first_of_pass[i]));
  }
  EXPECT_EQ(got, c.expected);
}

// Offsets add up the cut gaps: with a 90 s limit, gaps of 60 s and 3540 s give 60 s and 60 + 90 =
// 150 s. At speed 2 a gap of 120 s shrinks to 60 s before the 45 s limit cuts it. A new pass adds
// 1 s after the last offset, 500 ms to 1500 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, Replay,
    testing::Values(
        ReplayCase{"RecordedGaps", 1, {0, 250, 1250, 1250}, {}, {0ms, 250ms, 1250ms, 1250ms}},
        ReplayCase{"TwiceAsFast", 2, {0, 250, 1250}, {}, {0ms, 125ms, 625ms}},
        ReplayCase{"OlderRecordFollowsAtOnceAndKeepsTheLatest",
                   1,
                   {1000, 400, 1500},
                   {},
                   {0ms, 0ms, 500ms}},
        ReplayCase{"UntimedRecordsFollowAtOnce", 1, {0, std::nullopt, 300}, {}, {0ms, 0ms, 300ms}},
        ReplayCase{"LongGapsAreCut", 1, {0, 3'600'000, 3'600'100}, {}, {0ms, 30s, 30'100ms}},
        ReplayCase{
            "LongGapsAreCutAtTheGivenLimit", 1, {0, 60'000, 3'600'000}, {}, {0ms, 60s, 150s}, 90s},
        ReplayCase{"TheLimitAppliesAfterTheSpeed", 2, {0, 120'000}, {}, {0ms, 45s}, 45s},
        ReplayCase{"NewPassStartsAfterAPause",
                   1,
                   {0, 500, 0, 500},
                   {false, false, true, false},
                   {0ms, 500ms, 1500ms, 2000ms}}),
    [](const auto& info) { return std::string(info.param.description); });

}  // namespace
}  // namespace orvalen::feed
