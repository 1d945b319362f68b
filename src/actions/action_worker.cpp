/*
 * Runs action commands as child processes and shows desktop notifications from one background
 * thread, so the thread that posts a job does not wait for either. post() queues a job under the
 * mutex and writes the eventfd; run() wakes in poll, takes the whole queue, starts what it holds,
 * then collects output, ends and time-outs. What the thread works on sits in a State local to
 * run(), so it needs no lock; the queue, the stop flag and the atomics in ActionShared are what
 * crosses threads. Destruction sets the flag, wakes the thread and joins it.
 */
#include "actions/action_worker.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "actions/action_command.h"
#include "actions/desktop_notifier.h"
#include "messages/message_json.h"
#include "types/log_target.h"
#include "types/peer_text.h"
#include "types/utf8.h"

extern char** environ;

namespace orvalen::actions {

namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& logger() { return log_target("orvalen_actions"); }

constexpr auto kDropWarnEvery = std::chrono::minutes(1);
// What a stop waits, at most, for killed commands to be reaped and for queued
// notifications to leave.
constexpr auto kStopReapLimit = std::chrono::milliseconds(1000);
constexpr auto kStopFlushLimit = std::chrono::milliseconds(250);
// Without a pidfd a command's end is looked for this often.
constexpr auto kExitPollWithoutPidfd = std::chrono::milliseconds(20);
// Output kept for the log line; the rest is only counted.
constexpr std::size_t kKeptOutput = 1000;

// One started command, from start_command_of() until finish() or stop(). A descriptor of -1 means
// there is none or it is closed already, and poll passes over it.
struct Running {
  std::shared_ptr<ActionShared> action;
  std::string symbol;
  pid_t pid = -1;
  int pidfd = -1;
  int output = -1;
  Clock::time_point deadline;
  bool timed_out = false;
  std::string kept;
  std::size_t output_bytes = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Drains the pipe until it is empty (EAGAIN) or at its end. The descriptor has to be non-blocking,
// or a quiet command would hold up the whole worker here.
void read_output(Running& r) {
  char buffer[4096];
  while (r.output >= 0) {
    const ssize_t n = ::read(r.output, buffer, sizeof buffer);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      r.output_bytes += got;
      // With 900 bytes kept and 4096 just read, 100 more are kept while output_bytes grows by
      // 4096. Reading goes on past the limit so that a talkative command does not block on a full
      // pipe.
      if (r.kept.size() < kKeptOutput)
        r.kept.append(buffer, std::min(got, kKeptOutput - r.kept.size()));
    } else if (n == 0) {
      // End of file: left open, the descriptor would report its hangup again in the next poll and
      // keep the loop spinning.
      close_fd(r.output);
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN) close_fd(r.output);
      return;
    }
  }
}

// The command's output as one log line: escaped, cut, and its whole size when cut.
std::string output_text(const Running& r) {
  const std::string_view kept = r.kept;
  // Equal sizes mean that nothing was cut, so no size needs to be told.
  if (r.output_bytes == kept.size()) return peer_text(kept);
  std::string_view rest = kept;
  std::size_t bytes = 0;
  // Measures how many bytes the first kPeerTextChars characters take, so that the cut falls
  // between characters. A malformed byte counts as one character, which also keeps the scan
  // moving.
  for (std::size_t n = 0; n < kPeerTextChars && bytes < kept.size(); ++n) {
    const utf8::Char c = utf8::next(rest);
    const std::size_t length = c.status == utf8::Char::Status::Ok ? c.length : 1;
    bytes += length;
    rest.remove_prefix(length);
  }
  return fmt::format("{}\xE2\x80\xA6 ({} bytes)", PeerText(kept.substr(0, bytes), kPeerTextChars),
                     r.output_bytes);
}

// With a pidfd the poll result answers; a null |pid_poll| asks the kernel with waitid instead.
bool exited(const Running& r, const pollfd* pid_poll) {
  if (pid_poll != nullptr) return (pid_poll->revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  siginfo_t info{};
  // WNOWAIT: the process stays to be reaped after its group has been killed.
  if (waitid(P_PID, static_cast<id_t>(r.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: there is no such child left to wait for, so the entry counts as ended instead of
    // staying in the list.
    return errno == ECHILD;
  }
  // With WNOHANG a child that still runs also gives success, but leaves si_pid at 0.
  return info.si_pid == r.pid;
}

void say_dropped(ActionShared& action, Clock::time_point now) {
  // Taking the count and setting it to 0 is one step, so a drop counted meanwhile goes into the
  // next warning.
  const std::uint64_t count = action.dropped.exchange(0);
  if (count == 0) return;
  action.last_drop_warn = now;
  logger().warn("action command \"{}\": {} matches dropped, {} commands were already running",
                PeerText(action.program), count, action.max_running);
}

}  // namespace

struct ActionWorker::State {
  std::optional<std::string> bus_address;
  std::vector<Running> running;
  std::optional<DesktopNotifier> notifier;
  std::vector<std::shared_ptr<ActionShared>> drops;  // dropped since their last WARN

  void start(const Job& job) {
    if (job.command) start_command_of(job);
    if (job.desktop) {
      if (!notifier) notifier.emplace(bus_address);
      notifier->notify(*job.row);
    }
  }

  void start_command_of(const Job& job) {
    const core::AlertRow& row = *job.row;
    auto started = start_command(job.command->expand(row), command_environment(row, environ),
                                 core::alert_row_json(row));
    if (!started) {
      // The place was reserved before the job was posted. Without giving it back here, failed
      // starts would use up max_running and block the action for good.
      job.action->running.fetch_sub(1);
      logger().warn("action command \"{}\" failed for {}: {}", PeerText(job.action->program),
                    PeerText(row.symbol), start_failure_text(started.error()));
      return;
    }
    Running r;
    r.action = job.action;
    r.symbol = row.symbol;
    r.pid = started->pid;
    r.pidfd = started->pidfd;
    r.output = started->output;
    r.deadline = Clock::now() + job.action->timeout;
    running.push_back(std::move(r));
  }

  void note_drop(const std::shared_ptr<ActionShared>& action, Clock::time_point now) {
    // The first drop is said at once. Drops 10 s and 30 s later put the action in |drops| once,
    // and run() says them as one count at 60 s. An action in |drops| therefore has last_drop_warn
    // set, which run() relies on when it dereferences it.
    if (!action->last_drop_warn || now - *action->last_drop_warn >= kDropWarnEvery) {
      say_dropped(*action, now);
    } else if (std::find(drops.begin(), drops.end(), action) == drops.end()) {
      drops.push_back(action);
    }
  }

  // Ends |r| after its process has ended: what was left of its group goes too, then
  // the process is reaped and the outcome logged.
  void finish(Running& r) {
    read_output(r);
    // A negative pid addresses the process group. This comes before waitpid because an unreaped
    // pid cannot be given to another process, so the number still means this command's group.
    kill(-r.pid, SIGKILL);
    int status = 0;
    pid_t got = -1;
    do {
      got = waitpid(r.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // Picks up what the rest of the group wrote between the first read and the kill.
    read_output(r);
    close_fd(r.output);
    close_fd(r.pidfd);
    r.action->running.fetch_sub(1);
    if (r.output_bytes > 0) {
      logger().info("action command \"{}\" for {} wrote: {}", PeerText(r.action->program),
                    PeerText(r.symbol), output_text(r));
    }
    std::string why;
    // Tested first: the status of a timed-out command would just show the SIGKILL sent from here.
    if (r.timed_out) {
      why = fmt::format("killed after its timeout of {} s", r.action->timeout.count());
    } else if (got == r.pid) {
      why = failure_of(status);
    }
    if (!why.empty()) {
      logger().warn("action command \"{}\" failed for {}: {}", PeerText(r.action->program),
                    PeerText(r.symbol), why);
    }
  }

  // Kills every command still running and reaps those that end within the limit.
  void stop() {
    for (Running& r : running) kill(-r.pid, SIGKILL);
    const auto until = Clock::now() + kStopReapLimit;
    while (!running.empty() && Clock::now() < until) {
      for (auto it = running.begin(); it != running.end();) {
        siginfo_t info{};
        // No WNOWAIT here, so this call reaps the child itself. A child still running leaves
        // si_pid at 0 and stays listed; a failing call drops the entry as well.
        if (waitid(P_PID, static_cast<id_t>(it->pid), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid != it->pid) {
          ++it;
          continue;
        }
        close_fd(it->output);
        close_fd(it->pidfd);
        it->action->running.fetch_sub(1);
        it = running.erase(it);
      }
      if (running.empty()) break;
      std::vector<pollfd> fds;
      for (const Running& r : running) {
        if (r.pidfd >= 0) fds.push_back({r.pidfd, POLLIN, 0});
      }
      // When each command has a pidfd, poll can sleep up to the limit, as an exit wakes it. With
      // even one missing, it sleeps 20 ms at a time and asks again.
      const int wait_ms =
          fds.size() == running.size()
              ? static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                        .count())
              : static_cast<int>(kExitPollWithoutPidfd.count());
      poll(fds.data(), fds.size(), std::max(wait_ms, 0));
    }
    // Commands not reaped within the limit are let go here, so that a stuck process cannot hold up
    // the stop.
    for (Running& r : running) {
      close_fd(r.output);
      close_fd(r.pidfd);
    }
    running.clear();
    for (auto& action : drops) say_dropped(*action, Clock::now());
    drops.clear();
    if (notifier) notifier->flush_and_close(kStopFlushLimit);
  }
};

ActionWorker::ActionWorker(std::optional<std::string> bus_address)
    : bus_address_(std::move(bus_address)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    logger().error("actions are off: no eventfd ({})", errno);
    return;
  }
  // Started last, when wake_fd_ is valid. post() takes a joinable thread as the sign that the
  // worker is usable.
  thread_ = std::thread([this] { run(); });
}

ActionWorker::~ActionWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  // The join comes before wake_fd_ is closed, because the thread polls and reads that descriptor
  // until it ends.
  if (thread_.joinable()) thread_.join();
  close_fd(wake_fd_);
}

bool ActionWorker::post(Job job) {
  if (!thread_.joinable()) return false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  const std::uint64_t one = 1;
  // The counter only saturates after 2^64 - 1 writes; a failed write loses nothing
  // queued, as the next one wakes the worker for all.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  return true;
}

void ActionWorker::run() {
  pthread_setname_np(pthread_self(), "orvalen-action");
  // Signals are the runtime's to take, never this thread's.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  State state;
  state.bus_address = bus_address_;
  std::vector<Job> jobs;
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    // The nearest moment at which something is due without an event; with none, poll waits without
    // limit.
    std::optional<Clock::time_point> wake_at;
    auto sooner = [&wake_at](Clock::time_point t) {
      if (!wake_at || t < *wake_at) wake_at = t;
    };
    fds.clear();
    // The order of the slots matters below: the eventfd first, then the bus if connected, then two
    // slots for each command, pidfd before output.
    fds.push_back({wake_fd_, POLLIN, 0});
    const int bus_fd = state.notifier ? state.notifier->fd() : -1;
    if (bus_fd >= 0) fds.push_back({bus_fd, state.notifier->events(), 0});
    if (state.notifier) {
      if (auto at = state.notifier->deadline()) sooner(*at);
    }
    const std::size_t first_command = fds.size();
    for (const Running& r : state.running) {
      // A descriptor of -1 is skipped by poll; the slots stay in step with |running|.
      fds.push_back({r.pidfd, POLLIN, 0});
      fds.push_back({r.output, POLLIN, 0});
      // A command already killed for its timeout adds no deadline; the past one would make poll
      // return at once until the process is gone.
      if (!r.timed_out) sooner(r.deadline);
      if (r.pidfd < 0) sooner(now + kExitPollWithoutPidfd);
    }
    for (const auto& action : state.drops) sooner(*action->last_drop_warn + kDropWarnEvery);

    int timeout_ms = -1;
    if (wake_at) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and poll would spin until the
      // moment came. A wait cut at 60 s just leads to another pass that works out the rest.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now);
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      logger().error("actions: poll failed ({})", errno);
      break;
    }

    if (fds[0].revents & POLLIN) {
      // Reading sets the counter back to 0. It comes before the queue is taken: a job posted after
      // the read leaves the eventfd readable, so no job waits without a wake-up.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    bool stop = false;
    {
      std::lock_guard lock(mutex_);
      // |jobs| is empty here, so the swap hands the queue an empty vector and the lock is held for
      // a moment only.
      jobs.swap(queue_);
      stop = stopping_;
    }
    if (stop) break;
    // Taken anew, since poll may have slept long after |now|.
    const auto after = Clock::now();
    for (Job& job : jobs) {
      if (job.row) {
        state.start(job);
      } else {
        state.note_drop(job.action, after);
      }
    }
    jobs.clear();

    if (state.notifier) state.notifier->process();

    // Commands started in this pass come after those polled; they are looked at next pass.
    const std::size_t polled = (fds.size() - first_command) / 2;
    std::vector<bool> ended(state.running.size(), false);
    for (std::size_t i = 0; i < state.running.size(); ++i) {
      Running& r = state.running[i];
      const pollfd* pid_poll = nullptr;
      if (i < polled) {
        if (fds[first_command + 2 * i + 1].revents != 0) read_output(r);
        if (r.pidfd >= 0) pid_poll = &fds[first_command + 2 * i];
      } else if (r.pidfd >= 0) {
        // Just started, with no poll result for its pidfd yet. A new command without a pidfd goes
        // on and is asked about by waitid.
        continue;
      }
      // The end is looked at before the deadline, so a command that has ended is not reported as
      // timed out in the same pass.
      if (exited(r, pid_poll)) {
        state.finish(r);
        ended[i] = true;
      } else if (!r.timed_out && after >= r.deadline) {
        // The entry stays until its exit is seen in a later pass; the flag keeps it from being
        // killed again and gives finish() its reason.
        r.timed_out = true;
        kill(-r.pid, SIGKILL);
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < state.running.size(); ++i) {
      if (ended[i]) continue;
      // Closes the gaps in order: of A, B and C with B ended, A stays, C moves to index 1 and the
      // list shrinks to 2. The test avoids moving an entry onto itself.
      if (kept != i) state.running[kept] = std::move(state.running[i]);
      ++kept;
    }
    state.running.resize(kept);

    for (auto it = state.drops.begin(); it != state.drops.end();) {
      if (after - *(*it)->last_drop_warn >= kDropWarnEvery) {
        say_dropped(**it, after);
        it = state.drops.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Reached on a stop and after a failed poll alike, so running commands are killed in both cases.
  state.stop();
}

}  // namespace orvalen::actions
