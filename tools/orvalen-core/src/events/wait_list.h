#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace orvalen::core {

// Tasks parked until some shared state changes. The owner guards the state and
// the list with one mutex, so a check and the parking are atomic with respect to
// notify_all(). Waiting tasks must run on a strand (each task is spawned on one).
class WaitList {
 public:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex);
    boost::asio::steady_timer timer;
  };

  // Call with the owner's mutex held.
  std::shared_ptr<Waiter> park(const boost::asio::any_io_executor& ex);
  void unpark(const std::shared_ptr<Waiter>& waiter);
  void notify_all();

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Suspends the calling task until |waiter| is notified or the task is cancelled.
// Returns false when the wait was cancelled from outside (e.g. the losing side of ||).
boost::asio::awaitable<bool> wait_parked(std::shared_ptr<WaitList::Waiter> waiter);

// Completes once |ready()|, checked under |mutex|, holds, or when the calling task
// is cancelled. Takes nothing, so it is safe to race with ||.
template <class Ready>
boost::asio::awaitable<void> wait_until(std::mutex& mutex, WaitList& list, Ready ready) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WaitList::Waiter> waiter;
    {
      std::lock_guard lock(mutex);
      if (ready()) co_return;
      waiter = list.park(ex);
    }
    // A named local: g++ 12 miscompiles co_await inside a condition.
    bool woken = co_await wait_parked(waiter);
    if (!woken) {
      std::lock_guard lock(mutex);
      list.unpark(waiter);
      co_return;
    }
  }
}

}  // namespace orvalen::core
