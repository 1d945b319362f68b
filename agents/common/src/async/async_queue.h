#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/pending_handler.h"

namespace vantrelle::common {

// An unbounded queue filled from any thread and drained by one task. pop() is
// safe to cancel (as the losing side of ||): an item is never taken by a
// cancelled pop. The popping task must run on a strand.
template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  static std::shared_ptr<AsyncQueue> create() {
    return std::shared_ptr<AsyncQueue>(new AsyncQueue);
  }

  void push(T item) {
    std::optional<PendingHandler<void(bool)>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.push_back(std::move(item));
      waiter.swap(waiter_);
    }
    if (waiter) waiter->complete(true);
  }

  // Ends the stream once what is queued has been taken.
  void close() {
    std::optional<PendingHandler<void(bool)>> waiter;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiter.swap(waiter_);
    }
    if (waiter) waiter->complete(true);
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // The next item; nullopt once closed and drained, or when cancelled.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      auto state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      {
        std::lock_guard lock(mutex_);
        if (auto item = pop_locked()) co_return item;
        if (closed_) co_return std::nullopt;
      }
      co_await wait();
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

  void cancel_wait() {
    std::optional<PendingHandler<void(bool)>> waiter;
    {
      std::lock_guard lock(mutex_);
      waiter.swap(waiter_);
    }
    if (waiter) waiter->complete(false);
  }

  boost::asio::awaitable<bool> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [self = this->shared_from_this()](auto handler) {
          std::unique_lock lock(self->mutex_);
          if (!self->items_.empty() || self->closed_) {
            lock.unlock();
            PendingHandler<void(bool)>(std::move(handler)).complete(true);
            return;
          }
          self->waiter_.emplace(std::move(handler));
          auto slot = self->waiter_->cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<AsyncQueue>(self)](boost::asio::cancellation_type) {
              if (auto queue = weak.lock()) queue->cancel_wait();
            });
          }
        },
        boost::asio::use_awaitable);
  }

  std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::optional<PendingHandler<void(bool)>> waiter_;
};

}  // namespace vantrelle::common
