#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "display/key_event.h"

namespace orvalen::display {

// Turns the bytes a terminal sends in raw mode into key events: characters (UTF-8),
// control keys (Ctrl+letter arrives as 0x01..0x1A), Esc, Alt+key (Esc then the key),
// and CSI/SS3 sequences for arrows, editing and function keys, with xterm modifiers and
// the CSI-u form. Mouse, focus and other reports are consumed and dropped. A sequence
// may arrive split over several reads.
class KeyDecoder {
 public:
  // Appends the events completed by |bytes| to |out|; an unfinished tail is kept.
  void feed(std::string_view bytes, std::vector<KeyEvent>& out);

  // Bytes wait that could still become a longer sequence (a lone Esc, for one).
  bool pending() const { return !buffer_.empty(); }

  // No more bytes came in time: what waits is taken as it stands (Esc alone is Esc).
  void expire(std::vector<KeyEvent>& out);

 private:
  void decode(std::vector<KeyEvent>& out, bool final);

  std::string buffer_;
};

}  // namespace orvalen::display
