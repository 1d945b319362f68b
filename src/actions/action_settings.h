#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/alert_filter.h"

namespace orvalen::actions {

// One [[action]] table: which rows it is for, and what it does for each.
struct ActionSettings {
  filter::FilterSettings filter;
  // An argument vector, never a shell line; "{field}" placeholders name row fields.
  std::vector<std::string> command;
  bool desktop = false;  // a desktop notification on the session bus
  bool bell = false;     // the terminal bell
  std::uint64_t timeout_s = 10;
  std::size_t max_running = 4;
  std::uint64_t cooldown_s = 60;  // per symbol

  friend bool operator==(const ActionSettings&, const ActionSettings&) = default;
};

}  // namespace orvalen::actions
