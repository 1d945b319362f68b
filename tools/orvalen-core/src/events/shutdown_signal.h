#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "events/wait_list.h"

namespace orvalen::core {

namespace detail {
struct ShutdownState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  WaitList waiters;
};
}  // namespace detail

// Sending side of the shutdown signal: a watched boolean, initially false.
class ShutdownSender {
 public:
  ShutdownSender();
  void send(bool value) const;

 private:
  friend class ShutdownReceiver;
  std::shared_ptr<detail::ShutdownState> state_;
};

// Receiving side. A change is any send since this receiver last marked the value
// seen; reading it with current() does not count.
class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(const ShutdownSender& sender);

  bool current() const;

  // True when a send happened since this receiver last marked the value seen.
  bool has_changed() const;
  // Marks the current value seen and returns it.
  bool mark_seen();

  // Completes once a change is pending (at once if one already is). Marks nothing,
  // so it is safe to race with ||: an operation can finish just as it loses the
  // race, and a consumed change would be lost. Follow it with mark_seen().
  boost::asio::awaitable<void> wait_changed();

  // wait_changed() then mark_seen(). Not for racing; see wait_changed().
  boost::asio::awaitable<bool> changed();

  // Completes once the value is true. Safe to race.
  boost::asio::awaitable<void> until_true();

  enum class WaitEnd { Elapsed, StoppedByShutdown, ChangedStillFalse };
  // Waits |delay| or until the next change, whichever comes first; a change wins
  // when both are ready.
  boost::asio::awaitable<WaitEnd> wait_or_change(std::chrono::steady_clock::duration delay);

 private:
  std::shared_ptr<detail::ShutdownState> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace orvalen::core
