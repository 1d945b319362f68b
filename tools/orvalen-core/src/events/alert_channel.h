#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "events/consumer_event.h"
#include "events/wait_list.h"

namespace orvalen::core {

namespace detail {
struct AlertChannelState {
  std::mutex mutex;
  std::deque<ConsumerEvent> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

// Sending side of the unbounded alert channel. Copies share the channel; the
// channel closes when the last copy is gone.
class AlertSender {
 public:
  explicit AlertSender(std::shared_ptr<detail::AlertChannelState> state);
  AlertSender(const AlertSender& other);
  AlertSender(AlertSender&& other) noexcept;
  AlertSender& operator=(AlertSender other) noexcept;
  ~AlertSender();

  // Never waits. False when the receiver is gone.
  bool send(ConsumerEvent event) const;

 private:
  void release();
  std::shared_ptr<detail::AlertChannelState> state_;
};

class AlertReceiver {
 public:
  explicit AlertReceiver(std::shared_ptr<detail::AlertChannelState> state);
  AlertReceiver(AlertReceiver&&) noexcept = default;
  AlertReceiver& operator=(AlertReceiver&&) noexcept = default;
  ~AlertReceiver();

  // The next event, or nullopt once the channel is closed and drained. Safe to
  // cancel: an event is never lost by a cancelled receive.
  boost::asio::awaitable<std::optional<ConsumerEvent>> receive();

  // Non-blocking: the next event if one is queued.
  std::optional<ConsumerEvent> try_receive();

 private:
  std::shared_ptr<detail::AlertChannelState> state_;
};

std::pair<AlertSender, AlertReceiver> make_alert_channel();

}  // namespace orvalen::core
