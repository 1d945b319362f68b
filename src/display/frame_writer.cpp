#include "display/frame_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace orvalen::display {

namespace asio = boost::asio;

FrameWriter::FrameWriter(const asio::any_io_executor& executor, UniqueFd terminal)
    : descriptor_(executor) {
  boost::system::error_code ec;
  // On failure the descriptor stays closed and every frame is dropped.
  descriptor_.assign(terminal.get(), ec);
  if (!ec) terminal.release();
  // Text printed through stdio before the display took over must come out first.
  std::fflush(stdout);
}

FrameWriter::~FrameWriter() = default;

bool FrameWriter::write(std::string_view bytes) {
  building_.append(bytes);
  return true;
}

void FrameWriter::flush() {
  if (busy()) {
    if (frame_waiting_) ++frames_replaced_;
    waiting_.swap(building_);
    building_.clear();
    frame_waiting_ = true;
    return;
  }
  writing_.swap(building_);
  building_.clear();
  offset_ = 0;
  write_out();
}

void FrameWriter::bell() {
  if (busy()) {
    bells_waiting_ = std::min(bells_waiting_ + 1, kMaxWaitingBells);
    return;
  }
  writing_.assign("\a");
  offset_ = 0;
  write_out();
}

bool FrameWriter::busy() const {
  return offset_ < writing_.size() || frame_waiting_ || bells_waiting_ > 0;
}

void FrameWriter::wake_through(std::shared_ptr<vantrelle::common::Wakeup> wakeup) {
  wakeup_ = std::move(wakeup);
}

void FrameWriter::resume() {
  if (!busy() || watch_->armed.load(std::memory_order_acquire)) return;
  write_out();
}

void FrameWriter::start_next() {
  writing_.clear();
  offset_ = 0;
  writing_.append(bells_waiting_, '\a');
  bells_waiting_ = 0;
  if (frame_waiting_) {
    writing_.append(waiting_);
    waiting_.clear();
    frame_waiting_ = false;
  }
}

void FrameWriter::write_out() {
  for (;;) {
    if (offset_ == writing_.size()) {
      if (!busy()) {
        writing_.clear();
        offset_ = 0;
        return;
      }
      start_next();
    }
    ssize_t n =
        ::write(descriptor_.native_handle(), writing_.data() + offset_, writing_.size() - offset_);
    if (n > 0) {
      offset_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm();
      return;
    } else {
      // The terminal is gone or broken: what waits is lost; the next frame tries again.
      drop();
      return;
    }
  }
}

void FrameWriter::arm() {
  if (!wakeup_ || watch_->armed.exchange(true, std::memory_order_acq_rel)) return;
  // Runs on a runtime thread, maybe while the owner runs on another: it touches only
  // the flag and the wake-up, both made for that.
  descriptor_.async_wait(asio::posix::descriptor_base::wait_write,
                         [watch = watch_, wakeup = wakeup_](boost::system::error_code ec) {
                           watch->armed.store(false, std::memory_order_release);
                           if (!ec) wakeup->notify_here();
                         });
}

void FrameWriter::drop() {
  writing_.clear();
  offset_ = 0;
  waiting_.clear();
  frame_waiting_ = false;
  bells_waiting_ = 0;
}

asio::awaitable<void> FrameWriter::finish(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(descriptor_.get_executor(), deadline);
  bool stuck = false;
  for (;;) {
    write_out();
    if (!busy()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      stuck = true;
      break;
    }
    auto waited =
        co_await (descriptor_.async_wait(asio::posix::descriptor_base::wait_write, kTuple) ||
                  timer.async_wait(kTuple));
    if (waited.index() == 1) {
      write_out();
      stuck = busy();
      break;
    }
    auto [ec] = std::get<0>(waited);
    if (ec) {
      stuck = true;
      break;
    }
  }
  if (stuck) {
    // What the terminal holds but its reader never took goes too; in the room that
    // makes, the bytes in flight are written again whole, then what waits, once, and
    // whatever still does not fit is let go.
    ::tcflush(descriptor_.native_handle(), TCOFLUSH);
    offset_ = 0;
    write_out();
    drop();
  }
}

Result<UniqueFd, std::string> open_output_terminal(int fd) {
  if (!::isatty(fd)) return fail(std::string("not a terminal"));
  struct stat shared {};
  if (::fstat(fd, &shared) != 0) return fail(std::system_category().message(errno));
  constexpr int kFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  auto same_terminal = [&](int own) {
    struct stat opened {};
    return ::fstat(own, &opened) == 0 && opened.st_rdev == shared.st_rdev;
  };
  char name[256];
  std::string candidates[2] = {fmt::format("/proc/self/fd/{}", fd), {}};
  if (::ttyname_r(fd, name, sizeof name) == 0) candidates[1] = name;
  int error = ENOTTY;
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    UniqueFd own(::open(path.c_str(), kFlags));
    if (!own.valid()) {
      error = errno;
      continue;
    }
    if (same_terminal(own.get())) return own;
  }
  return fail(fmt::format("Cannot open the terminal for writing: {}",
                          std::system_category().message(error)));
}

}  // namespace orvalen::display
