/*
 * Carries events from counted senders to one receiver through a queue guarded by one mutex.
 * Sending appends and wakes the waiters; receiving pops the front or parks until woken, then looks
 * again. The channel is at its end once the sender count is zero and the queue is drained.
 * Dropping the receiver discards what is queued and makes later sends return false.
 */
#include "events/alert_channel.h"

#include <boost/asio/this_coro.hpp>

namespace orvalen::core {

namespace asio = boost::asio;

AlertSender::AlertSender(std::shared_ptr<detail::AlertChannelState> state)
    : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

AlertSender::AlertSender(const AlertSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

AlertSender::AlertSender(AlertSender&& other) noexcept : state_(std::move(other.state_)) {}

// |other| arrives as a counted copy or a moved-in handle, so taking over its state needs no change
// to the count.
AlertSender& AlertSender::operator=(AlertSender other) noexcept {
  release();
  state_ = std::move(other.state_);
  return *this;
}

AlertSender::~AlertSender() { release(); }

void AlertSender::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (--state_->senders == 0) state_->waiters.notify_all();
  state_.reset();
}

bool AlertSender::send(ConsumerEvent event) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(std::move(event));
  state_->waiters.notify_all();
  return true;
}

AlertReceiver::AlertReceiver(std::shared_ptr<detail::AlertChannelState> state)
    : state_(std::move(state)) {}

AlertReceiver::~AlertReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<ConsumerEvent> AlertReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  ConsumerEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

asio::awaitable<std::optional<ConsumerEvent>> AlertReceiver::receive() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WaitList::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        ConsumerEvent event = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return event;
      }
      // Checked after the queue, so events sent before the last sender left still arrive.
      if (state_->senders == 0) co_return std::nullopt;
      // Parked under the same lock as the check, so no send can slip in between unnoticed.
      waiter = state_->waiters.park(ex);
    }
    if (!co_await wait_parked(waiter)) {
      std::lock_guard lock(state_->mutex);
      // Only notify_all() empties the list, so a cancelled waiter has to be taken out here.
      state_->waiters.unpark(waiter);
      co_return std::nullopt;
    }
  }
}

std::pair<AlertSender, AlertReceiver> make_alert_channel() {
  auto state = std::make_shared<detail::AlertChannelState>();
  AlertSender sender(state);
  return {std::move(sender), AlertReceiver(std::move(state))};
}

}  // namespace orvalen::core
