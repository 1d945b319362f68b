#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "async/pending_handler.h"

namespace vantrelle::common {

// An asynchronous reader-writer lock guarding one value: waiting suspends the
// task, not the thread. Requests are served in arrival order, so a waiting
// writer is not starved by a stream of readers. Waits are not cancellable.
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

  boost::asio::awaitable<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }

  boost::asio::awaitable<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }

 private:
  struct Waiter {
    bool write;
    PendingHandler<void()> handler;
  };

  boost::asio::awaitable<void> acquire(bool write) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, write](auto handler) {
          PendingHandler<void()> pending(std::move(handler));
          std::unique_lock lock(mutex_);
          bool granted = queue_.empty() && (write ? grant_write_locked() : grant_read_locked());
          if (!granted) {
            queue_.push_back(Waiter{write, std::move(pending)});
            return;
          }
          lock.unlock();
          pending.complete();
        },
        boost::asio::use_awaitable);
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

  void unlock_read() {
    release([this] { --readers_; });
  }

  void unlock_write() {
    release([this] { writer_ = false; });
  }

  template <class Release>
  void release(Release&& update) {
    std::vector<PendingHandler<void()>> granted;
    {
      std::lock_guard lock(mutex_);
      update();
      while (!queue_.empty()) {
        Waiter& next = queue_.front();
        if (!(next.write ? grant_write_locked() : grant_read_locked())) break;
        granted.push_back(std::move(next.handler));
        queue_.pop_front();
        if (writer_) break;
      }
    }
    for (auto& handler : granted) handler.complete();
  }

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
  T value_;
};

}  // namespace vantrelle::common
