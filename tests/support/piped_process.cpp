#include "support/piped_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace orvalen::testing_support {

namespace {

void drain(int& fd, short revents, std::string& into) {
  if (fd < 0 || revents == 0) return;
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

PipedProcess::PipedProcess(const std::vector<std::string>& argv, bool new_session) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  // Built before the fork: the child of a threaded test may not allocate (another
  // thread may have held the allocator's lock at the fork).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (new_session) ::setsid();
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Nothing of the test's own leaks in: a service's socket held by the program
    // would keep its port taken after the service stops.
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

PipedProcess::~PipedProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::optional<std::string> PipedProcess::first_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto newline = out_text_.find('\n'); newline != std::string::npos) {
      return out_text_.substr(0, newline);
    }
    if (!pump(deadline)) return std::nullopt;
  }
}

int PipedProcess::finish(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  if (signal != 0) ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pump(deadline)) {
  }
  for (;;) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return *status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Both streams have ended; the child may still be on its way out.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PipedProcess::pump(std::chrono::steady_clock::time_point deadline) {
  if (out_ < 0 && err_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
  drain(out_, fds[0].revents, out_text_);
  drain(err_, fds[1].revents, err_text_);
  return true;
}

}  // namespace orvalen::testing_support
