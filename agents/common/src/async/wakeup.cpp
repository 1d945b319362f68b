#include "async/wakeup.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

namespace vantrelle::common {

namespace asio = boost::asio;

namespace {
// Guards every WakeupService's list and each Wakeup's |service_|; taken before a
// Wakeup's own lock, and only when a Wakeup meets a new executor or goes away.
std::mutex services_mutex;
}  // namespace

namespace detail {

// One per execution context that a Wakeup has parked a task of. Asio destroys an
// operation still pending when its context shuts down; this does the same for the
// tasks parked on the context's Wakeups, which the context itself cannot see.
class WakeupService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WakeupService(asio::execution_context& context) : service(context) {}

  void shutdown() override {
    std::vector<Wakeup::Handler> parked;
    {
      std::lock_guard services(services_mutex);
      for (Wakeup* wakeup : bound) {
        std::lock_guard lock(wakeup->mutex_);
        if (wakeup->handler_) {
          wakeup->slot_.clear();
          parked.push_back(std::move(*wakeup->handler_));
          wakeup->handler_.reset();
        }
        wakeup->executor_ = nullptr;
        wakeup->queued_ = nullptr;
        wakeup->service_ = nullptr;
      }
      bound.clear();
    }
    // Outside every lock: a task's frame may own Wakeups of its own.
    parked.clear();
  }

  // The Wakeups whose executor belongs to this context.
  std::vector<Wakeup*> bound;
};

asio::execution_context::id WakeupService::id;

}  // namespace detail

Wakeup::~Wakeup() {
  std::optional<Handler> parked;
  {
    std::lock_guard services(services_mutex);
    std::lock_guard lock(mutex_);
    unbind_locked();
    if (handler_) {
      slot_.clear();
      parked.emplace(std::move(*handler_));
      handler_.reset();
    }
  }
}

void Wakeup::unbind_locked() {
  if (service_ == nullptr) return;
  std::erase(service_->bound, this);
  service_ = nullptr;
}

void Wakeup::bind(const asio::any_io_executor& executor) {
  auto& service =
      asio::use_service<detail::WakeupService>(asio::query(executor, asio::execution::context));
  auto queued = asio::prefer(asio::require(executor, asio::execution::blocking.never),
                             asio::execution::relationship.continuation);
  std::lock_guard services(services_mutex);
  std::lock_guard lock(mutex_);
  if (service_ != &service) {
    unbind_locked();
    service.bound.push_back(this);
    service_ = &service;
  }
  executor_ = executor;
  queued_ = std::move(queued);
}

void Wakeup::park(Handler handler, bool at_once) {
  auto executor = asio::get_associated_executor(handler);
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = executor_ == executor;
  }
  if (!known) bind(executor);
  std::unique_lock lock(mutex_);
  handler_.emplace(std::move(handler));
  if (at_once || pending_) {
    if (!at_once) pending_ = false;
    wake(lock, Resume::Queued);
    return;
  }
  slot_ = asio::get_associated_cancellation_slot(*handler_);
  if (slot_.is_connected()) {
    slot_.assign([this](asio::cancellation_type) {
      std::unique_lock lock(mutex_);
      if (handler_) wake(lock, Resume::Queued);
    });
  }
}

void Wakeup::wake(std::unique_lock<std::mutex>& lock, Resume resume) {
  Handler handler = std::move(*handler_);
  handler_.reset();
  asio::any_io_executor executor = resume == Resume::Here ? executor_ : queued_;
  // Unlocked first: resumed here, the waiter runs inside execute() and may park again.
  lock.unlock();
  executor.execute(std::move(handler));
}

// Queued as a continuation: the notifier goes on with its handler and the waiter runs
// after it on the same thread, so a hand-off between two tasks wakes no other thread,
// which costs more than the alert it hands over.
void Wakeup::notify() {
  std::unique_lock lock(mutex_);
  if (!handler_) {
    pending_ = true;
    return;
  }
  wake(lock, Resume::Queued);
}

void Wakeup::notify_here() {
  std::unique_lock lock(mutex_);
  if (!handler_) {
    pending_ = true;
    return;
  }
  wake(lock, Resume::Here);
}

bool Wakeup::parked() const {
  std::lock_guard lock(mutex_);
  return handler_.has_value();
}

asio::awaitable<void> Wakeup::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](Handler handler) { park(std::move(handler), false); }, asio::use_awaitable);
}

asio::awaitable<void> Wakeup::yield() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](Handler handler) { park(std::move(handler), true); }, asio::use_awaitable);
}

void WaitList::notify_all() {
  for (Wakeup* wakeup : waiting_) wakeup->notify();
}

asio::awaitable<bool> WaitList::wait() {
  Wakeup mine;
  waiting_.push_back(&mine);
  // However the frame ends: resumed, or destroyed with its context.
  struct Leave {
    std::vector<Wakeup*>& waiting;
    Wakeup* wakeup;
    ~Leave() { std::erase(waiting, wakeup); }
  } leave{waiting_, &mine};
  co_await mine.wait();
  const bool stop = co_await cancelled();
  co_return !stop;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace vantrelle::common
