/*
 * Publishes a boolean together with a version number, so a receiver can ask for the value or for
 * whether anything was sent since it last looked. Each send bumps the version and wakes the
 * waiters, even when the value stays the same. Each receiver keeps its own seen_, so marking a
 * change as seen affects no separately held receiver.
 */
#include "events/shutdown_signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvalen::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::ShutdownState>()) {}

void ShutdownSender::send(bool value) const {
  std::lock_guard lock(state_->mutex);
  state_->value = value;
  ++state_->version;
  state_->waiters.notify_all();
}

ShutdownReceiver::ShutdownReceiver(const ShutdownSender& sender) : state_(sender.state_) {
  std::lock_guard lock(state_->mutex);
  // Values sent earlier count as seen: made after send(true), a receiver reports no change, yet
  // until_true() completes at once.
  seen_ = state_->version;
}

bool ShutdownReceiver::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool ShutdownReceiver::has_changed() const {
  std::lock_guard lock(state_->mutex);
  return state_->version != seen_;
}

bool ShutdownReceiver::mark_seen() {
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version;
  return state_->value;
}

asio::awaitable<void> ShutdownReceiver::wait_changed() {
  co_await wait_until(state_->mutex, state_->waiters, [this] { return state_->version != seen_; });
}

asio::awaitable<bool> ShutdownReceiver::changed() {
  co_await wait_changed();
  co_return mark_seen();
}

asio::awaitable<void> ShutdownReceiver::until_true() {
  co_await wait_until(state_->mutex, state_->waiters, [this] { return state_->value; });
}

asio::awaitable<ShutdownReceiver::WaitEnd> ShutdownReceiver::wait_or_change(
    std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wait_changed());
  // Judged by the version, not by which wait won, so a change that lands together with the timer
  // is still reported.
  if (!has_changed()) co_return WaitEnd::Elapsed;
  co_return mark_seen() ? WaitEnd::StoppedByShutdown : WaitEnd::ChangedStillFalse;
}

}  // namespace orvalen::core
