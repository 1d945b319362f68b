#include "async/wakeup.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task_strand.h"

namespace vantrelle::common {

namespace asio = boost::asio;

namespace detail {

namespace {

template <class Context>
void finish_work(void* context) {
  static_cast<Context*>(context)->get_executor().on_work_finished();
}

// The context behind |executor| when it is one of the runtime's own kinds.
template <class Inner>
auto* context_of_kind(const asio::any_io_executor& executor) {
  using Context = std::remove_reference_t<decltype(std::declval<const Inner&>().context())>;
  if (const auto* plain = executor.target<Inner>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<Inner>>()) {
    return &strand->get_inner_executor().context();
  }
  return static_cast<Context*>(nullptr);
}

// Plain executors and strands, also those whose hand-offs are continuations.
template <class Context>
Context* context_of(const asio::any_io_executor& executor) {
  using Plain = typename Context::executor_type;
  if (auto* context = context_of_kind<Plain>(executor)) return context;
  return context_of_kind<ContinuingExecutor<Plain>>(executor);
}

}  // namespace

void ParkedWork::start(const asio::any_io_executor& executor) {
  if (auto* io = context_of<asio::io_context>(executor)) {
    io->get_executor().on_work_started();
    context_ = io;
    finish_ = &finish_work<asio::io_context>;
  } else if (auto* pool = context_of<asio::thread_pool>(executor)) {
    pool->get_executor().on_work_started();
    context_ = pool;
    finish_ = &finish_work<asio::thread_pool>;
  } else {
    fallback_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  }
}

void ParkedWork::finish() {
  if (finish_ != nullptr) std::exchange(finish_, nullptr)(std::exchange(context_, nullptr));
  fallback_ = nullptr;
}

ParkedCall::ParkedCall(unsigned char* from, void (*relocate)(unsigned char*, unsigned char*),
                       void (*call)(unsigned char*), void (*destroy)(unsigned char*))
    : relocate_(relocate), call_(call), destroy_(destroy) {
  relocate_(from, storage_);
}

ParkedCall::ParkedCall(ParkedCall&& other) noexcept
    : relocate_(std::exchange(other.relocate_, nullptr)),
      call_(std::exchange(other.call_, nullptr)),
      destroy_(std::exchange(other.destroy_, nullptr)) {
  if (relocate_ != nullptr) relocate_(other.storage_, storage_);
}

ParkedCall::~ParkedCall() {
  if (destroy_ != nullptr) destroy_(storage_);
}

void ParkedCall::operator()() {
  destroy_ = nullptr;
  std::exchange(call_, nullptr)(storage_);
}

ParkedHandler::Taken ParkedHandler::take(Where where) {
  work_.finish();
  const auto& executor = where == Where::Here     ? executor_
                         : where == Where::Queued ? never_blocking_
                                                  : continuation_;
  return Taken{ParkedCall(storage_, std::exchange(relocate_, nullptr),
                          std::exchange(call_, nullptr), std::exchange(destroy_, nullptr)),
               executor};
}

void ParkedHandler::reset() {
  if (destroy_ != nullptr) {
    std::exchange(destroy_, nullptr)(storage_);
    call_ = nullptr;
    relocate_ = nullptr;
    work_.finish();
  }
}

}  // namespace detail

using Where = detail::ParkedHandler::Where;

// The notifier goes on with its handler and the waiter runs after it on the same
// thread: a hand-off between two tasks costs no wake-up of another thread, which
// costs more than the alert it hands over.
void Wakeup::notify() {
  std::unique_lock lock(mutex_);
  if (!waiter_.parked()) {
    pending_ = true;
    return;
  }
  wake_locked(lock, Where::Continuation);
}

void Wakeup::notify_here() {
  std::unique_lock lock(mutex_);
  if (!waiter_.parked()) {
    pending_ = true;
    return;
  }
  wake_locked(lock, Where::Here);
}

void Wakeup::wake_locked(std::unique_lock<std::mutex>& lock, Where where) {
  auto taken = waiter_.take(where);
  // Unlocked first: run Here, the waiter runs inside run() and may park again.
  lock.unlock();
  std::move(taken).run();
}

asio::awaitable<void> Wakeup::wait() {
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return;
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        waiter_.park(std::move(handler));
        if (pending_) {
          pending_ = false;
          wake_locked(lock, Where::Queued);
          return;
        }
        auto slot = waiter_.cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([this](asio::cancellation_type) {
            std::unique_lock lock(mutex_);
            if (waiter_.parked()) wake_locked(lock, Where::Queued);
          });
        }
      },
      asio::use_awaitable);
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace vantrelle::common
