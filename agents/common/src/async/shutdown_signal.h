#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "async/wakeup.h"

namespace vantrelle::common {

namespace detail {
struct ShutdownState {
  std::mutex mutex;
  bool value = false;
  std::uint64_t version = 0;
  // One wake-up per live receiver, registered for the receiver's lifetime.
  std::vector<Wakeup*> receivers;
};
}  // namespace detail

// Sending side of the shutdown signal: a watched boolean, initially false. Any
// thread may send.
class ShutdownSender {
 public:
  ShutdownSender();
  void send(bool value) const;

 private:
  friend class ShutdownReceiver;
  std::shared_ptr<detail::ShutdownState> state_;
};

// Receiving side. A change is any send since this receiver last marked the value
// seen; reading it with current() does not count. Every wait may be raced with ||
// and loses no change: wait_changed() and until_true() mark nothing, and changed()
// marks only in the step that ends it, under the same rule as a channel's receive()
// (the racing task runs on a strand or on an io_context that one thread runs). Each
// receiver has a Wakeup of its own; one task waits on a receiver at a time.
class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(const ShutdownSender& sender);
  ShutdownReceiver(const ShutdownReceiver& other);
  ShutdownReceiver(ShutdownReceiver&& other) noexcept;
  ShutdownReceiver& operator=(const ShutdownReceiver&) = delete;
  ShutdownReceiver& operator=(ShutdownReceiver&&) = delete;
  ~ShutdownReceiver();

  bool current() const;

  // True when a send happened since this receiver last marked the value seen.
  bool has_changed() const;
  // Marks the current value seen and returns it.
  bool mark_seen();

  // Completes once a change is pending (at once if one already is). Marks nothing.
  boost::asio::awaitable<void> wait_changed();

  // Waits for a change, marks it seen and returns the new value; cancelled, it marks
  // nothing and returns the current value.
  boost::asio::awaitable<bool> changed();

  // Completes once the value is true.
  boost::asio::awaitable<void> until_true();

  // True while a task waits on this receiver; for tests that must know it waits.
  bool parked() const { return wakeup_->parked(); }

  enum class WaitEnd { Elapsed, StoppedByShutdown, ChangedStillFalse };
  // Waits |delay| or until the next change, whichever comes first; a change wins
  // when both are ready.
  boost::asio::awaitable<WaitEnd> wait_or_change(std::chrono::steady_clock::duration delay);

 private:
  void attach();
  std::shared_ptr<detail::ShutdownState> state_;
  std::unique_ptr<Wakeup> wakeup_;
  std::uint64_t seen_ = 0;
};

}  // namespace vantrelle::common
