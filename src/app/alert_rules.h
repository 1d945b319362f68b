#pragma once

#include <functional>
#include <string>

#include "actions/action_runner.h"
#include "app/settings.h"
#include "events/consumer_event.h"
#include "filter/alert_filter.h"
#include "journal/journal.h"
#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "types/date_time.h"
#include "types/result.h"

namespace orvalen::app {

// What happens to each alert besides showing it (in the box or as a line of pipe mode),
// in this order: the journal records it as it arrived, the filter may drop it, the
// actions are offered what is left. Any part may be missing.
struct AlertRules {
  // A row it refuses is dropped as one below the minimum tier is: no bell, no redraw.
  filter::AlertFilter* filter = nullptr;
  // Offered every row the filter lets through, before the display takes it, whatever
  // the box's own minimum tier: an action has its own. A bell it asks for rings even
  // for a row the box then drops.
  actions::ActionRunner* actions = nullptr;
  // The key r (and SIGUSR1): the configuration file read again, or why it could not be.
  // The outcome goes to the filter and the actions (apply), and the box's highlighted
  // symbols; rows already held stay, and a failure changes nothing.
  std::function<Result<LiveSettings, std::string>()> reload;
  // Records every row and news context as it arrived, before the filter; written each tick.
  journal::Journal* journal = nullptr;

  void record(const core::AlertRow& row, UtcTime received) const;
  void record(const core::NewsContext& news, UtcTime received) const;
  // Records the alert or news context |event| carries (a broker's alert as its row), as
  // received now; other events are not records.
  void record_arrival(const core::ConsumerEvent& event) const;

  // True when the filter lets |row| through; the actions are then offered it, and
  // |ring| is set when one asks for the terminal bell.
  bool admit(const core::AlertRow& row, bool& ring) const;

  // A reload's filter and actions put in place.
  void apply(LiveSettings& live) const;
};

}  // namespace orvalen::app
