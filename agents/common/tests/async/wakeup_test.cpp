#include "async/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "support/runtime.h"

namespace vantrelle::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using vantrelle::testing::run;

// Spins until |wakeup| has a task parked, for at most |limit|.
bool wait_until_parked(const Wakeup& wakeup, std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!wakeup.parked()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sets |flag| when the frame that holds it is destroyed.
struct Sentinel {
  std::atomic<bool>* flag;
  ~Sentinel() { flag->store(true); }
};

// The io_context runs on this thread alone and has nothing else to do: run() returns
// only once the waiter is done, so the parked wait keeps it running.
TEST(WakeupTest, ANotifyFromOutsideTheRuntimeWakesAParkedWaiter) {
  Wakeup wakeup;
  bool parked_seen = false;
  std::thread notifier([&] {
    parked_seen = wait_until_parked(wakeup);
    wakeup.notify();
  });
  run([&]() -> asio::awaitable<void> { co_await wakeup.wait(); }());
  notifier.join();
  EXPECT_TRUE(parked_seen);
  EXPECT_FALSE(wakeup.parked());
}

// Notifies with nobody parked are kept as one: the next wait ends at once, the one
// after parks.
TEST(WakeupTest, NotifiesWithNobodyParkedAreKeptForTheNextWaitAsOne) {
  Wakeup wakeup;
  wakeup.notify();
  wakeup.notify();
  bool second_parked = false;
  run([&]() -> asio::awaitable<void> {
    co_await wakeup.wait();
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto raced = co_await (wakeup.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    second_parked = raced.index() == 1;
  }());
  EXPECT_TRUE(second_parked);
}

TEST(WakeupTest, ACancelledWaitEndsAndLeavesNothingParked) {
  Wakeup wakeup;
  auto raced = run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    auto result = co_await (wakeup.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return result.index();
  }());
  EXPECT_EQ(raced, 1u);
  EXPECT_FALSE(wakeup.parked());
  // The notify that follows is kept, not handed to the cancelled wait.
  wakeup.notify();
  run([&]() -> asio::awaitable<void> { co_await wakeup.wait(); }());
}

// The context goes first: the parked task is destroyed with it, and the Wakeup,
// notified and destroyed later, touches nothing of either (ASan would tell).
TEST(WakeupTest, AWaiterParkedWhenItsContextIsDestroyedIsDestroyedWithIt) {
  auto wakeup = std::make_shared<Wakeup>();
  std::atomic<bool> frame_gone{false};
  {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [wakeup, &frame_gone]() -> asio::awaitable<void> {
          Sentinel sentinel{&frame_gone};
          co_await wakeup->wait();
          ADD_FAILURE() << "resumed after its context was destroyed";
        },
        asio::detached);
    ioc.poll();
    ASSERT_TRUE(wakeup->parked());
  }
  EXPECT_TRUE(frame_gone.load());
  EXPECT_FALSE(wakeup->parked());
  wakeup->notify();
  wakeup.reset();
}

// The Wakeup goes first, with the task parked on it: the task is unwound on its
// executor without being resumed.
TEST(WakeupTest, AWakeupDestroyedWithATaskParkedOnItUnwindsTheTask) {
  asio::io_context ioc;
  auto wakeup = std::make_unique<Wakeup>();
  std::atomic<bool> frame_gone{false};
  asio::co_spawn(
      ioc,
      [waiting = wakeup.get(), &frame_gone]() -> asio::awaitable<void> {
        Sentinel sentinel{&frame_gone};
        co_await waiting->wait();
        ADD_FAILURE() << "resumed after its Wakeup was destroyed";
      },
      asio::detached);
  ioc.poll();
  ASSERT_TRUE(wakeup->parked());
  wakeup.reset();
  ioc.run_for(10s);
  EXPECT_TRUE(frame_gone.load());
}

}  // namespace
}  // namespace vantrelle::common
