#include "display/terminal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <system_error>

namespace orvalen::display {
namespace {

std::string os_error(int error) { return std::system_category().message(error); }

int set_attributes(int fd, const termios& settings) {
  int rc;
  // A signal can interrupt the call before it takes effect, so EINTR means try again; other errors
  // go to the caller in errno.
  do {
    rc = ::tcsetattr(fd, TCSANOW, &settings);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

constexpr char kWrapOff[] = "\x1b[?7l";
constexpr char kWrapOn[] = "\x1b[?7h";

// Async-signal-safe, so the crash handler can use it too.
bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <std::size_t N>
bool write_all(int fd, const char (&bytes)[N]) {
  return write_all(fd, bytes, N - 1);
}

// What a crash needs to put the terminal back, written before raw mode is entered
// and read only by the crash handler.
struct CrashRestore {
  volatile sig_atomic_t armed = 0;
  int fd = -1;
  termios saved{};
};
CrashRestore crash_restore;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previous_actions[std::size(kCrashSignals)];

// Async-signal-safe: restores the terminal, puts back the handler that was there
// before (the default one, or a sanitizer's) and raises the signal again.
void on_crash(int signal) {
  if (crash_restore.armed) {
    crash_restore.armed = 0;
    write_all(crash_restore.fd, kWrapOn);
    ::tcsetattr(crash_restore.fd, TCSANOW, &crash_restore.saved);
  }
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
  }
  ::raise(signal);
}

void arm_crash_restore(int fd, const termios& saved) {
  // Installs once per process: a second pass would save on_crash as its own predecessor, and a
  // crash would then run it over and over.
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_crash;
    ::sigemptyset(&action.sa_mask);
    // Leaves the signal unblocked inside on_crash, so its raise() reaches the handler just put
    // back at once.
    action.sa_flags = SA_NODEFER;
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
      ::sigaction(kCrashSignals[i], &action, &previous_actions[i]);
    }
    return true;
  }();
  (void)installed;
  // Disarmed while the descriptor and settings change, so a crash in between can't apply a
  // half-written record.
  crash_restore.armed = 0;
  crash_restore.fd = fd;
  crash_restore.saved = saved;
  crash_restore.armed = 1;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd, std::string> open_terminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Kept because the fallback calls below may overwrite errno, and the message names the first
  // failure.
  int tty_error = errno;
  if (::isatty(STDIN_FILENO)) {
    char name[256];
    if (::ttyname_r(STDIN_FILENO, name, sizeof name) == 0) {
      fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) return UniqueFd(fd);
    }
  }
  return fail(fmt::format("No terminal to read keys from: /dev/tty: {}", os_error(tty_error)));
}

Result<TerminalSize, std::string> terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) {
    return fail(fmt::format("Cannot read the terminal's size: {}", os_error(errno)));
  }
  return TerminalSize{size.ws_col, size.ws_row};
}

Result<void, std::string> wait_for_foreground(int fd) {
  pid_t foreground = ::tcgetpgrp(fd);
  if (foreground < 0 || foreground == ::getpgrp()) return {};
  // Waiting for the output to drain changes nothing, but it is a change to the terminal
  // as far as job control goes: from the background it stops the process (SIGTTOU), and
  // once the shell's fg continues it the call goes through in the foreground.
  int rc;
  do {
    rc = ::tcdrain(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && ::tcgetpgrp(fd) == ::getpgrp()) return {};
  return fail(std::string(
      "Orvalen needs the terminal in the foreground: start it without & or bring it back with fg"));
}

Result<RawMode, std::string> RawMode::enter() {
  auto terminal = open_terminal();
  if (!terminal) return fail(std::move(terminal).error());
  return enter(std::move(terminal).value());
}

Result<RawMode, std::string> RawMode::enter(UniqueFd terminal) {
  if (auto foreground = wait_for_foreground(terminal.get()); !foreground) {
    return fail(std::move(foreground).error());
  }
  termios saved{};
  if (::tcgetattr(terminal.get(), &saved) != 0) {
    return fail(fmt::format("Cannot read the terminal settings: {}", os_error(errno)));
  }
  if (auto raw = switch_to_raw(terminal.get(), saved); !raw) return fail(std::move(raw).error());
  return RawMode(std::move(terminal), saved);
}

Result<void, std::string> RawMode::switch_to_raw(int fd, const termios& saved) {
  termios raw = saved;
  ::cfmakeraw(&raw);
  arm_crash_restore(fd, saved);
  if (set_attributes(fd, raw) != 0) {
    crash_restore.armed = 0;
    return fail(fmt::format("Cannot switch the terminal to raw mode: {}", os_error(errno)));
  }
  // A terminal that cannot take it only wraps long lines as before.
  (void)write_all(fd, kWrapOff);
  return {};
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::move(other.fd_)),
      saved_(other.saved_),
      active_(std::exchange(other.active_, false)) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  // leave() has to run while fd_ still holds the old terminal, since the assignment after it
  // closes that descriptor.
  if (this != &other) {
    (void)leave();
    fd_ = std::move(other.fd_);
    saved_ = other.saved_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

RawMode::~RawMode() { (void)leave(); }

Result<void, std::string> RawMode::leave() {
  if (!active_) return {};
  active_ = false;
  if (crash_restore.fd == fd_.get()) crash_restore.armed = 0;
  (void)write_all(fd_.get(), kWrapOn);
  if (set_attributes(fd_.get(), saved_) != 0) {
    return fail(fmt::format("Cannot restore the terminal settings: {}", os_error(errno)));
  }
  return {};
}

Result<void, std::string> RawMode::suspend() {
  if (!active_) return fail(std::string("The terminal is not in raw mode"));
  if (auto left = leave(); !left) return left;

  // The default action stops the whole process, whatever handler or mask the program
  // set up for SIGTSTP; both are put back once it is continued.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  ::sigemptyset(&stop.sa_mask);
  struct sigaction previous {};
  ::sigaction(SIGTSTP, &stop, &previous);
  sigset_t tstp, mask;
  ::sigemptyset(&tstp);
  ::sigaddset(&tstp, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &tstp, &mask);
  ::raise(SIGTSTP);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGTSTP, &previous, nullptr);

  if (auto raw = switch_to_raw(fd_.get(), saved_); !raw) return raw;
  active_ = true;
  return {};
}

}  // namespace orvalen::display
