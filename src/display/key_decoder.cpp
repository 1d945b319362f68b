/*
 * Cuts the terminal's bytes into keys, one at a time, from the front of a buffer. decode calls
 * parse_one, which picks a parser by the first bytes and gets back a Parsed: how many bytes to
 * remove and which event, if any, they made. An unfinished sequence stops the loop and stays
 * buffered, to be parsed again from its start when more bytes come. The final flag, set by expire,
 * makes the parsers settle for what is there. CSI and SS3 keys share modifiers_of and letter_key.
 */
#include "display/key_decoder.h"

#include <array>
#include <optional>

#include "types/utf8.h"

namespace orvalen::display {
namespace {

constexpr char kEsc = '\x1b';
// Longer unfinished CSI sequences are garbage and are dropped.
constexpr std::size_t kMaxSequence = 64;

// Result of one parser. If complete is false, nothing is removed and more bytes are needed;
// complete without an event drops the consumed bytes. A complete result must consume at least one
// byte, or decode would loop forever.
struct Parsed {
  bool complete = true;
  std::size_t consumed = 0;
  std::optional<KeyEvent> event;
};

Parsed incomplete() { return {false, 0, std::nullopt}; }
Parsed consumed(std::size_t n, std::optional<KeyEvent> event = std::nullopt) {
  return {true, n, event};
}

KeyEvent with(KeyEvent event, Modifiers extra) {
  event.modifiers |= extra;
  return event;
}

// Shift is added for A to Z so that a typed G equals the event code_point_key makes from CSI
// 103;2u.
KeyEvent printable(char32_t ch) {
  bool upper = ch >= U'A' && ch <= U'Z';
  return char_key(ch, upper ? Modifiers::Shift : Modifiers::None);
}

// One key that does not start with Esc.
Parsed parse_plain(std::string_view s, bool final) {
  auto b = static_cast<unsigned char>(s[0]);
  // Enter is CR in raw mode; LF comes from terminals and pastes that send a newline.
  if (b == 0x0D || b == 0x0A) return consumed(1, special_key(Key::Enter));
  if (b == 0x09) return consumed(1, special_key(Key::Tab));
  if (b == 0x7F) return consumed(1, special_key(Key::Backspace));
  if (b == 0x00) return consumed(1, char_key(U' ', Modifiers::Control));
  // 0x0C becomes l with Control (a + 11). Tab, LF and CR lie in this range too, so their tests
  // must stay above.
  if (b <= 0x1A) return consumed(1, char_key(U'a' + (b - 1), Modifiers::Control));
  if (b >= 0x1C && b <= 0x1F) return consumed(1, char_key(U'4' + (b - 0x1C), Modifiers::Control));
  if (b < 0x80) return consumed(1, printable(b));

  utf8::Char c = utf8::next(s);
  switch (c.status) {
    case utf8::Char::Status::Incomplete:
      return final ? consumed(s.size()) : incomplete();
    case utf8::Char::Status::Invalid:
      return consumed(1);
    case utf8::Char::Status::Ok:
      break;
  }
  if (utf8::is_control(c.code_point)) return consumed(c.length);
  return consumed(c.length, char_key(c.code_point));
}

// One CSI parameter with up to three colon-separated parts; 0 stands for "not given".
struct Param {
  std::array<unsigned, 3> part{};
};

struct Params {
  std::array<Param, 4> item{};
  std::size_t count = 0;
  bool ok = true;

  unsigned at(std::size_t i, std::size_t part = 0) const {
    return i < count ? item[i].part[part] : 0;
  }
};

// "99;6:3" gives the items {99} and {6, 3} with count 2. Empty text gives count 0 and is still ok,
// as in the plain arrow Esc "[A".
Params parse_params(std::string_view text) {
  Params p;
  if (text.empty()) return p;
  std::size_t part = 0;
  p.count = 1;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      unsigned& v = p.item[p.count - 1].part[part];
      v = v * 10 + static_cast<unsigned>(ch - '0');
      // The loop goes on, and later digits may wrap the unsigned value, but ok is never set back
      // to true, so the sequence is still refused.
      if (v > 1'000'000) p.ok = false;
    } else if (ch == ';') {
      if (p.count == p.item.size()) return p.ok = false, p;
      ++p.count;
      part = 0;
    } else if (ch == ':') {
      if (++part == 3) return p.ok = false, p;
    } else {
      p.ok = false;  // private markers and intermediates: not a key
      return p;
    }
  }
  return p;
}

// Modifiers and kind from the second parameter ("1;5A", "99;6:3u").
bool modifiers_of(const Params& p, Modifiers& mods, KeyKind& kind) {
  unsigned m = p.at(1);
  // The number is the bit mask plus one: in "99;6:3" the 6 gives 5, Shift and Control, and the 3
  // marks a release. 0 and 1 mean no modifiers; mask values above 4 are ignored.
  if (m > 1) {
    unsigned bits = m - 1;
    if (bits & 1) mods |= Modifiers::Shift;
    if (bits & 2) mods |= Modifiers::Alt;
    if (bits & 4) mods |= Modifiers::Control;
  }
  switch (p.at(1, 1)) {
    case 0:
    case 1:
      kind = KeyKind::Press;
      return true;
    case 2:
      kind = KeyKind::Repeat;
      return true;
    case 3:
      kind = KeyKind::Release;
      return true;
    default:
      return false;
  }
}

// A key given by its code point, as in CSI-u and xterm's modifyOtherKeys.
std::optional<KeyEvent> code_point_key(unsigned code, unsigned shifted, Modifiers mods) {
  switch (code) {
    case 27:
      return special_key(Key::Esc, mods);
    case 13:
      return special_key(Key::Enter, mods);
    // Shift+Tab becomes BackTab with Shift, the same event CSI Z gives.
    case 9:
      return has(mods, Modifiers::Shift) ? special_key(Key::BackTab, mods)
                                         : special_key(Key::Tab, mods);
    case 127:
    case 8:
      return special_key(Key::Backspace, mods);
    default:
      break;
  }
  // Control characters, surrogates and the private-use codes of keypad and modifier keys.
  auto usable = [](unsigned c) {
    return !utf8::is_control(c) && utf8::is_scalar(c) && !(c >= 0xE000 && c <= 0xF8FF);
  };
  if (!usable(code)) return std::nullopt;
  char32_t ch = code;
  if (has(mods, Modifiers::Shift)) {
    // A shifted code sent by the terminal wins. Without one only a to z can be raised, so "49;2"
    // stays 1 with Shift.
    if (shifted != 0 && usable(shifted)) {
      ch = shifted;
    } else if (ch >= U'a' && ch <= U'z') {
      ch = ch - U'a' + U'A';
    }
  }
  return char_key(ch, mods);
}

std::optional<KeyEvent> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return special_key(Key::Home);
    case 2:
      return special_key(Key::Insert);
    case 3:
      return special_key(Key::Delete);
    case 4:
    case 8:
      return special_key(Key::End);
    case 5:
      return special_key(Key::PageUp);
    case 6:
      return special_key(Key::PageDown);
    default:
      break;
  }
  // F1..F5 are 11..15, F6..F10 17..21, F11..F14 23..26, F15..F16 28..29, F17..F20 31..34.
  struct Range {
    unsigned first, last, f;
  };
  // 24 lies in the range that starts at 23, so it gives 11 + 24 - 23 = F12; 16 and 22 fall in gaps
  // and give no key.
  constexpr Range kRanges[] = {{11, 15, 1}, {17, 21, 6}, {23, 26, 11}, {28, 29, 15}, {31, 34, 17}};
  for (const Range& r : kRanges) {
    if (n >= r.first && n <= r.last)
      return function_key(static_cast<std::uint8_t>(r.f + n - r.first));
  }
  return std::nullopt;
}

std::optional<KeyEvent> letter_key(char final_byte) {
  switch (final_byte) {
    case 'A':
      return special_key(Key::Up);
    case 'B':
      return special_key(Key::Down);
    case 'C':
      return special_key(Key::Right);
    case 'D':
      return special_key(Key::Left);
    case 'H':
      return special_key(Key::Home);
    case 'F':
      return special_key(Key::End);
    case 'P':
      return function_key(1);
    case 'Q':
      return function_key(2);
    case 'R':
      return function_key(3);
    case 'S':
      return function_key(4);
    default:
      return std::nullopt;
  }
}

// For "1;5" and A, the first parameter is 1, so letter_key gives Up, and the second adds Control.
std::optional<KeyEvent> csi_key(std::string_view params, char final_byte) {
  Params p = parse_params(params);
  if (!p.ok) return std::nullopt;
  Modifiers mods = Modifiers::None;
  KeyKind kind = KeyKind::Press;
  if (!modifiers_of(p, mods, kind)) return std::nullopt;

  std::optional<KeyEvent> key;
  if (final_byte == 'u') {
    key = code_point_key(p.at(0), p.at(0, 1), mods);
  } else if (final_byte == '~') {
    // "27;5;99" is Ctrl+c: here 27 is a marker, not a key number, and the code sits in the third
    // parameter.
    if (p.at(0) == 27) {
      // xterm modifyOtherKeys: CSI 27 ; modifiers ; code ~
      key = code_point_key(p.at(2), 0, mods);
    } else {
      key = tilde_key(p.at(0));
    }
  } else if (final_byte == 'Z') {
    key = special_key(Key::BackTab, Modifiers::Shift);
  } else if (p.at(0) <= 1) {
    // A first parameter above 1 is no letter key: the cursor position report "24;80R" must not
    // become F3.
    key = letter_key(final_byte);
  }
  if (!key) return std::nullopt;
  key->modifiers |= mods;
  key->kind = kind;
  return key;
}

// s starts with Esc "[".
Parsed parse_csi(std::string_view s, bool final) {
  if (s.size() == 2) return final ? consumed(2, char_key(U'[', Modifiers::Alt)) : incomplete();
  if (s[2] == '[') {
    // The Linux console's F1..F5: Esc "[[" and A..E.
    if (s.size() == 3) return final ? consumed(3) : incomplete();
    auto b = static_cast<unsigned char>(s[3]);
    if (b >= 'A' && b <= 'E')
      return consumed(4, function_key(static_cast<std::uint8_t>(b - 'A' + 1)));
    return consumed(b >= 0x40 && b <= 0x7E ? 4 : 3);
  }
  if (s[2] == 'M') {
    // X10 mouse report: three raw bytes follow.
    if (s.size() < 6) return final ? consumed(s.size()) : incomplete();
    // The raw bytes can have any value and would otherwise be read as typed keys.
    return consumed(6);
  }
  std::size_t i = 2;
  // Runs over parameter and intermediate bytes up to the final byte. SGR mouse reports come this
  // way too: parse_params refuses their "<", so they are consumed without an event.
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x3F) return consumed(i);  // broken off: drop what came so far
    ++i;
  }
  if (i == s.size()) {
    return (final || s.size() > kMaxSequence) ? consumed(s.size()) : incomplete();
  }
  // For Esc "[1;5A" i is 5: "1;5" goes to csi_key, and all 6 bytes are consumed even if no key
  // results.
  return consumed(i + 1, csi_key(s.substr(2, i - 2), s[i]));
}

// s starts with Esc "O". Some terminals put xterm's modifier number in it ("Esc O5A").
Parsed parse_ss3(std::string_view s, bool final) {
  const KeyEvent alt_o = with(printable(U'O'), Modifiers::Alt);
  std::size_t i = 2;
  Params p;
  // Presents the digits as a second CSI parameter, so that modifiers_of can read them.
  p.count = 2;
  unsigned& modifier = p.item[1].part[0];
  // Takes at most four digits, so the number stays within 9999 and cannot overflow.
  for (; i < s.size() && i < 6 && s[i] >= '0' && s[i] <= '9'; ++i) {
    modifier = modifier * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (i == s.size()) {
    if (!final) return incomplete();
    return i == 2 ? consumed(2, alt_o) : consumed(i);
  }
  auto b = static_cast<unsigned char>(s[i]);
  // This byte is not consumed: without digits the first two bytes were Alt+O, and it begins the
  // next key.
  if (b < 0x40 || b > 0x7E) return i == 2 ? consumed(2, alt_o) : consumed(i);
  if (i == 2 && b == 'M') return consumed(3, special_key(Key::Enter));
  std::optional<KeyEvent> key = letter_key(s[i]);
  Modifiers mods = Modifiers::None;
  KeyKind kind = KeyKind::Press;
  if (key && modifiers_of(p, mods, kind)) key->modifiers |= mods;
  return consumed(i + 1, key);
}

Parsed parse_one(std::string_view s, bool final) {
  if (s[0] != kEsc) return parse_plain(s, final);
  if (s.size() == 1) return final ? consumed(1, special_key(Key::Esc)) : incomplete();
  if (s[1] == '[') return parse_csi(s, final);
  if (s[1] == 'O') return parse_ss3(s, final);
  // The second Esc stays and may open a sequence, so Esc Esc "[A" gives Esc, then Up.
  if (s[1] == kEsc) return consumed(1, special_key(Key::Esc));
  Parsed next = parse_plain(s.substr(1), final);
  if (!next.complete) return next;
  // What follows makes no key: Esc is reported alone and those bytes are parsed afresh.
  if (!next.event) return consumed(1, special_key(Key::Esc));
  return consumed(1 + next.consumed, with(*next.event, Modifiers::Alt));
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
  buffer_.append(bytes);
  decode(out, false);
}

// With final set no parser asks for more, so the buffer is empty afterwards and pending() turns
// false.
void KeyDecoder::expire(std::vector<KeyEvent>& out) { decode(out, true); }

void KeyDecoder::decode(std::vector<KeyEvent>& out, bool final) {
  std::size_t pos = 0;
  while (pos < buffer_.size()) {
    Parsed p = parse_one(std::string_view(buffer_).substr(pos), final);
    if (!p.complete) break;
    if (p.event) out.push_back(*p.event);
    pos += p.consumed;
  }
  buffer_.erase(0, pos);
}

bool is_quit_key(const KeyEvent& event) {
  if (event.kind != KeyKind::Press) return false;
  switch (event.key) {
    case Key::Esc:
      return true;
    case Key::Char:
      // Ctrl+C in raw mode is byte 0x03, decoded to c with Control. With Shift as well, CSI 99;6u
      // gives an upper-case C, which does not quit.
      return event.ch == U'q' || event.ch == U'Q' ||
             (event.ch == U'c' && has(event.modifiers, Modifiers::Control));
    default:
      return false;
  }
}

std::string to_string(const KeyEvent& event) {
  std::string s;
  if (has(event.modifiers, Modifiers::Control)) s += "Ctrl+";
  if (has(event.modifiers, Modifiers::Alt)) s += "Alt+";
  if (has(event.modifiers, Modifiers::Shift)) s += "Shift+";
  // Indexed by the value of Key, so the order must match that enum. Char is empty because the
  // branch above handles it.
  constexpr std::array<std::string_view, 17> kNames = {
      "",     "Enter", "Tab", "BackTab", "Backspace", "Esc",    "Left",   "Right", "Up",
      "Down", "Home",  "End", "PageUp",  "PageDown",  "Insert", "Delete", "F"};
  if (event.key == Key::Char) {
    char32_t c = event.ch;
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      s += "U+";
      constexpr char kHex[] = "0123456789ABCDEF";
      // Six digits, high to low, are enough for the largest code point, 10FFFF; 0xE9 comes out as
      // U+0000E9.
      for (int shift = 20; shift >= 0; shift -= 4) s += kHex[(c >> shift) & 0xF];
    }
  } else {
    s += kNames[static_cast<std::size_t>(event.key)];
    if (event.key == Key::Function) s += std::to_string(event.number);
  }
  if (event.kind == KeyKind::Repeat) s += " (repeat)";
  if (event.kind == KeyKind::Release) s += " (release)";
  return s;
}

}  // namespace orvalen::display
