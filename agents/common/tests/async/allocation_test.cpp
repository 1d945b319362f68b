#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "async/channel.h"
#include "support/allocation_count.h"

namespace vantrelle::common {
namespace {

namespace asio = boost::asio;

// A source task hands items one at a time to a receiver on another strand of the
// runtime, each waited for, so that the receiver parks and is woken for every one:
// the costly path of a hand-off. Items are sent from a task of the runtime, which
// waits for each answer on a channel of its own (a task never blocks its thread), or
// from a thread outside the runtime, which spins.
void expect_hand_offs_without_allocating(bool from_runtime) {
  constexpr int kWarm = 5000;
  constexpr int kMeasured = 10000;
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>();
  auto [answer, answers] = make_channel<int>();
  std::atomic<int> taken{0};
  std::atomic<std::size_t> at_warm{0};
  std::atomic<std::size_t> at_end{0};
  auto done = asio::co_spawn(
      asio::make_strand(pool),
      [&, answer = std::move(answer)]() -> asio::awaitable<void> {
        while (auto item = co_await receiver.receive()) {
          if (*item == kWarm) at_warm = testing_support::allocation_count();
          if (*item == kWarm + kMeasured) at_end = testing_support::allocation_count();
          taken.store(*item + 1, std::memory_order_release);
          answer.send(*item);
        }
      },
      asio::use_future);
  if (from_runtime) {
    asio::co_spawn(
        asio::make_strand(pool),
        [&, sender = std::move(sender)]() -> asio::awaitable<void> {
          for (int i = 0; i <= kWarm + kMeasured; ++i) {
            sender.send(i);
            (void)co_await answers.receive();
          }
        },
        asio::use_future)
        .get();
  } else {
    for (int i = 0; i <= kWarm + kMeasured; ++i) {
      sender.send(i);
      while (taken.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    }
    { auto gone = std::move(sender); }
  }
  done.get();
  std::size_t count = at_end.load() - at_warm.load();
  // Asio recycles handler memory per thread; a strand that moves between threads
  // may now and then miss that cache. One allocation per hand-off would be 10 000.
  EXPECT_LT(count, std::size_t{kMeasured / 100})
      << "allocations over " << kMeasured << " hand-offs";
}

TEST(Allocation, AParkedReceiverIsWokenWithoutAllocatingOnceWarm) {
  expect_hand_offs_without_allocating(true);
}

TEST(Allocation, AReceiverWokenFromOutsideTheRuntimeAllocatesNothingOnceWarm) {
  expect_hand_offs_without_allocating(false);
}

}  // namespace
}  // namespace vantrelle::common
