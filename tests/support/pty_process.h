#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalen::testing_support {

// A program running in a pseudo-terminal of its own, as a user would start it.
class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    struct winsize size {};
    size.ws_row = 50;
    size.ws_col = 120;
    // Built before the fork: the child of a threaded test may not allocate (another
    // thread may have held the allocator's lock at the fork, and the child would wait
    // on it for ever), so neither putenv() nor a vector after it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& assignment : env) {
        auto name = assignment.substr(0, assignment.find('=') + 1);
        replaced = replaced || entry.substr(0, name.size()) == name;
      }
      if (!replaced) environment.emplace_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      // Nothing of the test's own leaks in: a service's socket held by the program
      // would keep its port taken after the service stops.
      ::close_range(3, ~0U, 0);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  const std::string& output() const { return output_; }

  void write(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }

  // Reads until |needle| appears in the output from |from| on, or |timeout| passes.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(needle, from) == std::string::npos) {
      if (!pump_until(deadline)) return output_.find(needle, from) != std::string::npos;
    }
    return true;
  }

  // Waits for the exit status, reading the output meanwhile.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        pump_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pump_until(
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    return status_;
  }

 private:
  // One read of whatever arrives before |deadline|; false at the deadline or on EOF.
  bool pump_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace orvalen::testing_support
