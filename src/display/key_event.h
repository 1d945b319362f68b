#pragma once

#include <cstdint>
#include <string>

namespace orvalen::display {

enum class Key : std::uint8_t {
  Char,  // a character, in KeyEvent::ch
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // F1 and up, in KeyEvent::number
};

// Bit values as in xterm's modifier parameter (parameter - 1).
enum class Modifiers : std::uint8_t { None = 0, Shift = 1, Alt = 2, Control = 4 };

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) { return a = a | b; }
constexpr bool has(Modifiers set, Modifiers m) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(m)) != 0;
}

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;          // Key::Char only
  std::uint8_t number = 0;  // Key::Function only
  Modifiers modifiers = Modifiers::None;
  KeyKind kind = KeyKind::Press;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

constexpr KeyEvent char_key(char32_t ch, Modifiers modifiers = Modifiers::None) {
  return {Key::Char, ch, 0, modifiers, KeyKind::Press};
}
constexpr KeyEvent special_key(Key key, Modifiers modifiers = Modifiers::None) {
  return {key, 0, 0, modifiers, KeyKind::Press};
}
constexpr KeyEvent function_key(std::uint8_t number, Modifiers modifiers = Modifiers::None) {
  return {Key::Function, 0, number, modifiers, KeyKind::Press};
}

// True for a press of q or Q (any modifiers), Esc (any modifiers) or Control with a
// lower-case c. Repeats and releases never quit.
bool is_quit_key(const KeyEvent& event);

// "Ctrl+c", "Alt+Shift+Up", "F5 (release)": for logs and test output.
std::string to_string(const KeyEvent& event);

}  // namespace orvalen::display
