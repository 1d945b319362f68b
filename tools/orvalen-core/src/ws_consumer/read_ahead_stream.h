#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/allocator.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace orvalen::core {

// A stream that reads its next layer in large pieces and hands them out to reads of
// any size. Beast's WebSocket stream reads at most 1536 bytes at a time, so a burst
// of messages cost a system call (and a wait for readiness) per message or so; with
// this below it, one read takes in dozens of messages. Writes go straight through.
template <class Next>
class ReadAheadStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t kCapacity = 64 * 1024;

  template <class... Args>
  explicit ReadAheadStream(Args&&... args)
      : next_(std::forward<Args>(args)...), buffer_(new unsigned char[kCapacity]) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Bytes read from the next layer and not yet handed out.
  std::size_t buffered() const noexcept { return end_ - begin_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) { start_read(std::move(handler), into); },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Handler, class MutableBuffers>
  void start_read(Handler handler, const MutableBuffers& into) {
    namespace asio = boost::asio;
    auto executor = asio::get_associated_executor(handler, get_executor());
    if (buffered() > 0 || asio::buffer_size(into) == 0) {
      const std::size_t n = take(into);
      auto allocator = asio::get_associated_allocator(handler);
      // Completed as a continuation of the caller: no read was made, so nothing
      // else needs to run first, and no other thread needs waking for it.
      asio::prefer(asio::require(executor, asio::execution::blocking.never),
                   asio::execution::relationship.continuation,
                   asio::execution::allocator(allocator))
          .execute([handler = std::move(handler), n]() mutable {
            std::move(handler)(boost::system::error_code{}, n);
          });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    next_.async_read_some(
        asio::buffer(buffer_.get(), kCapacity),
        asio::bind_cancellation_slot(
            slot,
            asio::bind_executor(executor, [this, into, handler = std::move(handler)](
                                              boost::system::error_code ec, std::size_t n) mutable {
              begin_ = 0;
              end_ = n;
              if (n == 0) {
                std::move(handler)(ec, std::size_t{0});
                return;
              }
              const std::size_t taken = take(into);
              std::move(handler)(boost::system::error_code{}, taken);
            })));
  }

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& into) {
    const std::size_t n =
        boost::asio::buffer_copy(into, boost::asio::buffer(buffer_.get() + begin_, buffered()));
    begin_ += n;
    return n;
  }

  Next next_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The WebSocket stream tears down the layer below the read-ahead (TCP or TLS).
template <class Next>
void teardown(boost::beast::role_type role, ReadAheadStream<Next>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, ReadAheadStream<Next>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace orvalen::core
