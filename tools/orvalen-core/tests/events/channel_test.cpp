/*
 * Checks the alert channel and the shutdown signal across threads: order, closing, waits that lose
 * a race, and changes sent before anyone waits. Coroutines run on a strand of a small pool while
 * the test thread, or a thread it starts, sends.
 */
#include "events/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "events/shutdown_signal.h"

namespace orvalen::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs |task| on a strand of a two-thread pool and returns its result.
template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> task) {
  // get() blocks the caller and rethrows what the task threw, so it must not be called from a pool
  // thread.
  return asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_future).get();
}

TEST(ChannelTest, DeliversInOrderThenReportsClosedOnceDrained) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sender.send(i));
  { auto gone = std::move(sender); }
  // The coroutine reads its captures from the closure object. That temporary lasts until the end
  // of this statement, and run() returns only when the coroutine is done.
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

// A wait that loses a race must not swallow the item sent meanwhile.
TEST(ChannelTest, RacedWaitsLoseNothingUnderConcurrentSends) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_channel<int>();
  constexpr int kCount = 20000;
  // The thread owns the only sender, so the channel closes when the thread ends, which lets the
  // loop below finish.
  std::thread producer([sender = std::move(sender)] {
    for (int i = 0; i < kCount; ++i) sender.send(i);
  });
  int received = run(pool, [&]() -> asio::awaitable<int> {
    int next = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(1us);
      // The 1 us timer often wins and cancels wait_ready(). That wait only announces an item;
      // try_receive() takes it, so a cancelled wait has nothing to lose.
      co_await (timer.async_wait(asio::use_awaitable) || receiver.wait_ready());
      while (auto item = receiver.try_receive()) {
        // Comparing with a running number catches reordered and repeated items as well as lost
        // ones.
        EXPECT_EQ(*item, next);
        ++next;
      }
      if (receiver.closed()) co_return next;
    }
  }());
  producer.join();
  EXPECT_EQ(received, kCount);
}

TEST(ShutdownSignalTest, ChangedSeesASendMadeBeforeTheWait) {
  asio::thread_pool pool(2);
  ShutdownSender sender;
  ShutdownReceiver receiver(sender);
  EXPECT_FALSE(receiver.current());
  sender.send(true);
  // Reading current() does not use up the change: changed() below still completes.
  EXPECT_TRUE(receiver.current());
  EXPECT_TRUE(run(pool, receiver.changed()));
}

TEST(ShutdownSignalTest, WaitOrChangeEndsAtOnceOnAChange) {
  asio::thread_pool pool(2);
  ShutdownSender sender;
  ShutdownReceiver receiver(sender);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    // Sends the value already held; it still counts as a change and ends the one-hour wait.
    sender.send(false);
  });
  EXPECT_EQ(run(pool, receiver.wait_or_change(1h)), ShutdownReceiver::WaitEnd::ChangedStillFalse);
  later.join();
  // The earlier change was used up by the first wait, so this one runs its full time.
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
  // until_true() must wait on past a change to false. The sends may also come before either
  // coroutine starts, and both must still end.
  sender.send(false);
  sender.send(true);
  fa.get();
  fb.get();
}

}  // namespace
}  // namespace orvalen::core
