#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "actions/action_settings.h"
#include "messages/alert_row.h"

namespace orvalen::actions {

// Runs the configured actions for the rows that match them. It is driven from the run
// loop, whose thread calls every member; offer() never blocks: commands and
// notifications are started, waited for and killed off the loop.
class ActionRunner {
 public:
  ActionRunner(boost::asio::any_io_executor executor, std::vector<ActionSettings> actions);
  ~ActionRunner();
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  // A row that passed the [filter]: starts what each matching action does. True when
  // a matching action asks for the terminal bell.
  bool offer(const core::AlertRow& row);

  // The actions of a reloaded configuration; commands already running go on.
  void replace(std::vector<ActionSettings> actions);

  // True when no action is configured: offer() would do nothing.
  bool empty() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvalen::actions
