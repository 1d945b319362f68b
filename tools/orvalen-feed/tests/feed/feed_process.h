#pragma once

// The real orvalen-feed binary as a child process with its output piped back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvalen::feed::testing_support {

inline const std::string kFeedBinary = std::string(ORVALEN_BINARY_DIR) + "/orvalen-feed";
inline const std::string kSampleData =
    std::string(ORVALEN_SOURCE_DIR) + "/tools/orvalen-feed/data/sample-alerts.jsonl";

class FeedProcess {
 public:
  explicit FeedProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<char*> argv{const_cast<char*>(kFeedBinary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  FeedProcess(const FeedProcess&) = delete;
  FeedProcess& operator=(const FeedProcess&) = delete;
  ~FeedProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The address of the "ready <address>" line, or nullopt when the feed ends first or
  // |limit| passes.
  std::optional<std::string> wait_ready(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto newline = out_text_.find('\n'); newline != std::string::npos) {
        const std::string line = out_text_.substr(0, newline);
        if (line.rfind("ready ", 0) == 0) return line.substr(6);
        return std::nullopt;
      }
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Sends |signal| (unless 0) and returns the exit status, or -1 when it did not end in
  // |limit|. What the feed wrote is in out() and err() afterwards.
  int finish(int signal, std::chrono::milliseconds limit) {
    if (signal != 0) ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(deadline)) {
    }
    for (;;) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return *status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      ::usleep(10'000);
    }
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  // Reads what is there; false once both pipes are at their end or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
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
  static void drain(int& fd, short revents, std::string& into) {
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

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  std::optional<int> status_;
};

}  // namespace orvalen::feed::testing_support
