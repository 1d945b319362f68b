/*
 * Collects log lines in memory so that tests can query them or wait for them. A sink handed to the
 * logging setup appends each line to a state shared with LogCapture and wakes waiters; shared
 * ownership keeps that state valid for a sink that outlives the capture. One mutex guards the
 * lines, because logging threads write while the test thread reads.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <cstdlib>

#include "types/log_target.h"

namespace vantrelle::testing {

namespace {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::State> state)
      : state_(std::move(state)), echo_(std::getenv("ORVALEN_TEST_LOG_ECHO") != nullptr) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message holds only views into the logger's buffers, valid during this call, so name and
    // text are copied.
    LogLine line{msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                 std::string(msg.payload.data(), msg.payload.size())};
    if (echo_) {
      std::fprintf(stderr, "[log] %s %s: %s\n", spdlog::level::to_string_view(line.level).data(),
                   line.target.c_str(), line.message.c_str());
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->lines.push_back(std::move(line));
    }
    // Notified after the mutex is released, so a woken waiter need not block on it again.
    state_->changed.notify_all();
  }
  void flush_() override {}

 private:
  std::shared_ptr<LogCapture::State> state_;
  // ORVALEN_TEST_LOG_ECHO set: every line is also written to stderr as it comes.
  bool echo_;
};

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  orvalen::install_log_sinks({std::make_shared<CaptureSink>(state_)});
}

LogCapture::~LogCapture() { orvalen::install_log_sinks({}); }

// Returns a copy, so the queries built on it scan a snapshot without holding up threads that log.
std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::size_t LogCapture::count(std::string_view target, std::string_view message) const {
  std::size_t n = 0;
  for (const auto& line : lines()) n += line.target == target && line.message == message;
  return n;
}

std::size_t LogCapture::count_containing(std::string_view target, std::string_view part) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    n += line.target == target && line.message.find(part) != std::string::npos;
  }
  return n;
}

bool LogCapture::has(spdlog::level::level_enum level, std::string_view target,
                     std::string_view message) const {
  for (const auto& line : lines()) {
    if (line.level == level && line.target == target && line.message == message) return true;
  }
  return false;
}

// The predicate runs first on lines already captured, then after each wake-up, with the mutex
// held. It must use the vector it is given: calling lines(), count() or clear() from inside would
// lock the same mutex twice.
bool LogCapture::wait_until(const std::function<bool(const std::vector<LogLine>&)>& predicate,
                            std::chrono::seconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return predicate(state_->lines); });
}

// Counts from the start of the capture, not from this call, so earlier matches satisfy it at once;
// call clear() first to wait for new lines only. With n = 0 it returns true immediately.
bool LogCapture::wait_for(std::string_view target, std::string_view part, std::size_t n,
                          std::chrono::seconds limit) const {
  return wait_until(
      [&](const std::vector<LogLine>& lines) {
        std::size_t found = 0;
        for (const auto& line : lines) {
          found += line.target == target && line.message.find(part) != std::string::npos;
        }
        return found >= n;
      },
      limit);
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& line : lines()) {
    out += std::string(spdlog::level::to_string_view(line.level).data()) + " " + line.target +
           ": " + line.message + "\n";
  }
  return out;
}

}  // namespace vantrelle::testing
