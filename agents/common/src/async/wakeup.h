#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace vantrelle::common {

namespace detail {

// Keeps a parked task's execution context running while it waits, without the
// allocation that a work-tracking copy of a type-erased executor costs.
class ParkedWork {
 public:
  void start(const boost::asio::any_io_executor& executor);
  void finish();

 private:
  void (*finish_)(void*) = nullptr;
  void* context_ = nullptr;
  boost::asio::any_io_executor fallback_;
};

// A parked handler moved out to be run, so its slot is free for the next park.
class ParkedCall {
 public:
  static constexpr std::size_t kCapacity = 64;

  ParkedCall(unsigned char* from, void (*relocate)(unsigned char*, unsigned char*),
             void (*call)(unsigned char*), void (*destroy)(unsigned char*));
  ParkedCall(ParkedCall&& other) noexcept;
  ParkedCall& operator=(ParkedCall&&) = delete;
  ~ParkedCall();
  void operator()();

 private:
  alignas(std::max_align_t) unsigned char storage_[kCapacity];
  void (*relocate_)(unsigned char*, unsigned char*);
  void (*call_)(unsigned char*);
  void (*destroy_)(unsigned char*);
};

// The completion handler of a parked wait, held in place rather than on the heap.
class ParkedHandler {
 public:
  static constexpr std::size_t kCapacity = ParkedCall::kCapacity;

  ParkedHandler() = default;
  ParkedHandler(const ParkedHandler&) = delete;
  ParkedHandler& operator=(const ParkedHandler&) = delete;
  ~ParkedHandler() { reset(); }

  template <class Handler>
  void park(Handler&& handler) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= kCapacity && alignof(H) <= alignof(std::max_align_t),
                  "handler too large to park in place");
    slot_ = boost::asio::get_associated_cancellation_slot(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    if (!(executor == executor_)) {
      executor_ = executor;
      never_blocking_ = boost::asio::require(executor, boost::asio::execution::blocking.never);
      continuation_ =
          boost::asio::prefer(never_blocking_, boost::asio::execution::relationship.continuation);
    }
    work_.start(executor_);
    new (storage_) H(std::forward<Handler>(handler));
    relocate_ = [](unsigned char* from, unsigned char* to) {
      H* source = std::launder(reinterpret_cast<H*>(from));
      new (to) H(std::move(*source));
      source->~H();
    };
    call_ = [](unsigned char* at) {
      H* stored = std::launder(reinterpret_cast<H*>(at));
      H handler(std::move(*stored));
      stored->~H();
      std::move(handler)();
    };
    destroy_ = [](unsigned char* at) { std::launder(reinterpret_cast<H*>(at))->~H(); };
  }

  bool parked() const { return call_ != nullptr; }
  boost::asio::cancellation_slot cancellation_slot() const { return slot_; }

  // Where the handler runs once taken: inline when the caller already runs on its
  // executor's strand (Here), or queued and never inline. A Continuation is queued
  // to the calling runtime thread, which runs it when its current handler returns,
  // instead of waking another thread for it; from a thread outside the runtime it
  // is queued as usual.
  enum class Where { Here, Queued, Continuation };

  struct Taken {
    ParkedCall call;
    boost::asio::any_io_executor executor;  // the one |where| asked for
    void run() && { executor.execute(std::move(call)); }
  };
  // Empties the slot; the handler is run later, outside the owner's lock.
  Taken take(Where where);

 private:
  void reset();

  alignas(std::max_align_t) unsigned char storage_[kCapacity];
  void (*relocate_)(unsigned char*, unsigned char*) = nullptr;
  void (*call_)(unsigned char*) = nullptr;
  void (*destroy_)(unsigned char*) = nullptr;
  boost::asio::cancellation_slot slot_;
  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor never_blocking_;
  boost::asio::any_io_executor continuation_;
  ParkedWork work_;
};

}  // namespace detail

// The wake-up of one waiting task. notify() may come from any thread: it completes
// the parked wait(), or is kept for the next wait() when nobody is parked, so a
// notify is never lost and a notify with nobody parked costs no wake-up at all.
// Parking allocates nothing once the task's executor has been seen. A notify from a
// runtime thread runs the waiter next on that thread, after the notifier's handler:
// so a task must never block its thread waiting for a task it has just woken.
//
// It carries no data: the waiter looks at its own state before every wait, so a
// wait may be raced with || (a wake-up that arrives as the wait loses the race only
// costs one more look). Awaited by one task at a time.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  // notify() from a handler that runs on the waiter's own strand (its timer, say):
  // the waiter resumes right here, without another trip through the scheduler.
  void notify_here();

  // Completes once notified since the previous wait (at once if that already
  // happened), or when the waiting task is cancelled.
  boost::asio::awaitable<void> wait();

 private:
  void wake_locked(std::unique_lock<std::mutex>& lock, detail::ParkedHandler::Where where);

  std::mutex mutex_;
  bool pending_ = false;
  detail::ParkedHandler waiter_;
};

// True when the calling task has been asked to cancel (e.g. it lost a race).
boost::asio::awaitable<bool> cancelled();

}  // namespace vantrelle::common
