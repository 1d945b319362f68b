/*
 * Checks on which thread the runners execute a coroutine, and what becomes of its result or of a
 * hang. answer() and hang() suspend on a timer, so a runner has to resume them later and not
 * merely start them.
 */
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace vantrelle::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::string> answer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return "42";
}

// Waits far longer than any limit under test.
asio::awaitable<void> hang() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(Run, ReturnsTheResultFromAPoolAndFromARuntimeOfItsOwn) {
  asio::thread_pool pool(2);
  EXPECT_EQ(run(pool, answer()), "42");
  EXPECT_EQ(run(answer()), "42");
}

TEST(Run, OnATestRuntimeRunsOffTheTestThread) {
  TestRuntime runtime;
  const auto test_thread = std::this_thread::get_id();
  bool elsewhere = runtime.run(
      [&]() -> asio::awaitable<bool> { co_return std::this_thread::get_id() != test_thread; }());
  EXPECT_TRUE(elsewhere);
}

TEST(RunDeathTest, AHungTaskEndsTheTestBinaryInsteadOfStallingIt) {
  // The threadsafe style starts the test binary anew for the death check instead of carrying on in
  // a fork of this process, where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The 1 s limit passes long before hang()'s hour, so wait_or_abort() ends the child with
  // abort().
  EXPECT_DEATH(
      {
        asio::thread_pool pool(1);
        run(pool, hang(), 1s);
      },
      "");
}

TEST(RunCoroutine, RunsTheBodyToItsEndOnTheCallingThread) {
  asio::io_context ioc;
  const auto test_thread = std::this_thread::get_id();
  bool here = false;
  run_coroutine(ioc, [&]() -> asio::awaitable<void> {
    co_await answer();
    // Read after a suspension, so it shows the thread that resumed the body, not just the one that
    // started it.
    here = std::this_thread::get_id() == test_thread;
  }());
  EXPECT_TRUE(here);
}

}  // namespace
}  // namespace vantrelle::testing
