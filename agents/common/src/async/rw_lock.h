#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "async/wakeup.h"

namespace vantrelle::common {

// An asynchronous reader-writer lock guarding one value: waiting suspends the
// task, not the thread. Requests are served in arrival order, so a waiting
// writer is not starved by a stream of readers. A wait may be raced with ||, on any
// executor: a waiter that gives up leaves the queue at once, and hands back a grant
// that came as it gave up. Each waiter parks on a Wakeup of its own.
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
    explicit Waiter(bool write) : write(write) {}
    bool write;
    bool granted = false;  // guarded by mutex_
    Wakeup wakeup;
  };

  boost::asio::awaitable<bool> acquire(bool write) {
    Waiter waiter{write};
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() && (write ? grant_write_locked() : grant_read_locked())) co_return true;
      queue_.push_back(&waiter);
    }
    // However the frame ends (cancelled, or destroyed with its context while it
    // waits), the waiter leaves the queue and a grant it did not take goes back.
    struct Leave {
      AsyncRwLock* lock;
      Waiter* waiter;
      bool taken = false;
      ~Leave() {
        if (!taken) lock->leave(*waiter);
      }
    } leave{this, &waiter};
    for (;;) {
      co_await waiter.wakeup.wait();
      const bool stop = co_await cancelled();
      std::lock_guard lock(mutex_);
      if (waiter.granted && !stop) {
        leave.taken = true;
        co_return true;
      }
      if (waiter.granted || stop) co_return false;
    }
  }

  void leave(Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter.granted) {
      if (waiter.write) {
        writer_ = false;
      } else {
        --readers_;
      }
    } else {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &waiter));
    }
    // A writer that leaves may have held up the readers behind it.
    grant_waiting_locked();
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

  // Notified under the lock: a waiter that gives up takes the lock to leave, so it
  // cannot be gone between its grant and its wake-up.
  void grant_waiting_locked() {
    while (!queue_.empty()) {
      Waiter& next = *queue_.front();
      if (!(next.write ? grant_write_locked() : grant_read_locked())) break;
      next.granted = true;
      next.wakeup.notify();
      queue_.pop_front();
      if (writer_) break;
    }
  }

  void unlock_read() {
    release([this] { --readers_; });
  }

  void unlock_write() {
    release([this] { writer_ = false; });
  }

  template <class Release>
  void release(Release&& update) {
    std::lock_guard lock(mutex_);
    update();
    grant_waiting_locked();
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter*> queue_;
  T value_;
};

}  // namespace vantrelle::common
