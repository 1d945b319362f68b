#include "events/wait_list.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvalen::core {

namespace asio = boost::asio;

WaitList::Waiter::Waiter(const asio::any_io_executor& ex)
    : timer(ex, asio::steady_timer::time_point::max()) {}

std::shared_ptr<WaitList::Waiter> WaitList::park(const asio::any_io_executor& ex) {
  auto waiter = std::make_shared<Waiter>(ex);
  waiters_.push_back(waiter);
  return waiter;
}

void WaitList::unpark(const std::shared_ptr<Waiter>& waiter) { std::erase(waiters_, waiter); }

void WaitList::notify_all() {
  for (auto& waiter : waiters_) {
    // Runs on the waiter's strand, so it never races the wait itself; moving the
    // expiry into the past also wakes a wait that has not started yet.
    asio::post(waiter->timer.get_executor(),
               [waiter] { waiter->timer.expires_at(asio::steady_timer::time_point::min()); });
  }
  waiters_.clear();
}

asio::awaitable<bool> wait_parked(std::shared_ptr<WaitList::Waiter> waiter) {
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace orvalen::core
