#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/wakeup.h"

namespace vantrelle::common {

// An unbounded queue filled from any thread and drained by one task. pop() is
// safe to cancel (as the losing side of ||): an item is never taken by a
// cancelled pop. The popping task must run on a strand. A push from a runtime
// thread runs the popping task next on that thread (see Wakeup).
template <class T>
class AsyncQueue {
 public:
  static std::shared_ptr<AsyncQueue> create() {
    return std::shared_ptr<AsyncQueue>(new AsyncQueue);
  }

  // Wakes the popping task only when the queue was empty.
  void push(T item) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      wake = items_.empty();
      items_.push_back(std::move(item));
    }
    if (wake) wakeup_.notify();
  }

  // Ends the stream once what is queued has been taken.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wakeup_.notify();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // The next item; nullopt once closed and drained, or when cancelled.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      // A named local: g++ 12 miscompiles co_await inside a condition.
      bool stop = co_await cancelled();
      if (stop) co_return std::nullopt;
      {
        std::lock_guard lock(mutex_);
        if (auto item = pop_locked()) co_return item;
        if (closed_) co_return std::nullopt;
      }
      co_await wakeup_.wait();
    }
  }

 private:
  AsyncQueue() = default;

  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  Wakeup wakeup_;
};

}  // namespace vantrelle::common
