#include "actions/action_runner.h"

#include "filter/alert_filter.h"

namespace orvalen::actions {

// For now only the bell: commands and desktop notifications are still to come.
struct ActionRunner::Impl {
  std::vector<ActionSettings> actions;
  std::vector<filter::AlertFilter> filters;

  void set(std::vector<ActionSettings> given) {
    actions = std::move(given);
    filters.clear();
    for (const ActionSettings& action : actions) filters.emplace_back(action.filter);
  }
};

ActionRunner::ActionRunner(boost::asio::any_io_executor, std::vector<ActionSettings> actions)
    : impl_(std::make_unique<Impl>()) {
  impl_->set(std::move(actions));
}

ActionRunner::~ActionRunner() = default;

bool ActionRunner::offer(const core::AlertRow& row) {
  bool bell = false;
  for (std::size_t i = 0; i < impl_->actions.size(); ++i) {
    if (impl_->actions[i].bell && impl_->filters[i].passes(row)) bell = true;
  }
  return bell;
}

void ActionRunner::replace(std::vector<ActionSettings> actions) { impl_->set(std::move(actions)); }

bool ActionRunner::empty() const { return impl_->actions.empty(); }

}  // namespace orvalen::actions
