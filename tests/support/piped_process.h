#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvalen::testing_support {

// A program run as a child process with standard input from /dev/null and its standard
// output and error each piped back, so a test sees what it prints on which stream.
class PipedProcess {
 public:
  // |argv| starts with the program's path. With |new_session| the child has no
  // controlling terminal at all, as under a service manager.
  explicit PipedProcess(const std::vector<std::string>& argv, bool new_session = false);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The first line of standard output without its newline, or nullopt when the output
  // ends first or |limit| passes.
  std::optional<std::string> first_line(std::chrono::milliseconds limit);

  // Sends |signal| (unless 0), reads both streams to their end and returns the exit
  // status (128 + the signal's number when a signal ended it), or -1 when the program
  // did not end within |limit|.
  int finish(int signal, std::chrono::milliseconds limit);

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  // Reads what is there; false once both pipes are at their end or |deadline| passed.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
  std::optional<int> status_;
};

}  // namespace orvalen::testing_support
