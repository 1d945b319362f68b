#include "support/time_zone.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace orvalen::testing_support {
namespace {

std::optional<std::string> tz() {
  const char* value = std::getenv("TZ");
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Seconds east of UTC at a fixed instant, as local-time conversion sees it now.
long offset_now() {
  std::time_t instant = 1741971909;  // 2025-03-14T17:05:09Z, summer time in New York
  std::tm local{};
  ::localtime_r(&instant, &local);
  return local.tm_gmtoff;
}

// Puts the test program's own TZ back after each case.
class ScopedTimeZoneTest : public testing::Test {
 protected:
  ScopedTimeZone outer_;
};

TEST_F(ScopedTimeZoneTest, SetsTheZoneAndPutsBackTheOneBefore) {
  outer_.use("UTC0");
  {
    ScopedTimeZone zone(kNewYorkZone);
    EXPECT_EQ(tz(), kNewYorkZone);
    EXPECT_EQ(offset_now(), -4 * 3600);
    zone.use("IST-5:30");
    EXPECT_EQ(offset_now(), 5 * 3600 + 1800);
  }
  EXPECT_EQ(tz(), "UTC0");
  EXPECT_EQ(offset_now(), 0);
}

TEST_F(ScopedTimeZoneTest, UnsetsTheZoneWhenThereWasNone) {
  ::unsetenv("TZ");
  {
    ScopedTimeZone zone("UTC-3");
    EXPECT_EQ(offset_now(), 3 * 3600);
  }
  EXPECT_EQ(tz(), std::nullopt);
}

TEST_F(ScopedTimeZoneTest, ChangesNothingUntilUsed) {
  outer_.use("UTC-3");
  { ScopedTimeZone zone; }
  EXPECT_EQ(tz(), "UTC-3");
}

}  // namespace
}  // namespace orvalen::testing_support
