#include "async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/runtime.h"

namespace vantrelle::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using vantrelle::testing::run;

// Spins until |counter| is above |seen|, for at most ten seconds: a test that holds a
// producer back until the consumer has done something, without sleeping.
bool wait_for_more_than(const std::atomic<int>& counter, int seen) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counter.load() <= seen) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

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
  std::atomic<int> lost{0};
  std::thread producer([&lost, sender = std::move(sender)] {
    for (int i = 0; i < kCount; ++i) {
      sender.send(i);
      // Now and then the producer holds back until the timer has won a race.
      if (i % 64 == 0) wait_for_more_than(lost, lost.load());
    }
  });
  auto [received, races_lost] = run(pool, [&]() -> asio::awaitable<std::pair<int, int>> {
    int next = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      while (auto item = receiver.try_receive()) {
        EXPECT_EQ(*item, next);
        ++next;
      }
      if (receiver.closed()) co_return std::pair{next, lost.load()};
      timer.expires_after(1us);
      auto woken =
          co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wakeup->wait());
      if (woken.index() == 0) lost.fetch_add(1);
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

TEST(ChannelTest, CancelledReceiveTakesNothingAndTheItemWaitsForTheNextReceive) {
  auto [sender, receiver] = make_channel<std::string>();
  std::vector<std::string> seen;
  run([&]() -> asio::awaitable<void> {
    // The timer wins; the losing receive must end (or this never finishes).
    auto first = co_await (sleep_for(20ms) || receiver.receive());
    EXPECT_EQ(first.index(), 0u);
    sender.send("kept");
    auto second = co_await (receiver.receive() || sleep_for(10s));
    EXPECT_EQ(second.index(), 0u);
    if (second.index() == 0 && std::get<0>(second)) seen.push_back(*std::get<0>(second));
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"kept"}));
}

TEST(ChannelTest, ASendFromAnotherThreadWakesTheParkedReceiveAndTheLastSenderGoneEndsIt) {
  auto [sender, receiver] = make_channel<int>();
  auto wakeup = std::make_shared<Wakeup>();
  receiver.wake_through(wakeup);
  std::vector<int> seen;
  bool ended = false;
  bool parked = false;
  std::thread producer([&, sender = std::move(sender)]() mutable {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!wakeup->parked() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    parked = wakeup->parked();
    sender.send(1);
    sender.send(2);
    { auto gone = std::move(sender); }
  });
  run([&]() -> asio::awaitable<void> {
    while (auto item = co_await receiver.receive()) seen.push_back(*item);
    ended = true;
  }());
  producer.join();
  EXPECT_TRUE(parked);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ended);
}

// receive() raced against a timer that fires all the time, on a strand of a runtime
// of two threads, while another thread sends: every item arrives once, in order,
// whether it was waiting when the race began or came during it.
TEST(ChannelTest, AReceiveRacedAgainstAFastTimerLosesNothing) {
  vantrelle::testing::TestRuntime runtime;
  auto [sender, receiver] = make_channel<int>();
  constexpr int kCount = 20000;
  std::atomic<int> lost{0};
  std::thread producer([&lost, sender = std::move(sender)] {
    for (int i = 0; i < kCount; ++i) {
      sender.send(i);
      if (i % 256 == 0) wait_for_more_than(lost, lost.load());
    }
  });
  int received = runtime.run([&]() -> asio::awaitable<int> {
    int next = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(1us);
      auto raced =
          co_await (receiver.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (raced.index() == 1) {
        lost.fetch_add(1);
        continue;
      }
      auto& item = std::get<0>(raced);
      if (!item) co_return next;
      EXPECT_EQ(*item, next);
      ++next;
    }
  }());
  producer.join();
  EXPECT_EQ(received, kCount);
  EXPECT_GT(lost.load(), 0);
}

// Two receives raced against each other, each channel with items waiting: the loser
// takes nothing, so every item of both channels arrives once, in order.
TEST(ChannelTest, TwoReceivesRacedAgainstEachOtherLoseNothing) {
  vantrelle::testing::TestRuntime runtime;
  auto [a_tx, a_rx] = make_channel<int>();
  auto [b_tx, b_rx] = make_channel<int>();
  constexpr int kCount = 10000;
  std::thread producer([a = std::move(a_tx), b = std::move(b_tx)] {
    for (int i = 0; i < kCount; ++i) {
      a.send(i);
      b.send(i);
    }
  });
  auto [from_a, from_b] = runtime.run([&]() -> asio::awaitable<std::pair<int, int>> {
    int next_a = 0;
    int next_b = 0;
    bool a_open = true;
    bool b_open = true;
    while (a_open && b_open) {
      auto raced = co_await (a_rx.receive() || b_rx.receive());
      auto& item = raced.index() == 0 ? std::get<0>(raced) : std::get<1>(raced);
      int& next = raced.index() == 0 ? next_a : next_b;
      if (!item) {
        (raced.index() == 0 ? a_open : b_open) = false;
        continue;
      }
      EXPECT_EQ(*item, next);
      ++next;
    }
    while (auto item = co_await (a_open ? a_rx : b_rx).receive()) {
      EXPECT_EQ(*item, a_open ? next_a : next_b);
      ++(a_open ? next_a : next_b);
    }
    co_return std::pair{next_a, next_b};
  }());
  producer.join();
  EXPECT_EQ(from_a, kCount);
  EXPECT_EQ(from_b, kCount);
}

}  // namespace
}  // namespace vantrelle::common
