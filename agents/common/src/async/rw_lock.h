#pragma once

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/pending_handler.h"

namespace vantrelle::common {

// An asynchronous reader-writer lock guarding one value: waiting suspends the
// task, not the thread. Requests are served in arrival order, so a waiting
// writer is not starved by a stream of readers. A wait may be raced with || (it is
// cancellable); it completes on the waiting task's executor.
template <class T>
class AsyncRwLock {
 public:
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_read();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_write();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };

  // Nothing when the wait was cancelled: a waiter that loses a || race leaves the
  // queue at once, and the lock is not taken.
  boost::asio::awaitable<std::optional<ReadGuard>> read() {
    // Not inside the condition: g++ 12 loses |this| for a co_await written there.
    const bool granted = co_await acquire(false);
    if (!granted) co_return std::nullopt;
    co_return ReadGuard(this);
  }

  boost::asio::awaitable<std::optional<WriteGuard>> write() {
    const bool granted = co_await acquire(true);
    if (!granted) co_return std::nullopt;
    co_return WriteGuard(this);
  }

 private:
  struct Waiter {
    std::uint64_t id;
    bool write;
    PendingHandler<void(bool)> handler;
  };
  using Granted = std::vector<PendingHandler<void(bool)>>;

  boost::asio::awaitable<bool> acquire(bool write) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        [this, write](auto handler) {
          PendingHandler<void(bool)> pending(std::move(handler));
          std::unique_lock lock(mutex_);
          bool granted = queue_.empty() && (write ? grant_write_locked() : grant_read_locked());
          if (granted) {
            lock.unlock();
            pending.complete(true);
            return;
          }
          const std::uint64_t id = next_id_++;
          auto slot = pending.cancellation_slot();
          if (slot.is_connected()) {
            slot.assign([this, id](boost::asio::cancellation_type) { cancel(id); });
          }
          queue_.push_back(Waiter{id, write, std::move(pending)});
        },
        boost::asio::use_awaitable);
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [id](const Waiter& waiter) { return waiter.id == id; });
    if (it == queue_.end()) return;  // granted already
    PendingHandler<void(bool)> handler = std::move(it->handler);
    queue_.erase(it);
    // A writer that leaves may have held up the readers behind it.
    Granted granted = grant_waiting_locked();
    lock.unlock();
    handler.complete(false);
    for (auto& next : granted) next.complete(true);
  }

  bool grant_read_locked() {
    if (writer_) return false;
    ++readers_;
    return true;
  }

  bool grant_write_locked() {
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
  }

  Granted grant_waiting_locked() {
    Granted granted;
    while (!queue_.empty()) {
      Waiter& next = queue_.front();
      if (!(next.write ? grant_write_locked() : grant_read_locked())) break;
      granted.push_back(std::move(next.handler));
      queue_.pop_front();
      if (writer_) break;
    }
    return granted;
  }

  void unlock_read() {
    release([this] { --readers_; });
  }

  void unlock_write() {
    release([this] { writer_ = false; });
  }

  template <class Release>
  void release(Release&& update) {
    Granted granted;
    {
      std::lock_guard lock(mutex_);
      update();
      granted = grant_waiting_locked();
    }
    for (auto& handler : granted) handler.complete(true);
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
  std::uint64_t next_id_ = 0;
  T value_;
};

}  // namespace vantrelle::common
