#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/placeholders.h"
#include "messages/alert_row.h"

namespace orvalen::actions {

// What one action shares with the worker thread. The counts are atomics: the run loop
// reserves a place (running) before it hands a command over and counts what it drops;
// the worker gives the place back when the command has ended and says what was dropped.
struct ActionShared {
  std::string program;  // the command's first word, for log lines
  std::size_t max_running = 0;
  std::chrono::seconds timeout{0};
  std::atomic<std::size_t> running{0};
  std::atomic<std::uint64_t> dropped{0};  // not yet said in a WARN
  // The worker's own: when it last said how many were dropped.
  std::optional<std::chrono::steady_clock::time_point> last_drop_warn;
};

// The one thread that starts, waits for and kills action commands and owns the
// session bus connection. post() is the only member other threads call; it takes a
// short lock and writes an eventfd, and never waits for the worker's work.
class ActionWorker {
 public:
  struct Job {
    std::shared_ptr<ActionShared> action;
    std::shared_ptr<const CommandTemplate> command;  // null: no command this time
    bool desktop = false;
    std::shared_ptr<const core::AlertRow> row;  // null: only a note that |action| dropped
  };

  // |bus_address|: nullopt for the user's session bus.
  explicit ActionWorker(std::optional<std::string> bus_address);
  // Kills the commands still running (their whole groups) and waits a bounded time
  // for them; jobs not started yet are dropped.
  ~ActionWorker();
  ActionWorker(const ActionWorker&) = delete;
  ActionWorker& operator=(const ActionWorker&) = delete;

  // False when the worker could not be set up (no thread): the job is not done.
  bool post(Job job);

 private:
  struct State;
  void run();

  int wake_fd_ = -1;
  std::mutex mutex_;
  std::vector<Job> queue_;  // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::optional<std::string> bus_address_;
  std::thread thread_;
};

}  // namespace orvalen::actions
