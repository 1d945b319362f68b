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
  seen_ = state_->version;
}

bool ShutdownReceiver::current() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

asio::awaitable<bool> ShutdownReceiver::changed() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WaitList::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_) {
        seen_ = state_->version;
        co_return state_->value;
      }
      waiter = state_->waiters.park(ex);
    }
    bool woken = co_await wait_parked(waiter);
    if (!woken) {
      std::lock_guard lock(state_->mutex);
      state_->waiters.unpark(waiter);
      co_return state_->value;
    }
  }
}

asio::awaitable<void> ShutdownReceiver::until_true() {
  if (current()) co_return;
  while (!co_await changed()) {
  }
}

asio::awaitable<ShutdownReceiver::WaitEnd> ShutdownReceiver::wait_or_change(
    std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || changed());
  if (outcome.index() == 0) co_return WaitEnd::Elapsed;
  co_return std::get<1>(outcome) ? WaitEnd::StoppedByShutdown : WaitEnd::ChangedStillFalse;
}

}  // namespace orvalen::core
