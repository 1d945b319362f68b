#include "actions/action_runner.h"

#include <chrono>
#include <string_view>
#include <unordered_map>

#include "actions/action_worker.h"
#include "actions/placeholders.h"
#include "filter/alert_filter.h"

namespace orvalen::actions {

namespace {

using Clock = std::chrono::steady_clock;

// Past this many symbols an action's cooldowns that are over are forgotten.
constexpr std::size_t kCooldownPruneAt = 4096;

struct Live {
  ActionSettings settings;
  filter::AlertFilter filter;
  std::shared_ptr<const CommandTemplate> command;  // null without a command
  std::shared_ptr<ActionShared> shared;
  Clock::duration cooldown{};
  std::unordered_map<std::string, Clock::time_point> last_started;  // by symbol

  bool does_work() const { return command != nullptr || settings.desktop; }

  // True while |symbol| is held by the cooldown; otherwise forgets it when it is over.
  bool cooling(const std::string& symbol, Clock::time_point now) {
    if (cooldown == Clock::duration::zero()) return false;
    auto it = last_started.find(symbol);
    return it != last_started.end() && now - it->second < cooldown;
  }

  void started(const std::string& symbol, Clock::time_point now) {
    if (cooldown == Clock::duration::zero()) return;
    if (last_started.size() >= kCooldownPruneAt) {
      std::erase_if(last_started,
                    [&](const auto& entry) { return now - entry.second >= cooldown; });
    }
    last_started.insert_or_assign(symbol, now);
  }
};

Live make_live(ActionSettings settings) {
  Live live;
  live.filter = filter::AlertFilter(settings.filter);
  if (!settings.command.empty()) live.command = std::make_shared<CommandTemplate>(settings.command);
  live.shared = std::make_shared<ActionShared>();
  live.shared->program = settings.command.empty() ? std::string() : settings.command.front();
  live.shared->max_running = settings.max_running;
  live.shared->timeout = std::chrono::seconds(settings.timeout_s);
  live.cooldown = std::chrono::seconds(settings.cooldown_s);
  live.settings = std::move(settings);
  return live;
}

}  // namespace

struct ActionRunner::Impl {
  Options options;
  std::vector<Live> actions;
  std::unique_ptr<ActionWorker> worker;  // while some action needs it
  std::uint64_t dropped = 0;

  void set(std::vector<ActionSettings> given) {
    std::vector<Live> next;
    next.reserve(given.size());
    for (ActionSettings& settings : given) {
      auto same = std::find_if(actions.begin(), actions.end(),
                               [&](const Live& old) { return old.settings == settings; });
      if (same != actions.end()) {
        next.push_back(std::move(*same));
        actions.erase(same);
      } else {
        next.push_back(make_live(std::move(settings)));
      }
    }
    actions = std::move(next);
    const bool needed =
        std::any_of(actions.begin(), actions.end(), [](const Live& a) { return a.does_work(); });
    // A worker once made stays: the commands it runs go on after a reload.
    if (needed && !worker) worker = std::make_unique<ActionWorker>(options.session_bus_address);
  }

  // Starts what |live| does for |row|; false when nothing was started.
  bool start(Live& live, const core::AlertRow& row, std::shared_ptr<const core::AlertRow>& copy) {
    ActionWorker::Job job;
    job.action = live.shared;
    job.desktop = live.settings.desktop;
    if (live.command) {
      // The place is taken here, so the count is right before the worker has seen it.
      if (live.shared->running.fetch_add(1) >= live.settings.max_running) {
        live.shared->running.fetch_sub(1);
        ++dropped;
        if (live.shared->dropped.fetch_add(1) == 0)
          worker->post({live.shared, nullptr, false, nullptr});
      } else {
        job.command = live.command;
      }
    }
    if (!job.command && !job.desktop) return false;
    if (!copy) copy = std::make_shared<const core::AlertRow>(row);
    job.row = copy;
    const bool had_command = job.command != nullptr;
    if (!worker->post(std::move(job))) {
      if (had_command) live.shared->running.fetch_sub(1);
      return false;
    }
    return true;
  }
};

ActionRunner::ActionRunner(boost::asio::any_io_executor executor,
                           std::vector<ActionSettings> actions)
    : ActionRunner(std::move(executor), std::move(actions), Options{}) {}

// The work is done on the worker's own thread, not on |executor|: spawning and waiting
// there would hold the run loop.
ActionRunner::ActionRunner(boost::asio::any_io_executor, std::vector<ActionSettings> actions,
                           Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->set(std::move(actions));
}

ActionRunner::~ActionRunner() = default;

bool ActionRunner::offer(const core::AlertRow& row) {
  bool bell = false;
  std::optional<Clock::time_point> now;
  std::shared_ptr<const core::AlertRow> copy;  // one for every action that runs
  for (Live& live : impl_->actions) {
    if (!live.filter.passes(row)) continue;
    if (live.settings.bell) bell = true;
    if (!live.does_work()) continue;
    if (!now) now = Clock::now();
    if (live.cooling(row.symbol, *now)) continue;
    if (impl_->start(live, row, copy)) live.started(row.symbol, *now);
  }
  return bell;
}

void ActionRunner::replace(std::vector<ActionSettings> actions) { impl_->set(std::move(actions)); }

bool ActionRunner::empty() const { return impl_->actions.empty(); }

std::size_t ActionRunner::running() const {
  std::size_t n = 0;
  for (const Live& live : impl_->actions) n += live.shared->running.load();
  return n;
}

std::uint64_t ActionRunner::dropped() const { return impl_->dropped; }

}  // namespace orvalen::actions
