#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/wakeup.h"

namespace vantrelle::common {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::vector<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
};
}  // namespace detail

// Sending side of an unbounded multi-producer, single-consumer channel. Copies
// share the channel; it closes when the last copy is gone. send() never waits and
// wakes the receiver only when the queue was empty, so a burst costs one wake-up.
template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // False when the receiver is gone.
  bool send(T item) const {
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      if (state_->queue.empty()) wake = state_->wakeup;
      state_->queue.push_back(std::move(item));
    }
    if (wake) wake->notify();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->wakeup;
    }
    if (wake) wake->notify();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Receiving side. It takes everything queued in one go and hands it out from a
// local batch, so the senders' lock is taken once per batch, not once per item.
//
// receive() may be raced with || and loses nothing, when the racing task runs on a
// strand or on an io_context that one thread runs (every runtime task that races
// does; the run loop, on the bare io_context, races nothing). Asio runs each operand of a race as a
// task of its own on the racing task's executor; an operand that has suspended reports its result
// at once, one that never suspended reports it a post later, and the first report decides the race
// and cancels the other operands there and then. So receive() suspends once before it takes
// anything, then looks for cancellation and takes its item in one step with no wait between: a
// receive that loses has taken nothing and takes nothing. On an executor that runs a task's
// operands on two threads at once, a race may drop one.
//
// Several channels and a timer can also wake one task through one Wakeup
// (wake_through), the items taken with try_receive(): one wait, no race at all.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  // Routes this channel's wake-ups to |wakeup|, so that one task can wait on
  // several channels (and its own timer) with one wait.
  void wake_through(std::shared_ptr<Wakeup> wakeup) {
    {
      std::lock_guard lock(state_->mutex);
      state_->wakeup = wakeup;
    }
    wakeup->notify();
  }

  // The next item, or nullopt once the channel is closed and drained, or when the
  // calling task is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    std::shared_ptr<Wakeup> wake = wakeup();
    if (ready()) {
      co_await wake->yield();
    } else {
      co_await wake->wait();
    }
    for (;;) {
      // From the look to the return nothing may wait.
      // A named local: g++ 12 miscompiles co_await inside a condition.
      bool stop = co_await cancelled();
      if (stop) co_return std::nullopt;
      if (auto item = try_receive()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await wake->wait();
    }
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_receive() {
    if (next_ == batch_.size() && !refill()) return std::nullopt;
    return std::optional<T>(std::move(batch_[next_++]));
  }

  // True once every sender is gone and nothing is left to read.
  bool closed() const {
    if (next_ < batch_.size()) return false;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  std::shared_ptr<Wakeup> wakeup() const {
    std::lock_guard lock(state_->mutex);
    return state_->wakeup;
  }

  // True when an item or the end of the stream is there to be taken.
  bool ready() const {
    if (next_ < batch_.size()) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty() || state_->senders == 0;
  }

  bool refill() {
    batch_.clear();
    // A burst's backlog is given back rather than kept for the rest of the day.
    if (batch_.capacity() > kKeptCapacity) std::vector<T>().swap(batch_);
    next_ = 0;
    std::lock_guard lock(state_->mutex);
    // The emptied batch goes back as the new queue, so both keep their capacity.
    batch_.swap(state_->queue);
    return !batch_.empty();
  }

  static constexpr std::size_t kKeptCapacity = 1024;

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::vector<T> batch_;
  std::size_t next_ = 0;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  ChannelSender<T> sender(state);
  return {std::move(sender), ChannelReceiver<T>(std::move(state))};
}

}  // namespace vantrelle::common
