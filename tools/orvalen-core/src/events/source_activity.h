#pragma once

#include <atomic>
#include <cstdint>

namespace orvalen::core {

// Counts every message a source reads off its connection, pings included, so a
// connection that stays up but goes silent can be told on the run loop's ticks.
// One source task writes it; readers only look.
class SourceActivity {
 public:
  // A plain store, not a read-modify-write: there is one writer.
  void mark() noexcept {
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace orvalen::core
