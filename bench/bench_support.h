#pragma once

// Shared by the end-to-end benches: the run loop and display on a runtime of their
// own, a display output that notes when each alert is first drawn, latency
// percentiles, and a baseline script run as a child process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/run_loop.h"
#include "display/alert_display.h"
#include "display/output.h"
#include "events/alert_channel.h"
#include "events/shutdown_signal.h"

namespace orvalen::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// CPU time used so far by |thread|, or by the calling thread.
inline std::int64_t thread_cpu_ns(pthread_t thread = pthread_self()) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The kernel ids of the process's threads.
inline std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

// CPU time used so far by the threads |ids| of this process; for threads that a
// library starts and keeps to itself.
inline std::int64_t threads_cpu_ns(const std::vector<pid_t>& ids) {
  std::int64_t total = 0;
  for (pid_t id : ids) {
    // The per-thread CPU clock id, as pthread_getcpuclockid makes it.
    const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(id) << 3) | 6);
    timespec ts{};
    if (clock_gettime(clock, &ts) == 0) {
      total += static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
  }
  return total;
}

// Send and first-render times of one batch of alerts, indexed by the number in
// their symbol ("<prefix><n>"). Symbols are never reused, so a redraw of an older
// row can't be taken for a new one.
class LatencyBook {
 public:
  explicit LatencyBook(std::size_t capacity)
      : capacity_(capacity),
        sent_(new std::atomic<std::int64_t>[capacity]),
        rendered_(new std::atomic<std::int64_t>[capacity]) {}

  // Starts a batch of |count| alerts numbered from |base|.
  void begin(std::uint64_t base, std::size_t count) {
    base_.store(kClosed);
    for (std::size_t i = 0; i < capacity_; ++i) {
      sent_[i].store(0, std::memory_order_relaxed);
      rendered_[i].store(0, std::memory_order_relaxed);
    }
    {
      std::lock_guard lock(mutex_);
      count_ = std::min(count, capacity_);
      rendered_count_ = 0;
    }
    base_.store(base);
  }

  void sent(std::uint64_t number) {
    if (auto slot = slot_of(number)) sent_[*slot].store(now_ns(), std::memory_order_relaxed);
  }

  // Called by the display's output on every frame with the newest row's number.
  void rendered(std::uint64_t number) {
    auto slot = slot_of(number);
    if (!slot || sent_[*slot].load(std::memory_order_relaxed) == 0) return;
    std::int64_t expected = 0;
    if (!rendered_[*slot].compare_exchange_strong(expected, now_ns())) return;
    std::lock_guard lock(mutex_);
    if (++rendered_count_ == count_) all_rendered_.notify_all();
  }

  // Waits until every alert of the batch was drawn; false after |patience|.
  bool wait_all(std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return all_rendered_.wait_for(lock, patience, [&] { return rendered_count_ == count_; });
  }

  std::size_t rendered_count() {
    std::lock_guard lock(mutex_);
    return rendered_count_;
  }

  // Nanoseconds from the first send to the last first-render.
  std::int64_t span_ns() const {
    std::int64_t first = INT64_MAX, last = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      first = std::min(first, sent_[i].load());
      last = std::max(last, rendered_[i].load());
    }
    return last - first;
  }

  std::int64_t first_sent_ns() const {
    std::int64_t first = INT64_MAX;
    for (std::size_t i = 0; i < count_; ++i) first = std::min(first, sent_[i].load());
    return first;
  }

  // Send-to-render latencies in nanoseconds, appended to |out|.
  void latencies(std::vector<std::int64_t>& out) const {
    for (std::size_t i = 0; i < count_; ++i) {
      std::int64_t s = sent_[i].load(), r = rendered_[i].load();
      if (s != 0 && r != 0) out.push_back(r - s);
    }
  }

 private:
  static constexpr std::uint64_t kClosed = UINT64_MAX;

  std::optional<std::size_t> slot_of(std::uint64_t number) const {
    std::uint64_t base = base_.load();
    if (base == kClosed || number < base || number - base >= count_) return std::nullopt;
    return static_cast<std::size_t>(number - base);
  }

  std::size_t capacity_;
  std::unique_ptr<std::atomic<std::int64_t>[]> sent_;
  std::unique_ptr<std::atomic<std::int64_t>[]> rendered_;
  std::atomic<std::uint64_t> base_{kClosed};
  std::mutex mutex_;
  std::condition_variable all_rendered_;
  std::size_t count_ = 0;
  std::size_t rendered_count_ = 0;
};

// Throws the frame away, after noting which alert is the newest one it shows.
class RecordingOutput final : public display::Output {
 public:
  RecordingOutput(LatencyBook& book, std::string prefix)
      : book_(book), prefix_(std::move(prefix)) {}

  void watch(const display::AlertDisplay* display) { display_ = display; }

  bool write(std::string_view bytes) override {
    bytes_ += bytes.size();
    if (display_ == nullptr || display_->size() == 0) return true;
    const std::string& symbol = display_->row(0).symbol;
    if (!std::string_view(symbol).starts_with(prefix_)) return true;
    std::uint64_t number = 0;
    auto [end, ec] =
        std::from_chars(symbol.data() + prefix_.size(), symbol.data() + symbol.size(), number);
    if (ec == std::errc() && end == symbol.data() + symbol.size()) book_.rendered(number);
    return true;
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  LatencyBook& book_;
  std::string prefix_;
  const display::AlertDisplay* display_ = nullptr;
  std::uint64_t bytes_ = 0;
};

// Latency percentiles in microseconds (nearest rank).
struct Percentiles {
  double p50_us = 0;
  double p90_us = 0;
  double p99_us = 0;
  double max_us = 0;
};

inline Percentiles percentiles(std::vector<std::int64_t> ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  auto rank = [&](double q) {
    auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size()) + 0.999999);
    return static_cast<double>(ns[std::clamp<std::size_t>(i, 1, ns.size()) - 1]) / 1000.0;
  };
  p.p50_us = rank(0.50);
  p.p90_us = rank(0.90);
  p.p99_us = rank(0.99);
  p.max_us = static_cast<double>(ns.back()) / 1000.0;
  return p;
}

inline void report_latency(benchmark::State& state, const std::vector<std::int64_t>& ns,
                           const char* prefix = "") {
  Percentiles p = percentiles(ns);
  state.counters[fmt::format("{}p50_us", prefix)] = p.p50_us;
  state.counters[fmt::format("{}p90_us", prefix)] = p.p90_us;
  state.counters[fmt::format("{}p99_us", prefix)] = p.p99_us;
  state.counters[fmt::format("{}max_us", prefix)] = p.max_us;
}

// The receiving side's CPU time per alert, in microseconds.
inline void report_cpu(benchmark::State& state, std::int64_t cpu_ns, std::int64_t alerts) {
  if (alerts > 0) {
    state.counters["cpu_us_per_alert"] = static_cast<double>(cpu_ns) / 1000.0 / alerts;
  }
}

// The receiving half of the program: an alert source and the run loop drawing into
// a RecordingOutput, on a two-thread runtime as the program runs them.
class Pipeline {
 public:
  Pipeline(LatencyBook& book, std::string prefix)
      : work_(ioc_.get_executor()), terminal_(core::make_channel<app::TerminalEvent>()) {
    display::DisplayConfig config;
    config.audio_alerts = false;
    config.update_interval_ms = 500;
    auto output = std::make_unique<RecordingOutput>(book, std::move(prefix));
    output_ = output.get();
    auto created = display::AlertDisplay::create(config, std::move(output));
    if (!created) throw std::runtime_error(created.error());
    display_.emplace(std::move(created).value());
    output_->watch(&*display_);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "receiver");  // tells them apart in perf
        ioc_.run();
      });
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ~Pipeline() {
    stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& context() { return ioc_; }

  // CPU time used so far by the runtime's threads: the source and the run loop.
  std::int64_t cpu_ns() {
    std::int64_t total = 0;
    for (auto& t : threads_) total += thread_cpu_ns(t.native_handle());
    return total;
  }

  // Starts |source| (a function of sender and shutdown receiver returning an
  // awaitable) and the run loop on strands of their own.
  template <class Source>
  void start(Source source) {
    auto [sender, receiver] = core::make_alert_channel();
    alerts_.emplace(std::move(receiver));
    source_done_ = asio::co_spawn(asio::make_strand(ioc_),
                                  source(std::move(sender), core::ShutdownReceiver(shutdown_)),
                                  asio::use_future);
    loop_done_ = asio::co_spawn(asio::make_strand(ioc_),
                                app::run_loop(*display_, *alerts_, terminal_.second, shutdown_,
                                              std::chrono::milliseconds(500)),
                                asio::use_future);
  }

  // Raises the shutdown signal and waits for the source and then the loop to end.
  void stop() {
    if (!alerts_) return;
    shutdown_.send(true);
    if (source_done_.valid()) source_done_.wait();
    if (loop_done_.valid()) loop_done_.wait();
    alerts_.reset();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<display::AlertDisplay> display_;
  RecordingOutput* output_ = nullptr;
  std::optional<core::AlertReceiver> alerts_;
  std::pair<core::ChannelSender<app::TerminalEvent>, core::ChannelReceiver<app::TerminalEvent>>
      terminal_;
  core::ShutdownSender shutdown_;
  std::future<void> source_done_;
  std::future<app::LoopEnd> loop_done_;
  std::vector<std::thread> threads_;
};

// A baseline script under /usr/bin/python3 (Debian's, which has websockets and
// pika), with its standard output read line by line.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
      }
    }
  }

  bool started() const { return pid_ > 0 && out_ != nullptr; }

  // The next line without its newline; nullopt at the end of the output.
  std::optional<std::string> read_line() {
    if (out_ == nullptr) return std::nullopt;
    std::string line;
    for (int c = std::fgetc(out_); c != EOF; c = std::fgetc(out_)) {
      if (c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
    if (line.empty()) return std::nullopt;
    return line;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

inline std::string baseline_script(std::string_view name) {
  return fmt::format("{}/bench/baselines/{}", ORVALEN_SOURCE_DIR, name);
}

// "key=value" fields of a baseline's result line.
inline std::optional<std::int64_t> field(std::string_view line, std::string_view key) {
  std::string needle = fmt::format("{}=", key);
  auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = line.data() + at + needle.size();
  auto [end, ec] = std::from_chars(begin, line.data() + line.size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return value;
}

// Sleeps until |deadline|, spinning for the last stretch so paced sends keep time.
inline void pace_until(Clock::time_point deadline) {
  auto coarse = deadline - std::chrono::microseconds(100);
  if (Clock::now() < coarse) std::this_thread::sleep_until(coarse);
  while (Clock::now() < deadline) {
  }
}

}  // namespace orvalen::bench
