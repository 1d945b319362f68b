/*
 * Races and wakes the queue's pop on an io_context run by the test's own thread. Each test spawns
 * one detached coroutine, whose pending work keeps ioc.run() from returning until it ends, so the
 * checks after run() see the final results without a lock.
 */
#include "async/async_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vantrelle::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // as_tuple hands back a cancelled wait's error as a value, so a sleep that loses its race ends
  // without throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(AsyncQueueTest, CancelledPopTakesNothingAndTheItemWaitsForTheNextPop) {
  asio::io_context ioc;
  auto queue = AsyncQueue<std::string>::create();
  std::vector<std::string> seen;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // The timer wins; the losing pop must end (or this never finishes).
        auto first = co_await (sleep_for(20ms) || queue->pop());
        EXPECT_EQ(first.index(), 0u);
        queue->push("kept");
        // The item is already queued, so the timer only bounds a failure: a lost item gives index
        // 1 after ten seconds instead of a hang.
        auto second = co_await (queue->pop() || sleep_for(10s));
        EXPECT_EQ(second.index(), 0u);
        if (second.index() == 0 && std::get<0>(second)) seen.push_back(*std::get<0>(second));
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"kept"}));
}

TEST(AsyncQueueTest, PushFromAnotherThreadWakesThePopAndCloseEndsTheStream) {
  asio::io_context ioc;
  auto queue = AsyncQueue<int>::create();
  std::vector<int> seen;
  bool ended = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await queue->pop()) seen.push_back(*item);
        ended = true;
      },
      asio::detached);
  std::thread producer([&] {
    // Gives the coroutine time to park in pop() first, though nothing guarantees it.
    std::this_thread::sleep_for(20ms);
    queue->push(1);
    queue->push(2);
    queue->close();
    queue->push(3);  // after close: dropped
  });
  ioc.run();
  // run() can return while push(3) is still under way; the join keeps the captured queue alive
  // until then.
  producer.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vantrelle::common
