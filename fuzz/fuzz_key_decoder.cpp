// Bytes from the terminal in raw mode.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "display/key_decoder.h"
#include "fuzz_check.h"
#include "types/utf8.h"

namespace {

using orvalen::display::Key;
using orvalen::display::KeyDecoder;
using orvalen::display::KeyEvent;
using orvalen::display::KeyKind;

void check_event(const KeyEvent& event) {
  namespace utf8 = orvalen::utf8;
  require(event.key <= Key::Function, "key out of range");
  require(static_cast<unsigned>(event.modifiers) <= 7, "modifiers out of range");
  require(event.kind <= KeyKind::Release, "kind out of range");
  if (event.key == Key::Char) {
    require(utf8::is_scalar(event.ch) && !utf8::is_control(event.ch), "character not printable");
  } else {
    require(event.ch == 0, "character on a special key");
  }
  if (event.key == Key::Function) {
    require(event.number >= 1 && event.number <= 20, "function key number");
  } else {
    require(event.number == 0, "number on a key that is not a function key");
  }
  require(!to_string(event).empty(), "key without a name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  KeyDecoder whole;
  std::vector<KeyEvent> events;
  whole.feed(bytes, events);
  whole.expire(events);
  require(!whole.pending(), "bytes wait after expire");
  // Every event takes at least one byte.
  require(events.size() <= size, "more events than bytes");
  for (const KeyEvent& event : events) check_event(event);

  // A byte at a time, as a slow terminal sends them: the same keys, as long as no
  // unfinished sequence grows past the length at which it is dropped.
  if (size <= 64) {
    KeyDecoder split;
    std::vector<KeyEvent> one_by_one;
    for (char byte : bytes) split.feed(std::string_view(&byte, 1), one_by_one);
    split.expire(one_by_one);
    require(one_by_one == events, "split input decodes differently");
  }
  return 0;
}
