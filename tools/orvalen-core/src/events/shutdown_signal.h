#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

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

// Receiving side. A change is any send since this receiver last looked with
// changed(); reading the value with current() does not count as looking.
class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(const ShutdownSender& sender);

  bool current() const;

  // Completes at the next change (at once if one happened since the last look)
  // and returns the value then held.
  boost::asio::awaitable<bool> changed();

  // Completes once the value is true.
  boost::asio::awaitable<void> until_true();

  enum class WaitEnd { Elapsed, StoppedByShutdown, ChangedStillFalse };
  // Waits |delay| or until the next change, whichever comes first.
  boost::asio::awaitable<WaitEnd> wait_or_change(std::chrono::steady_clock::duration delay);

 private:
  std::shared_ptr<detail::ShutdownState> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace orvalen::core
