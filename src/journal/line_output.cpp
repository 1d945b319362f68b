/*
 * Sends buffered output to standard output in a way that suits what it is connected to.
 * for_stdout() picks the descriptor and its flags; flush() then writes buffer_ from written_ on
 * and tells by its State how far it got. After Blocked the rest stays in place for the next call,
 * while closed_ makes later calls return Closed at once.
 */
#include "journal/line_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/private_file.h"

namespace orvalen::journal {

LineOutput LineOutput::for_stdout() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return LineOutput(STDOUT_FILENO, false, true, false);
  if (S_ISREG(st.st_mode)) return LineOutput(STDOUT_FILENO, false, false, false);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A file description of its own: non-blocking there leaves the shell's (a
    // terminal's, a pipe's other writers') as it was.
    int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return LineOutput(fd, true, true, true);
    // A FIFO whose reader has gone answers the open with ENXIO.
    if (errno == ENXIO && S_ISFIFO(st.st_mode)) {
      LineOutput closed(STDOUT_FILENO, false, true, false);
      closed.closed_ = true;
      return closed;
    }
  }
  // The shared descriptor is used as it is and is not owned, so the destructor leaves it open.
  return LineOutput(STDOUT_FILENO, false, true, false);
}

LineOutput::LineOutput(int fd, bool owned, bool per_line, bool nonblocking)
    : fd_(fd), owned_(owned), per_line_(per_line), nonblocking_(nonblocking) {}

LineOutput::~LineOutput() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

LineOutput::LineOutput(LineOutput&& other) noexcept
    : fd_(other.fd_),
      owned_(other.owned_),
      per_line_(other.per_line_),
      nonblocking_(other.nonblocking_),
      buffer_(std::move(other.buffer_)),
      written_(other.written_),
      closed_(other.closed_),
      error_(std::move(other.error_)) {
  // Only one of the two objects may close the descriptor.
  other.owned_ = false;
}

LineOutput::State LineOutput::flush() {
  if (closed_) return State::Closed;
  while (written_ < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + written_, buffer_.size() - written_);
    if (n > 0) {
      written_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return State::Blocked;
    // This is reached only where SIGPIPE does not end the process first.
    if (n < 0 && errno == EPIPE) {
      closed_ = true;
      return State::Closed;
    }
    // buffer_, written_ and closed_ stay as they are, so a later call tries the same bytes again.
    error_ = files::os_error(n < 0 ? errno : EIO);
    return State::Failed;
  }
  buffer_.clear();
  written_ = 0;
  return State::Done;
}

}  // namespace orvalen::journal
