#include "async/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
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

TEST(ChannelTest, DeliversInOrderThenReportsClosedOnceDrained) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.send(i));
  { auto gone = std::move(sender); }
  auto got = run(pool, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    while (auto item = co_await receiver.receive()) items.push_back(*item);
    co_return items;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(receiver.closed());
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_channel<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

TEST(ChannelTest, CopiesKeepTheChannelOpen) {
  auto [sender, receiver] = make_channel<int>();
  auto copy = sender;
  { auto gone = std::move(sender); }
  EXPECT_FALSE(receiver.closed());
  EXPECT_TRUE(copy.send(7));
}

// The run loop's way of waiting: a wake-up raced against a timer, items taken
// with try_receive. Every item sent by another thread arrives once, in order.
TEST(ChannelTest, RacedWakeupsLoseNothingUnderConcurrentSends) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>();
  auto wakeup = std::make_shared<Wakeup>();
  receiver.wake_through(wakeup);
  constexpr int kCount = 20000;
  std::thread producer([sender = std::move(sender)] {
    for (int i = 0; i < kCount; ++i) {
      sender.send(i);
      // Pauses longer than the timer, so that some races are lost.
      if (i % 64 == 0) std::this_thread::sleep_for(50us);
    }
  });
  auto [received, races_lost] = run(pool, [&]() -> asio::awaitable<std::pair<int, int>> {
    int next = 0;
    int lost = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      while (auto item = receiver.try_receive()) {
        EXPECT_EQ(*item, next);
        ++next;
      }
      if (receiver.closed()) co_return std::pair{next, lost};
      timer.expires_after(1us);
      auto woken =
          co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wakeup->wait());
      if (woken.index() == 0) ++lost;
    }
  }());
  producer.join();
  EXPECT_EQ(received, kCount);
  EXPECT_GT(races_lost, 0);
}

// Two channels woken through one wake-up: one wait serves both.
TEST(ChannelTest, ChannelsSharingAWakeupWakeTheirOneWaiter) {
  asio::thread_pool pool(2);
  auto [a_tx, a_rx] = make_channel<int>();
  auto [b_tx, b_rx] = make_channel<int>();
  auto wakeup = std::make_shared<Wakeup>();
  a_rx.wake_through(wakeup);
  b_rx.wake_through(wakeup);
  std::thread producer([a = std::move(a_tx), b = std::move(b_tx)] {
    for (int i = 0; i < 1000; ++i) (i % 2 ? a : b).send(i);
  });
  int total = run(pool, [&]() -> asio::awaitable<int> {
    int seen = 0;
    for (;;) {
      while (a_rx.try_receive() || b_rx.try_receive()) ++seen;
      if (a_rx.closed() && b_rx.closed()) co_return seen;
      co_await wakeup->wait();
    }
  }());
  producer.join();
  EXPECT_EQ(total, 1000);
}

}  // namespace
}  // namespace vantrelle::common
