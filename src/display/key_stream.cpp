/*
 * Reads a terminal without blocking and hands out its keys, one per call of next. open gets a
 * descriptor, has Asio watch it and wraps it in a KeyStream. next serves the ready_ queue first;
 * when that is empty it waits for input, reads, and passes the bytes through the decoder into the
 * queue. While the decoder holds an unfinished sequence, the wait is limited to esc_delay_, after
 * which the held bytes are taken as they stand.
 */
#include "display/key_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <variant>

namespace orvalen::display {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A descriptor of its own for the terminal behind |fd|: opened anew when possible, so
// that making it non-blocking leaves alone every descriptor sharing |fd|'s open file
// (standard output among them when |fd| is standard input).
int own_descriptor(int fd) {
  constexpr int kFlags = O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  int own = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), kFlags);
  if (own >= 0) return own;
  char name[256];
  if (::ttyname_r(fd, name, sizeof name) == 0) {
    own = ::open(name, kFlags);
    if (own >= 0) return own;
  }
  // Last resort: a duplicate shares the open file, so setting O_NONBLOCK on it also changes |fd|
  // and whatever else shares it.
  own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return -1;
  int flags = ::fcntl(own, F_GETFL);
  if (flags < 0 || ::fcntl(own, F_SETFL, flags | O_NONBLOCK) < 0) {
    // close may overwrite errno, which KeyStream::open puts in its message.
    int error = errno;
    ::close(own);
    errno = error;
    return -1;
  }
  return own;
}

}  // namespace

Result<KeyStream, std::string> KeyStream::open(const asio::any_io_executor& executor,
                                               int terminal_fd,
                                               std::chrono::milliseconds esc_delay) {
  int fd = own_descriptor(terminal_fd);
  if (fd < 0) {
    return fail(fmt::format("Cannot open the terminal for reading: {}",
                            std::system_category().message(errno)));
  }
  error_code ec;
  asio::posix::stream_descriptor descriptor(executor);
  descriptor.assign(fd, ec);
  // A failed assign does not take ownership, so |fd| must be closed here or it would leak.
  if (ec) {
    ::close(fd);
    return fail(fmt::format("Cannot watch the terminal: {}", ec.message()));
  }
  return KeyStream(std::move(descriptor), esc_delay);
}

KeyStream::KeyStream(asio::posix::stream_descriptor descriptor, std::chrono::milliseconds esc_delay)
    : descriptor_(std::move(descriptor)),
      timer_(descriptor_.get_executor()),
      esc_delay_(esc_delay) {}

asio::awaitable<Result<KeyEvent, std::string>> KeyStream::next() {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  const error_code aborted = asio::error::operation_aborted;

  for (;;) {
    // A cancelled caller must not take a key it will never see.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(aborted.message());
    if (!ready_.empty()) {
      KeyEvent event = ready_.front();
      ready_.pop_front();
      co_return event;
    }
    // The failure has been reported once already. Later calls wait without end until cancelled, so
    // a loop around next does not spin.
    if (ended_) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(kTuple);
      co_return fail(aborted.message());
    }

    error_code ec;
    if (decoder_.pending()) {
      timer_.expires_after(esc_delay_);
      auto first =
          co_await (descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                    timer_.async_wait(kTuple));
      // Index 1 is the timer: a lone Esc had no follow-up in time and becomes the Esc key. A
      // cancelled timer carries an error instead, and the held bytes stay in the decoder.
      if (first.index() == 1) {
        if (!std::get<0>(std::get<1>(first))) {
          decoded_.clear();
          decoder_.expire(decoded_);
          ready_.insert(ready_.end(), decoded_.begin(), decoded_.end());
        }
        continue;
      }
      ec = std::get<0>(std::get<0>(first));
    } else {
      auto [wait_ec] =
          co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
      ec = wait_ec;
    }
    // Cancellation does not end the stream: ended_ stays false, and a later call goes on with the
    // bytes still held.
    if (ec == aborted) co_return fail(ec.message());
    if (ec) {
      ended_ = true;
      co_return fail(ec.message());
    }

    // Readable: take what is there without blocking.
    for (;;) {
      ssize_t n = ::read(descriptor_.native_handle(), buffer_.data(), buffer_.size());
      if (n > 0) {
        decoded_.clear();
        decoder_.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n)), decoded_);
        ready_.insert(ready_.end(), decoded_.begin(), decoded_.end());
        // One successful read is enough: bytes left over make the next wait return at once, and if
        // no key was completed the outer loop waits again.
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended_ = true;
      co_return fail(n == 0 ? std::string("end of input")
                            : error_code(errno, boost::system::system_category()).message());
    }
  }
}

}  // namespace orvalen::display
