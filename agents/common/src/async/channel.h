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
// Items are queued in chunks of fixed capacity, so a growing backlog never moves
// what is queued already, and drained chunks are reused rather than reallocated.
inline constexpr std::size_t kChannelChunk = 128;
// Drained chunks kept for reuse; a burst's backlog beyond them is given back.
inline constexpr std::size_t kChannelSpareChunks = 8;

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::vector<std::vector<T>> chunks;  // in order; only the last one is filling
  std::vector<std::vector<T>> spare;   // drained, capacity kept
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
      auto& chunks = state_->chunks;
      if (chunks.empty()) wake = state_->wakeup;
      if (chunks.empty() || chunks.back().size() == detail::kChannelChunk) {
        if (state_->spare.empty()) {
          chunks.emplace_back().reserve(detail::kChannelChunk);
        } else {
          chunks.push_back(std::move(state_->spare.back()));
          state_->spare.pop_back();
        }
      }
      chunks.back().push_back(std::move(item));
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
// receive() is not for racing with ||: Asio finishes the operands of a race off
// the task's strand, so an item taken just as the race is lost would be dropped.
// To wait on a channel among other things, race its wake-up (wake_through) and
// take items with try_receive().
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
    state_->chunks.clear();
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
    for (;;) {
      // A named local: g++ 12 miscompiles co_await inside a condition.
      bool stop = co_await cancelled();
      if (stop) co_return std::nullopt;
      if (auto item = try_receive()) co_return item;
      if (closed()) co_return std::nullopt;
      std::shared_ptr<Wakeup> wake;
      {
        std::lock_guard lock(state_->mutex);
        wake = state_->wakeup;
      }
      co_await wake->wait();
    }
  }

  // The next item if one is queued; never waits.
  std::optional<T> try_receive() {
    for (;;) {
      if (chunk_ < batch_.size()) {
        std::vector<T>& chunk = batch_[chunk_];
        if (next_ < chunk.size()) return std::optional<T>(std::move(chunk[next_++]));
        ++chunk_;
        next_ = 0;
      } else if (!refill()) {
        return std::nullopt;
      }
    }
  }

  // True once every sender is gone and nothing is left to read.
  bool closed() const {
    for (std::size_t c = chunk_; c < batch_.size(); ++c) {
      if ((c == chunk_ ? next_ : 0) < batch_[c].size()) return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->chunks.empty();
  }

 private:
  bool refill() {
    for (auto& chunk : batch_) chunk.clear();
    std::vector<std::vector<T>> surplus;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& chunk : batch_) {
        if (state_->spare.size() < detail::kChannelSpareChunks) {
          state_->spare.push_back(std::move(chunk));
        } else {
          surplus.push_back(std::move(chunk));
        }
      }
      batch_.clear();
      // The emptied list goes back as the new queue, so both keep their capacity.
      batch_.swap(state_->chunks);
    }
    chunk_ = 0;
    next_ = 0;
    return !batch_.empty();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::vector<std::vector<T>> batch_;
  std::size_t chunk_ = 0;  // the chunk of |batch_| being read
  std::size_t next_ = 0;   // the next item in it
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  ChannelSender<T> sender(state);
  return {std::move(sender), ChannelReceiver<T>(std::move(state))};
}

}  // namespace vantrelle::common
