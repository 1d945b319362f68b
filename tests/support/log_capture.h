#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelle::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

// Captures every log line of every target while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<LogLine> lines() const;
  // Lines of |target| whose message is exactly |message|.
  std::size_t count(std::string_view target, std::string_view message) const;
  // Lines of |target| whose message contains |part|.
  std::size_t count_containing(std::string_view target, std::string_view part) const;
  bool has(spdlog::level::level_enum level, std::string_view target,
           std::string_view message) const;

  // Waits until |predicate| holds for the captured lines; false after |limit|.
  bool wait_until(const std::function<bool(const std::vector<LogLine>&)>& predicate,
                  std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // Waits until |target| has logged at least |n| lines containing |part|.
  bool wait_for(std::string_view target, std::string_view part, std::size_t n = 1,
                std::chrono::seconds limit = std::chrono::seconds(30)) const;

  // Forgets what was captured so far.
  void clear();

  // Every line, for failure messages.
  std::string dump() const;

  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogLine> lines;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrelle::testing
