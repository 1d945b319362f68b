#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <vector>

namespace vantrelle::common {

namespace detail {
class WakeupService;
}  // namespace detail

// The wake-up of one waiting task: the one way a task parks until another task or
// thread tells it to look again. It carries no data; the waiter looks at its own
// state before every wait.
//
// Rules:
// - notify() may come from any thread. It resumes the parked wait(), or is kept for
//   the next one when nobody is parked, so a notify is never lost and a notify with
//   nobody parked costs no wake-up. The waiter always resumes on its own executor,
//   never inside notify(); from a runtime thread it runs next on that thread, after
//   the notifier's handler (an Asio continuation), so a task must never block its
//   thread waiting for a task it has just woken.
// - wait() may be raced with ||, on any executor: a wake-up that arrives as the wait
//   loses the race costs one more look. It always suspends, also when a notify is
//   already pending. Awaited by one task at a time.
// - Parking allocates nothing once the task's executor has been seen.
// - A task parked here when its execution context is destroyed is destroyed with
//   the context, as Asio's own operations are; the Wakeup may outlive the context.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  void notify();
  // notify() from a handler that runs on the waiter's own executor (its timer, say):
  // the waiter resumes right here, without another trip through the scheduler.
  void notify_here();

  // Completes once notified since the previous wait, or when the waiting task is
  // cancelled.
  boost::asio::awaitable<void> wait();

  // Suspends the calling task once and resumes it through its executor at once,
  // leaving any pending notify for the next wait.
  boost::asio::awaitable<void> yield();

  // True while a task is parked in wait(); for tests that must know a waiter is
  // parked before they notify it.
  bool parked() const;

 private:
  friend class detail::WakeupService;
  using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;
  enum class Resume { Queued, Here };

  void park(Handler handler, bool at_once);
  void bind(const boost::asio::any_io_executor& executor);
  void unbind_locked();
  void wake(std::unique_lock<std::mutex>& lock, Resume resume);

  mutable std::mutex mutex_;
  bool pending_ = false;
  std::optional<Handler> handler_;
  boost::asio::cancellation_slot slot_;
  // The waiting task's executor as last seen, and the same never blocking and as a
  // continuation, kept so that a park costs no executor conversion.
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor queued_;
  // The context |executor_| belongs to, which destroys a parked task at its shutdown.
  // Guarded by the services' own lock.
  detail::WakeupService* service_ = nullptr;
};

// The Wakeups of the tasks waiting on one object's state, for an object whose tasks
// all run on one executor (not thread-safe): notify_all() resumes every task
// waiting at that moment. A wait may be raced with ||.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void notify_all();
  // True when notified, false when the waiting task was cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  std::vector<Wakeup*> waiting_;
};

// True when the calling task has been asked to cancel (e.g. it lost a race).
boost::asio::awaitable<bool> cancelled();

}  // namespace vantrelle::common
