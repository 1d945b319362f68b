#include "async/rw_lock.h"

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
#include <vector>

namespace vantrelle::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(AsyncRwLockTest, ReadersShareAndAWriterWaitsForThemAndGoesBeforeLaterReaders) {
  asio::io_context ioc;
  AsyncRwLock<int> lock(0);
  std::vector<std::string> order;
  auto reader = [&](std::string name, std::chrono::milliseconds hold) -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    order.push_back(name + "+");
    co_await sleep_for(hold);
    order.push_back(name + "-");
  };
  auto writer = [&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    auto guard = co_await lock.write();
    order.push_back("w+");
    **guard = 42;
    co_await sleep_for(5ms);
    order.push_back("w-");
  };
  auto late_reader = [&]() -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    auto guard = co_await lock.read();
    order.push_back("late:" + std::to_string(**guard));
  };
  asio::co_spawn(ioc, reader("a", 30ms), asio::detached);
  asio::co_spawn(ioc, reader("b", 30ms), asio::detached);
  asio::co_spawn(ioc, writer(), asio::detached);
  asio::co_spawn(ioc, late_reader(), asio::detached);
  ioc.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "b+", "a-", "b-", "w+", "w-", "late:42"}));
}

// A reader holds the lock; a writer that loses a race leaves the queue at once, and
// the reader queued behind it is let in beside the first.
TEST(AsyncRwLockTest, AWaitThatLosesARaceLeavesAtOnceAndUnblocksThoseBehindIt) {
  asio::io_context ioc;
  AsyncRwLock<int> lock(0);
  std::vector<std::string> order;
  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.read();
    order.push_back("held");
    co_await sleep_for(10s);  // ended by the last reader's race
  };
  auto impatient_writer = [&]() -> asio::awaitable<void> {
    co_await sleep_for(5ms);
    auto raced = co_await (lock.write() || sleep_for(20ms));
    order.push_back(raced.index() == 1 ? "writer gave up" : "writer got in");
  };
  auto reader = [&]() -> asio::awaitable<void> {
    co_await sleep_for(10ms);
    auto raced = co_await (lock.read() || sleep_for(5s));
    order.push_back(raced.index() == 0 && std::get<0>(raced) ? "reader got in" : "reader waited");
  };
  bool holder_ended = false;
  asio::co_spawn(ioc, holder() || sleep_for(200ms),
                 [&](std::exception_ptr, auto) { holder_ended = true; });
  asio::co_spawn(ioc, impatient_writer(), asio::detached);
  asio::co_spawn(ioc, reader(), asio::detached);
  ioc.run_for(3s);
  EXPECT_TRUE(holder_ended);
  EXPECT_EQ(order, (std::vector<std::string>{"held", "writer gave up", "reader got in"}));
}

}  // namespace
}  // namespace vantrelle::common
