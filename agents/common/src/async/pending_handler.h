#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <tuple>
#include <utility>

namespace vantrelle::common {

template <class Signature>
class PendingHandler;

// A completion handler parked until another thread completes it. It keeps its
// executor busy meanwhile, and always runs on that executor, never inline on the
// completing thread.
template <class... Args>
class PendingHandler<void(Args...)> {
 public:
  template <class Handler>
  explicit PendingHandler(Handler&& handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(handler)) {}

  PendingHandler(PendingHandler&&) noexcept = default;
  PendingHandler& operator=(PendingHandler&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(handler_); }

  // Where a cancellation of the waiting operation arrives. Assign to this slot,
  // not the original handler's: type erasure installs its own handler there.
  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  void complete(Args... args) {
    boost::asio::any_io_executor ex = work_;
    boost::asio::post(ex, [handler = std::move(handler_), work = std::move(work_),
                           values = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&&... v) { std::move(handler)(std::move(v)...); }, std::move(values));
    });
  }

 private:
  boost::asio::any_io_executor work_;
  boost::asio::any_completion_handler<void(Args...)> handler_;
};

}  // namespace vantrelle::common
