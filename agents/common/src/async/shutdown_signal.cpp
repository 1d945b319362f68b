/*
 * Broadcasts a boolean to many waiting tasks through one mutex-guarded state that sender and
 * receivers share. A send stores the value, raises a version and notifies the Wakeup of each
 * registered receiver; the woken task then rereads the shared state. A receiver compares that
 * version with its own seen_, so one receiver marking a change leaves it pending for the others.
 */
#include "async/shutdown_signal.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrelle::common {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ShutdownSender::ShutdownSender() : state_(std::make_shared<detail::ShutdownState>()) {}

void ShutdownSender::send(bool value) const {
  std::lock_guard lock(state_->mutex);
  state_->value = value;
  ++state_->version;
  // Notified under the lock: a receiver's destructor needs the same lock to unregister, so no
  // pointer here can dangle.
  for (Wakeup* receiver : state_->receivers) receiver->notify();
}

ShutdownReceiver::ShutdownReceiver(const ShutdownSender& sender) : state_(sender.state_) {
  attach();
}

ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& other) : state_(other.state_) {
  attach();
  // Must follow attach(), which marks everything seen; a change still pending for the source stays
  // pending for the copy.
  seen_ = other.seen_;
}

// The Wakeup lives on the heap, so its registered address survives the move.
ShutdownReceiver::ShutdownReceiver(ShutdownReceiver&& other) noexcept
    : state_(std::move(other.state_)), wakeup_(std::move(other.wakeup_)), seen_(other.seen_) {}

ShutdownReceiver::~ShutdownReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  std::erase(state_->receivers, wakeup_.get());
}

void ShutdownReceiver::attach() {
  wakeup_ = std::make_unique<Wakeup>();
  std::lock_guard lock(state_->mutex);
  state_->receivers.push_back(wakeup_.get());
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
  for (;;) {
    if (has_changed()) co_return;
    // A notify kept from an already marked send can end this wait early, hence the loop.
    co_await wakeup_->wait();
    bool stop = co_await cancelled();
    if (stop) co_return;
  }
}

asio::awaitable<bool> ShutdownReceiver::changed() {
  // Suspended once before the mark, as a channel's receive() is before it takes.
  if (has_changed()) {
    co_await wakeup_->yield();
  } else {
    co_await wakeup_->wait();
  }
  for (;;) {
    // From the look to the return nothing may wait.
    bool stop = co_await cancelled();
    if (stop) co_return current();
    if (has_changed()) co_return mark_seen();
    co_await wakeup_->wait();
  }
}

asio::awaitable<void> ShutdownReceiver::until_true() {
  for (;;) {
    if (current()) co_return;
    co_await wakeup_->wait();
    bool stop = co_await cancelled();
    if (stop) co_return;
  }
}

asio::awaitable<ShutdownReceiver::WaitEnd> ShutdownReceiver::wait_or_change(
    std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || wait_changed());
  if (!has_changed()) co_return WaitEnd::Elapsed;
  // With seen_ at 0, send(true) then send(false) gives version 2 and one ChangedStillFalse.
  co_return mark_seen() ? WaitEnd::StoppedByShutdown : WaitEnd::ChangedStillFalse;
}

}  // namespace vantrelle::common
