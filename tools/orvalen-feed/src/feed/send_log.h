#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "types/result.h"

namespace orvalen::feed {

// One line per sent alert, "<symbol> <CLOCK_MONOTONIC ns> <CLOCK_REALTIME ns>", written
// through at once so that a reader sees every line while the feed still runs.
class SendLog {
 public:
  SendLog() = default;
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;
  ~SendLog();

  Result<void, std::string> open(const std::string& path);
  bool is_open() const { return file_ != nullptr; }
  struct Stamp {
    std::int64_t monotonic_ns = 0;
    std::int64_t realtime_ns = 0;
    // The monotonic reading as a steady_clock time, so pacing can start from it.
    std::chrono::steady_clock::time_point steady() const {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monotonic_ns));
    }
  };
  // The two clocks now: taken just before a message is handed over.
  static Stamp now();
  void record(std::string_view symbol, Stamp sent);

 private:
  std::FILE* file_ = nullptr;
};

// A unique symbol per sent alert: "Z" and the counter in base 36, at least five digits
// (Z0001A), so it fits the symbol column and cannot be mistaken for a real one.
std::string tag_symbol(std::uint64_t counter);

}  // namespace orvalen::feed
