#pragma once

#include <termios.h>

#include <string>
#include <utility>

#include "display/display_config.h"
#include "types/result.h"

namespace orvalen::display {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens the controlling terminal: /dev/tty, else standard input's terminal opened anew.
// The descriptor is a fresh open of the device, so making it non-blocking leaves standard
// output alone.
Result<UniqueFd, std::string> open_terminal();

// The size of the terminal behind |fd|. A terminal that reports no size gives 0 and 0.
Result<TerminalSize, std::string> terminal_size(int fd);

// Returns once this process's group is the foreground of the terminal behind |fd|. A
// program started in the background is stopped, as the terminal stops any background
// job that would change its settings, until the shell's fg continues it: settings read
// before that would be the shell's own line editing mode, put back at the end and left
// to the shell. Fails, with a text for the user, when the process cannot be stopped
// (the stop is ignored, or no shell is left to continue it). Does nothing for a
// terminal that is not the controlling one.
Result<void, std::string> wait_for_foreground(int fd);

// Raw input mode on a terminal: keys one by one, no echo, no line editing, Ctrl+C as a
// key, and auto-wrap off so that a line wider than the terminal is cut instead of
// breaking the box drawn in place. Leaving puts back the settings saved on entry and
// auto-wrap; it is idempotent and runs at destruction and on a crash too, so every way
// out restores the terminal.
class RawMode {
 public:
  // Opens the controlling terminal and switches it to raw mode, in the foreground
  // (wait_for_foreground).
  static Result<RawMode, std::string> enter();
  // Switches |terminal| to raw mode; the descriptor is kept for fd() and closed at the end.
  static Result<RawMode, std::string> enter(UniqueFd terminal);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Restores the saved settings; later calls do nothing.
  Result<void, std::string> leave();

  // Ctrl+Z: restores the terminal, stops the process with SIGTSTP as the shell's job
  // control expects, and once continued (fg) enters raw mode again. The caller erases
  // the box before and redraws it after. The settings restored at the end stay those
  // saved on entry, whatever the shell left while the process was stopped.
  Result<void, std::string> suspend();

  bool active() const { return active_; }
  // The terminal, for reading keys (KeyStream::open).
  int fd() const { return fd_.get(); }

 private:
  RawMode(UniqueFd fd, const termios& saved) : fd_(std::move(fd)), saved_(saved), active_(true) {}
  static Result<void, std::string> switch_to_raw(int fd, const termios& saved);

  UniqueFd fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace orvalen::display
