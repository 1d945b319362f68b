#include "files/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvalen::files {
namespace {

// Never through a symbolic link, never waiting for a FIFO's writer or reader, never
// taking a terminal as the controlling one.
constexpr int kCommonFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kAppendFlags = O_WRONLY | O_APPEND | kCommonFlags;

std::string open_problem(int error) {
  if (error == ELOOP) return "a symbolic link";
  // What a FIFO without a reader, a socket or a device without a driver answers.
  if (error == ENXIO) return "not a regular file";
  return os_error(error);
}

// Why the open file |fd| is unfit; empty when it is fit. |st| is filled.
std::string check_open_file(int fd, struct stat& st, bool own) {
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (own && st.st_uid != ::geteuid()) return fmt::format("owned by uid {}", st.st_uid);
  // Another name for someone's file, planted where protected_hardlinks is off.
  if (own && st.st_nlink > 1) return fmt::format("{} hard links", st.st_nlink);
  return {};
}

// Only the open needed it: reads and writes of a regular file do not block either way.
void make_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

}  // namespace

std::string os_error(int error) { return std::system_category().message(error); }

Result<int, std::string> open_private_append(int dir, const std::string& name, bool make_private) {
  int fd = -1;
  for (;;) {
    fd = ::openat(dir, name.c_str(), kAppendFlags);
    if (fd >= 0 || errno != ENOENT) break;
    // Exclusive, so that a file someone else put there meanwhile is opened and checked.
    fd = ::openat(dir, name.c_str(), kAppendFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(open_problem(errno));
  struct stat st {};
  if (std::string problem = check_open_file(fd, st, true); !problem.empty()) {
    ::close(fd);
    return fail(std::move(problem));
  }
  make_blocking(fd);
  // A failure leaves the file as it was, still ours and still worth writing to.
  if (make_private && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  return fd;
}

Result<int, std::string> open_regular_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | kCommonFlags);
  if (fd < 0) return fail(open_problem(errno));
  struct stat st {};
  if (std::string problem = check_open_file(fd, st, false); !problem.empty()) {
    ::close(fd);
    return fail(std::move(problem));
  }
  make_blocking(fd);
  return fd;
}

Result<std::string, int> read_all(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace orvalen::files
