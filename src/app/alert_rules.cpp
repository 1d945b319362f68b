/*
 * Passes each alert or news context to the optional journal, filter and actions, skipping
 * whichever pointer is null. Recording and admitting are separate calls, so a row must be recorded
 * apart from admit() if a refused one is to stay in the journal.
 */
#include "app/alert_rules.h"

#include <utility>

#include "journal/journal_line.h"

namespace orvalen::app {

void AlertRules::record(const core::AlertRow& row, UtcTime received) const {
  if (journal != nullptr) journal->record(row, received);
}

void AlertRules::record(const core::NewsContext& news, UtcTime received) const {
  if (journal != nullptr) journal->record(news, received);
}

void AlertRules::record_arrival(const core::ConsumerEvent& event) const {
  if (journal == nullptr) return;
  if (const auto* evaluated = std::get_if<core::event::Evaluated>(&event)) {
    journal->record(core::AlertRow::from_evaluated(evaluated->alert), journal::now());
  } else if (const auto* row = std::get_if<core::event::Row>(&event)) {
    journal->record(row->row, journal::now());
  } else if (const auto* news = std::get_if<core::event::News>(&event)) {
    journal->record(news->news, journal::now());
  }
}

bool AlertRules::admit(const core::AlertRow& row, bool& ring) const {
  // Cleared first, so a refused row does not leave the caller's earlier true in place.
  ring = false;
  if (filter != nullptr && !filter->passes(row)) return false;
  if (actions != nullptr && !actions->empty()) ring = actions->offer(row);
  return true;
}

void AlertRules::apply(LiveSettings& live) const {
  if (filter != nullptr) *filter = filter::AlertFilter(live.filter);
  // Moves the actions out of |live|, which should not be read for them afterwards.
  if (actions != nullptr) actions->replace(std::move(live.actions));
}

}  // namespace orvalen::app
