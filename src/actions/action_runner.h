#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/action_settings.h"
#include "messages/alert_row.h"

namespace orvalen::actions {

// Runs the configured actions for the rows that match them. It is driven from the run
// loop, whose thread calls every member; offer() never blocks: commands and
// notifications are started, waited for and killed on a thread of the runner's own
// (see action_worker.h), which exists only while some action has a command or a
// desktop notification.
//
// A command runs as an argument vector (placeholders.h), in a session and process group
// of its own with no terminal: its standard input is the row's JSON object, its output
// goes to the log (target orvalen_actions), its environment is described in
// action_command.h. When its first process ends, what it left in its group is killed;
// after timeout_s the whole group is. At most max_running commands of one action run at
// once: a match beyond that is dropped and counted, one WARN a minute says how many.
// cooldown_s holds per symbol and action: once a match has started something, that
// action ignores the symbol until the time is up (a dropped command starts no cooldown).
// The bell is not held by the cooldown: it rings for every matching row, as for tier A.
// A failure (not found, a non-zero exit, killed) is a WARN naming the command's first
// word and why, and changes nothing else.
class ActionRunner {
 public:
  struct Options {
    // The D-Bus address notifications go to; nullopt: the user's session bus.
    std::optional<std::string> session_bus_address;
  };

  ActionRunner(boost::asio::any_io_executor executor, std::vector<ActionSettings> actions);
  ActionRunner(boost::asio::any_io_executor executor, std::vector<ActionSettings> actions,
               Options options);
  // Kills the commands still running, by group; waits for them a bounded time only.
  ~ActionRunner();
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  // A row that passed the [filter]: starts what each matching action does. True when
  // a matching action asks for the terminal bell.
  bool offer(const core::AlertRow& row);

  // The actions of a reloaded configuration; commands already running go on. An action
  // equal in every setting to one before keeps its cooldowns and its running count;
  // any other starts fresh.
  void replace(std::vector<ActionSettings> actions);

  // True when no action is configured: offer() would do nothing.
  bool empty() const;

  // Commands of the current actions started and not yet ended.
  std::size_t running() const;
  // Matches dropped so far because max_running commands were running.
  std::uint64_t dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalen::actions
