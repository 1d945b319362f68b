#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "events/wait_list.h"

namespace orvalen::core {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

// Sending side of an unbounded multi-producer, single-consumer channel. Copies
// share the channel; it closes when the last copy is gone.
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

  // Never waits. False when the receiver is gone.
  bool send(T item) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(item));
    state_->waiters.notify_all();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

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

  // The next item, or nullopt once the channel is closed and drained. Not for
  // racing with ||: an Asio operation can finish just as it loses the race, and its
  // item would be dropped. Race wait_ready() and then take with try_receive().
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  // Completes once an item is queued or the channel is closed. Takes nothing, so
  // it is safe to cancel (e.g. as the losing side of ||).
  boost::asio::awaitable<void> wait_ready() {
    auto* state = state_.get();
    co_await wait_until(state->mutex, state->waiters,
                        [state] { return !state->queue.empty() || state->senders == 0; });
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // True once every sender is gone and nothing is left to read.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

 private:
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return item;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  ChannelSender<T> sender(state);
  return {std::move(sender), ChannelReceiver<T>(std::move(state))};
}

}  // namespace orvalen::core
