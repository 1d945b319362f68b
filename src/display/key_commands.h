#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "display/key_event.h"

namespace orvalen::display {

// What a key asks of the program. Quit, Redraw, Suspend and Reload are the run loop's;
// the rest are AlertDisplay::apply's.
enum class Command : std::uint8_t {
  None,
  Quit,
  Redraw,   // Ctrl+L
  Suspend,  // Ctrl+Z
  TogglePause,
  Older,
  Newer,
  PageOlder,
  PageNewer,
  Oldest,
  Newest,
  ToggleDetails,
  ToggleHelp,
  Reload,  // r: the filters and actions from the configuration file again
};

// The command of a key press; repeats, releases and unbound keys give None. The quit
// keys are those of is_quit_key, whatever else is on screen.
Command command_for(const KeyEvent& event);

// One line of the help: the keys, what they do, and a short form for a small box.
struct KeyHelp {
  std::string_view keys;
  std::string_view action;
  std::string_view brief;
};

// The help, in the order it is shown; also the text of the README and man page.
std::span<const KeyHelp> key_help();

}  // namespace orvalen::display
