#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvalen::journal {

// Journal lines written to standard output (pipe mode). A pipe or a terminal is
// written through a descriptor of its own that never blocks, so that a reader that
// stops reading holds the program only while it chooses to wait; a regular file and
// anything else through standard output itself, as any program writes.
class LineOutput {
 public:
  enum class State {
    Done,     // everything held is written
    Blocked,  // the reader takes no more now; wait until fd() is writable
    Closed,   // the reader is gone (EPIPE)
    Failed,   // any other error; see error()
  };

  // Standard output, looked at once. Per-line flushing unless it is a regular file.
  static LineOutput for_stdout();
  // |fd| (not owned unless |owned|), written per line or in batches.
  LineOutput(int fd, bool owned, bool per_line, bool nonblocking);
  ~LineOutput();
  LineOutput(LineOutput&& other) noexcept;
  LineOutput& operator=(LineOutput&&) = delete;
  LineOutput(const LineOutput&) = delete;

  // Lines are appended here (the journal's line format) and written by flush().
  std::string& buffer() { return buffer_; }
  // Writes what it can of the lines held.
  State flush();

  bool per_line() const { return per_line_; }
  bool nonblocking() const { return nonblocking_; }
  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  bool owned_;
  bool per_line_;
  bool nonblocking_;
  std::string buffer_;
  std::size_t written_ = 0;  // of buffer_, by earlier flushes that ran out of room
  bool closed_ = false;
  std::string error_;
};

}  // namespace orvalen::journal
