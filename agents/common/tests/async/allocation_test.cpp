#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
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
// the costly path of a hand-off.
TEST(Allocation, AParkedReceiverIsWokenWithoutAllocatingOnceWarm) {
  constexpr int kWarm = 5000;
  constexpr int kMeasured = 10000;
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>();
  std::atomic<int> taken{0};
  std::atomic<std::size_t> at_warm{0};
  std::atomic<std::size_t> at_end{0};
  auto done = asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await receiver.receive()) {
          if (*item == kWarm) at_warm = testing_support::allocation_count();
          if (*item == kWarm + kMeasured) at_end = testing_support::allocation_count();
          taken.store(*item + 1, std::memory_order_release);
        }
      },
      asio::use_future);
  auto sent = asio::co_spawn(
      asio::make_strand(pool),
      [&, sender = std::move(sender)]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i <= kWarm + kMeasured; ++i) {
          sender.send(i);
          while (taken.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        }
      },
      asio::use_future);
  sent.get();
  done.get();
  std::size_t count = at_end.load() - at_warm.load();
  // Asio recycles handler memory per thread; a strand that moves between threads
  // may now and then miss that cache. One allocation per hand-off would be 10 000.
  EXPECT_LT(count, std::size_t{kMeasured / 100})
      << "allocations over " << kMeasured << " hand-offs";
}

}  // namespace
}  // namespace vantrelle::common
