#include "async/shutdown_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "support/runtime.h"

namespace vantrelle::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using vantrelle::testing::run;

// wait_changed() raced against a timer marks nothing, so the last change is
// always seen.
TEST(ShutdownSignalTest, RacedWaitsLoseNoChange) {
  asio::thread_pool pool(2);
  ShutdownSender sender;
  ShutdownReceiver receiver(sender);
  constexpr int kSends = 2000;
  std::thread flipper([&] {
    for (int i = 1; i <= kSends; ++i) sender.send(i == kSends);
  });
  bool last = run(pool, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      if (receiver.has_changed() && receiver.mark_seen()) co_return true;
      timer.expires_after(1us);
      co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || receiver.wait_changed());
    }
  }());
  flipper.join();
  EXPECT_TRUE(last);
}

// changed() raced against a timer marks a change only when it wins, so the last
// change is always seen.
TEST(ShutdownSignalTest, RacedChangedLosesNoChange) {
  asio::thread_pool pool(2);
  ShutdownSender sender;
  ShutdownReceiver receiver(sender);
  constexpr int kSends = 2000;
  std::thread flipper([&] {
    for (int i = 1; i <= kSends; ++i) sender.send(i == kSends);
  });
  bool last = run(pool, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(1us);
      auto raced =
          co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || receiver.changed());
      if (raced.index() == 1 && std::get<1>(raced)) co_return true;
    }
  }());
  flipper.join();
  EXPECT_TRUE(last);
}

TEST(ShutdownSignalTest, ChangedSeesASendMadeBeforeTheWait) {
  asio::thread_pool pool(2);
  ShutdownSender sender;
  ShutdownReceiver receiver(sender);
  EXPECT_FALSE(receiver.current());
  sender.send(true);
  EXPECT_TRUE(receiver.current());
  EXPECT_TRUE(run(pool, receiver.changed()));
}

TEST(ShutdownSignalTest, WaitOrChangeEndsAtOnceOnAChange) {
  asio::thread_pool pool(2);
  ShutdownSender sender;
  ShutdownReceiver receiver(sender);
  std::thread later([&] {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!receiver.parked() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    sender.send(false);
  });
  EXPECT_EQ(run(pool, receiver.wait_or_change(1h)), ShutdownReceiver::WaitEnd::ChangedStillFalse);
  later.join();
  EXPECT_EQ(run(pool, receiver.wait_or_change(1ms)), ShutdownReceiver::WaitEnd::Elapsed);
  sender.send(true);
  EXPECT_EQ(run(pool, receiver.wait_or_change(1h)), ShutdownReceiver::WaitEnd::StoppedByShutdown);
}

TEST(ShutdownSignalTest, EveryReceiverSeesTheChange) {
  asio::thread_pool pool(2);
  ShutdownSender sender;
  ShutdownReceiver a(sender), b(sender);
  auto fa = asio::co_spawn(asio::make_strand(pool), a.until_true(), asio::use_future);
  auto fb = asio::co_spawn(asio::make_strand(pool), b.until_true(), asio::use_future);
  sender.send(false);
  sender.send(true);
  // Each wait ends, or the test fails instead of hanging.
  vantrelle::testing::wait_or_abort(fa, 10s);
  vantrelle::testing::wait_or_abort(fb, 10s);
  fa.get();
  fb.get();
}

}  // namespace
}  // namespace vantrelle::common
