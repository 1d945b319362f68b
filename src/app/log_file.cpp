/*
 * Sends log lines to a file through a custom spdlog formatter and sink. A message reaches the sink
 * under the base class's mutex, is formatted into a reused buffer and goes out with plain write()
 * calls, with no buffering in the process. The choice of colour is made once, at installation, and
 * stays with the formatter.
 */
#include "app/log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "types/log_target.h"

namespace orvalen::app {
namespace {

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    // Only the part below a second: 12.000345 s since the epoch gives 12 and 345, padded to
    // "000345".
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    // The reentrant form fills a local tm, so threads share no static buffer; it yields UTC, which
    // the "Z" promises.
    gmtime_r(&t, &tm);

    auto out = std::back_inserter(dest);
    if (colour_) fmt::format_to(out, "\x1b[2m");
    // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (colour_) fmt::format_to(out, "\x1b[0m");
    fmt::format_to(out, " ");
    if (colour_) fmt::format_to(out, "{}", level_colour(msg.level));
    // Colour codes are written separately, so the padding counts letters only: "INFO" becomes "
    // INFO" with or without colour.
    fmt::format_to(out, "{:>5}", level_name(msg.level));
    if (colour_) fmt::format_to(out, "\x1b[0m");
    fmt::format_to(out, " ");
    if (colour_) {
      fmt::format_to(out, "\x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m ", msg.logger_name);
    } else {
      fmt::format_to(out, "{}: ", msg.logger_name);
    }
    // Appended as it is, never used as a format string, so braces in a message do no harm.
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "TRACE";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARN";
      // Critical messages fall in here too and are shown as ERROR.
      default:
        return "ERROR";
    }
  }
  static std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "\x1b[35m";
      case spdlog::level::debug:
        return "\x1b[34m";
      case spdlog::level::info:
        return "\x1b[32m";
      case spdlog::level::warn:
        return "\x1b[33m";
      default:
        return "\x1b[31m";
    }
  }

  bool colour_;
};

// Appends whole lines to an open file; the base sink's mutex keeps lines apart.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of the descriptor; the destructor closes it.
  explicit AppendFileSink(int fd) : fd_(fd) {}
  ~AppendFileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Clearing keeps the capacity, so later lines can reuse the memory. Sharing one buffer works
    // because the mutex is held during this call.
    buffer_.clear();
    formatter_->format(msg, buffer_);
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      // On a failed write the rest of the line is dropped without a report, and the program
      // carries on.
      if (n <= 0) return;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing waits in the process, so there is nothing to hand over.
  void flush_() override {}

 private:
  int fd_;
  spdlog::memory_buf_t buffer_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour) {
  return std::make_unique<LineFormatter>(colour);
}

bool log_colour_enabled() {
  const char* no_colour = std::getenv("NO_COLOR");
  // Any non-empty value turns colour off, even "0".
  return no_colour == nullptr || *no_colour == '\0';
}

void install_log_file(const std::string& path) {
  std::vector<spdlog::sink_ptr> sinks;
  // Without the file the program runs with logging off.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    auto sink = std::make_shared<AppendFileSink>(fd);
    sink->set_formatter(make_log_formatter(log_colour_enabled()));
    sinks.push_back(std::move(sink));
  }
  // Called with an empty list when the open failed, which is how logging ends up switched off.
  install_log_sinks(std::move(sinks));
}

}  // namespace orvalen::app
