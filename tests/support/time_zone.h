#pragma once

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

namespace orvalen::testing_support {

// New York, with its summer-time rules spelled out so that no tzdata is needed.
inline constexpr const char* kNewYorkZone = "EST5EDT,M3.2.0,M11.1.0";

// Sets the process's TZ for the life of this object, then puts back what was there
// before (or its absence). Local-time conversion reads TZ, so a test that needs a zone
// holds one of these instead of leaving the machine's zone to chance.
class ScopedTimeZone {
 public:
  // Changes nothing until use().
  ScopedTimeZone() = default;
  explicit ScopedTimeZone(const char* tz) { use(tz); }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_ = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

}  // namespace orvalen::testing_support
