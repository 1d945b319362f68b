#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "display/key_decoder.h"
#include "display/key_event.h"
#include "types/result.h"

namespace orvalen::display {

// Key events read asynchronously from a terminal in raw mode, without blocking a
// runtime thread.
class KeyStream {
 public:
  // How long an Esc waits for the rest of a sequence before it counts as the Esc key.
  // A terminal writes a key's sequence at once, but a network link may hand it over in
  // two reads; 100 ms (vim's wait) covers such a gap and still feels immediate, where
  // tmux's 500 ms would make Esc, a quit key, feel slow.
  static constexpr std::chrono::milliseconds kEscDelay{100};

  // Reads the terminal behind |terminal_fd| (which stays the caller's) through a
  // descriptor of its own. Use one KeyStream from one strand.
  static Result<KeyStream, std::string> open(const boost::asio::any_io_executor& executor,
                                             int terminal_fd,
                                             std::chrono::milliseconds esc_delay = kEscDelay);

  // The next key event, of any kind. A read error or the end of input is reported once;
  // after that next() waits until it is cancelled. Safe to cancel (e.g. as the loser of
  // `||`): keys already read stay queued for the next call.
  boost::asio::awaitable<Result<KeyEvent, std::string>> next();

 private:
  KeyStream(boost::asio::posix::stream_descriptor descriptor, std::chrono::milliseconds esc_delay);

  boost::asio::posix::stream_descriptor descriptor_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds esc_delay_;
  KeyDecoder decoder_;
  std::deque<KeyEvent> ready_;
  std::vector<KeyEvent> decoded_;
  std::array<char, 256> buffer_{};
  bool ended_ = false;
};

}  // namespace orvalen::display
