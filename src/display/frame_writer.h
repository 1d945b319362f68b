#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "async/wakeup.h"
#include "display/output.h"
#include "display/terminal.h"
#include "types/result.h"

namespace orvalen::display {

// Frames to a terminal that may be slow or may take nothing at all, without ever
// blocking: a frame goes out at once when the terminal takes it; otherwise the rest
// of it is written as the terminal takes more, and frames drawn meanwhile replace one
// another, so only the newest waits. A frame once begun is finished whole. Bells are
// never replaced: they go out before the next frame.
//
// Not thread-safe: one task (the run loop) draws, resumes and finishes it. The only
// thing that runs elsewhere is the wait for the terminal to take more, and all it
// does is wake that task through the Wakeup it was given.
class FrameWriter final : public Output {
 public:
  // Bells held back at most while a frame waits; the terminal rings them back to back.
  static constexpr std::size_t kMaxWaitingBells = 64;

  // Writes to |terminal|, a non-blocking descriptor of its own (never one the shell
  // shares), watched on |executor|.
  FrameWriter(const boost::asio::any_io_executor& executor, UniqueFd terminal);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  ~FrameWriter() override;

  // Appends to the frame being drawn.
  bool write(std::string_view bytes) override;
  // The frame is complete: written now, or after the frame being written.
  void flush() override;
  void bell() override;

  // Notifies |wakeup| when the terminal takes more after it took no more; the task
  // waiting on it then calls resume().
  void wake_through(std::shared_ptr<vantrelle::common::Wakeup> wakeup);
  // Writes on if the terminal has taken more since it last took no more; otherwise
  // does nothing. Cheap enough to call on every pass of a loop.
  void resume();
  // True while a frame or a bell waits for the terminal.
  bool busy() const;

  // For the way out: writes what waits until the terminal takes it or |deadline|
  // passes. Then what the terminal holds untaken is flushed from it, what was in flight
  // and what waits are written once more, whole, as far as they now fit, and the rest
  // is dropped.
  boost::asio::awaitable<void> finish(std::chrono::steady_clock::time_point deadline);

  // Frames never written because a newer one replaced them while they waited.
  std::size_t frames_replaced() const { return frames_replaced_; }

 private:
  struct Watch {
    std::atomic<bool> armed{false};
  };

  // Writes until the terminal takes no more or nothing is left; a failure drops it all.
  void write_out();
  void start_next();
  void arm();
  void drop();

  boost::asio::posix::stream_descriptor descriptor_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  std::shared_ptr<vantrelle::common::Wakeup> wakeup_;
  std::string building_;  // the frame being drawn
  std::string writing_;   // the frame being written, from offset_ on
  std::size_t offset_ = 0;
  std::string waiting_;  // the newest complete frame, once one waits
  bool frame_waiting_ = false;
  std::size_t bells_waiting_ = 0;
  std::size_t frames_replaced_ = 0;
};

// The terminal behind |fd| opened afresh for writing, non-blocking: its own open file,
// so the flag is not seen by the shell or anything else sharing |fd|. Fails when |fd|
// is not a terminal or no fresh open of it is possible.
Result<UniqueFd, std::string> open_output_terminal(int fd);

}  // namespace orvalen::display
