/*
 * Maps decoded key events to commands and holds the help text for them. command_for tests the quit
 * keys first, then the two Ctrl letters, then named keys, and last the characters typed without
 * Ctrl or Alt; the first match wins and what is left gives None. That mapping does not consult the
 * help table, so a changed binding has to be changed in both places.
 */
#include "display/key_commands.h"

namespace orvalen::display {
namespace {

constexpr KeyHelp kHelp[] = {
    {"space, p", "pause: hold the rows on screen; again for the newest", "space/p pause"},
    {"Down, j", "one row older", "j/Down older"},
    {"Up, k", "one row newer", "k/Up newer"},
    {"PgDn, PgUp", "one screen of rows older, newer", "PgDn/PgUp page"},
    {"End, G", "the oldest rows", "G/End oldest"},
    {"Home, g", "the newest rows, live again", "g/Home newest"},
    {"Enter, d", "details of the top row (Down, Up scroll them); again to close",
     "Enter/d details"},
    {"?, h", "this help; any key closes it", "?/h help"},
    {"r", "reload the filters and actions from the configuration file", "r reload"},
    {"Ctrl+L", "redraw the screen", "Ctrl+L redraw"},
    {"Ctrl+Z", "suspend; fg brings the box back", "Ctrl+Z suspend"},
    {"q, Esc, Ctrl+C", "quit", "q/Esc quit"},
};

// Shift may be set: the decoder reports a typed G as G with Shift, and refusing it would lose that
// binding.
bool plain(const KeyEvent& e) {
  return !has(e.modifiers, Modifiers::Control) && !has(e.modifiers, Modifiers::Alt);
}

// Alt is not looked at, so Ctrl+Alt+L matches too. The letter is lower case, as the decoder makes
// it from a control byte (0x0C gives l).
bool control(const KeyEvent& e, char32_t letter) {
  return e.key == Key::Char && e.ch == letter && has(e.modifiers, Modifiers::Control) &&
         !has(e.modifiers, Modifiers::Shift);
}

}  // namespace

Command command_for(const KeyEvent& e) {
  if (e.kind != KeyKind::Press) return Command::None;
  if (is_quit_key(e)) return Command::Quit;
  if (control(e, U'l')) return Command::Redraw;
  if (control(e, U'z')) return Command::Suspend;
  switch (e.key) {
    case Key::Down:
      return Command::Older;
    case Key::Up:
      return Command::Newer;
    case Key::PageDown:
      return Command::PageOlder;
    case Key::PageUp:
      return Command::PageNewer;
    case Key::End:
      return Command::Oldest;
    case Key::Home:
      return Command::Newest;
    case Key::Enter:
      return Command::ToggleDetails;
    case Key::Char:
      break;
    default:
      return Command::None;
  }
  // The named keys above ignore modifiers, so Shift+Down acts as Down; Ctrl+D stops here and is
  // not taken for d.
  if (!plain(e)) return Command::None;
  switch (e.ch) {
    case U' ':
    case U'p':
      return Command::TogglePause;
    case U'j':
      return Command::Older;
    case U'k':
      return Command::Newer;
    case U'G':
      return Command::Oldest;
    case U'g':
      return Command::Newest;
    case U'd':
      return Command::ToggleDetails;
    case U'?':
    case U'h':
      return Command::ToggleHelp;
    case U'r':
      return Command::Reload;
    default:
      return Command::None;
  }
}

std::span<const KeyHelp> key_help() { return kHelp; }

}  // namespace orvalen::display
